// The mutation queue draining flag changes against the loopback Dovecot of the test
// harness: how many queued flag changes per second one account drains, and how soon a
// change to another message starts while an earlier change waits for its retry.
//
//   queue_drain_bench [changes]      (default 600; build Release, run by hand)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <iterator>
#include <thread>

#include "bench_store.h"
#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {

using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;

// The engine's operations, with the moment each flag change started.
class Timed final : public mutation_queue::RemoteOperations {
 public:
  explicit Timed(std::shared_ptr<RemoteOperations> real) : real_(std::move(real)) {}
  Status set_flags(std::string_view account, std::string_view mailbox, std::string_view envelope,
                   const mail_store::FlagChanges& changes) override {
    {
      std::lock_guard lock(mutex_);
      started_.emplace(std::string(envelope), Clock::now());
    }
    return real_->set_flags(account, mailbox, envelope, changes);
  }
  Status copy_message(std::string_view a, std::string_view s, std::string_view d, std::string_view e) override {
    return real_->copy_message(a, s, d, e);
  }
  Status move_message(std::string_view a, std::string_view s, std::string_view d, std::string_view e) override {
    return real_->move_message(a, s, d, e);
  }
  Status delete_message(std::string_view a, std::string_view m, std::string_view e) override {
    return real_->delete_message(a, m, e);
  }
  Result<std::vector<std::string>> set_flags_many(std::string_view account, std::string_view mailbox,
                                                  const std::vector<std::string>& envelopes,
                                                  const mail_store::FlagChanges& changes) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& envelope : envelopes) started_.emplace(envelope, Clock::now());
    }
    return real_->set_flags_many(account, mailbox, envelopes, changes);
  }
  std::optional<Clock::time_point> started(const std::string& envelope) {
    std::lock_guard lock(mutex_);
    auto [first, last] = started_.equal_range(envelope);
    if (first == last) return std::nullopt;
    return std::prev(last)->second;  // the latest start
  }

 private:
  std::shared_ptr<RemoteOperations> real_;
  std::mutex mutex_;
  std::multimap<std::string, Clock::time_point> started_;
};

// How long the queue may take to drain or to reach a state.
constexpr std::chrono::seconds kDrainLimit(600);

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 600;
  auto opened = wrenbox_bench::open_bench_store(testing::harness_account("work"));
  if (!opened) return 1;
  auto& [dir, store, accounts] = *opened;
  std::vector<std::string> seeded;
  for (int n = 0; n < changes + 2; ++n) seeded.push_back(testing::sample_message(n));
  testing::seed_maildir("INBOX", seeded);
  sync::SyncEngine engine(store, accounts);
  if (auto synced = engine.sync("work", "INBOX"); !synced) {
    fmt::print("sync failed: {}\n", synced.error().chain_text());
    return 1;
  }
  auto listed = store.list_messages("work", "INBOX", 100000, 0, std::nullopt);
  if (!listed || static_cast<int>(listed->size()) < changes + 2) return 1;
  const std::string inbox = std::to_string(imap::mailbox_hash("INBOX"));
  auto timed = std::make_shared<Timed>(mutation_queue::remote_operations_of(engine));
  mutation_queue::MutationQueue queue(store, timed);
  if (!queue.start()) return 1;

  auto drained = [&] {
    auto open = store.changes().list_pending_operations(std::string("work"), false, 500);
    if (!open) return false;
    for (const auto& op : *open)
      if (op.is_active()) return false;
    return true;
  };
  const auto started = Clock::now();
  for (int n = 0; n < changes; ++n) {
    if (!queue.enqueue_set_flags("work", inbox, (*listed)[n].envelope_hash, std::nullopt, true)) return 1;
  }
  if (!wrenbox_bench::wait_until(drained, kDrainLimit)) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("{} flag changes drained in {:.2f} s: {:.0f} changes/s\n", changes, seconds, changes / seconds);

  std::fflush(stdout);

  // A change whose message left the server behind the cache's back waits for its retry;
  // a change to another message is queued behind it.
  for (const auto& [uid, flags] : testing::server_flags("INBOX"))
    if (flags.find("\\Flagged") == std::string::npos) testing::imapctl({"expunge", "INBOX", std::to_string(uid)});
  auto waiting = queue.enqueue_set_flags("work", inbox, (*listed)[changes].envelope_hash, true, std::nullopt);
  auto waits = [&] {
    auto ops = store.changes().list_pending_operations(std::string("work"), false, 10);
    for (const auto& op : *ops)
      if (op.id == waiting->id) return op.status == "queued" && op.attempts == 1;
    return false;
  };
  if (!waiting || !wrenbox_bench::wait_until(waits, kDrainLimit)) {
    fmt::print("the failing change never waited\n");
    return 1;
  }
  testing::append_message("INBOX", testing::sample_message(changes + 2));
  if (!engine.sync("work", "INBOX")) return 1;
  auto fresh = store.list_messages("work", "INBOX", 100000, 0, std::nullopt);
  if (!fresh) return 1;
  std::set<std::string> known;
  for (const auto& record : *listed) known.insert(record.envelope_hash);
  std::string other_envelope;
  for (const auto& record : *fresh)
    if (!known.contains(record.envelope_hash)) other_envelope = record.envelope_hash;
  if (other_envelope.empty()) return 1;
  const auto queued_at = Clock::now();
  if (!queue.enqueue_set_flags("work", inbox, other_envelope, true, std::nullopt)) return 1;
  auto other_started = [&] { return timed->started(other_envelope).has_value(); };
  if (!wrenbox_bench::wait_until(other_started, std::chrono::seconds(30))) {
    fmt::print("the change behind the waiting one did not start within 30 s\n");
    return 1;
  }
  fmt::print("a change behind one waiting for its retry started after {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(*timed->started(other_envelope) - queued_at).count());
  queue.stop();
  return 0;
}
