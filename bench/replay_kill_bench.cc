// Crash safety of change replay: a replaying child process (replay_daemon) is killed with
// SIGKILL at a random moment while it carries out a copy, move or delete on the loopback
// Dovecot; a second one recovers and finishes the change. Counts what the server ends
// with: extra copies (duplicates), changes missing, and changes done but recorded failed.
//
//   replay_kill_bench [kills] [without-message-id]
//                                  (default 21 kills, messages with a Message-ID; build
//                                  Release, run by hand)

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "bench_store.h"
#include "support/child_program.h"
#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {

using namespace wrenbox_core;
using Clock = std::chrono::steady_clock;

std::string subject(int n) { return fmt::format("kill {}", n); }

// Without a Message-ID only what the copy itself keeps can tell it from other messages.
std::string incoming(int n, bool with_message_id) {
  const std::string message_id = with_message_id ? fmt::format("Message-ID: <replay{}@example.org>\r\n", n) : "";
  return fmt::format("From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: {}\r\n{}"
                     "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nHello.\r\n",
                     subject(n), message_id);
}

// Subject -> how many messages of the mailbox carry it.
std::map<std::string, int> subjects_in(const std::string& mailbox) {
  std::map<std::string, int> counts;
  for (const auto& [uid, flags] : testing::server_flags(mailbox)) {
    const std::string text = testing::server_message(mailbox, uid);
    const auto at = text.find("Subject: ");
    if (at != std::string::npos) ++counts[text.substr(at + 9, text.find('\r', at) - at - 9)];
  }
  return counts;
}

std::optional<mail_store::PendingOperation> find(const mail_store::MailStore& store, const std::string& id) {
  auto listed = store.changes().list_pending_operations(std::nullopt, true, 500);
  if (!listed) return std::nullopt;
  for (auto& op : *listed)
    if (op.id == id) return op;
  return std::nullopt;
}

// How long one step of a kill round may take.
constexpr std::chrono::seconds kStepLimit(60);

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 21;
  const bool with_message_id = !(argc > 2 && std::string_view(argv[2]) == "without-message-id");
  auto opened = wrenbox_bench::open_bench_store(testing::harness_account("work"));
  if (!opened) return 1;
  auto& [dir, store, accounts] = *opened;
  for (int n = 0; n <= kills; ++n) testing::append_message("INBOX", incoming(n, with_message_id));
  if (auto synced = sync::SyncEngine(store, accounts).sync("work", "*"); !synced) return 1;
  std::map<std::string, std::string> envelopes;
  auto listed = store.list_messages("work", "INBOX", 1000, 0, std::nullopt);
  if (!listed) return 1;
  for (const auto& record : *listed) envelopes[record.subject] = record.envelope_hash;
  const std::string inbox = std::to_string(imap::mailbox_hash("INBOX"));
  const std::vector<std::string> arguments = opened->program_arguments();

  auto enqueue = [&](int n) {
    const std::string& envelope = envelopes[subject(n)];
    switch (n % 3) {
      case 0: return store.changes().enqueue_copy_operation("work", inbox, "Archive", envelope);
      case 1: return store.changes().enqueue_move_operation("work", inbox, "Trash", envelope);
      default: return store.changes().enqueue_delete_operation("work", inbox, envelope);
    }
  };
  // One change run to its end sets the span in which the kills fall: from "running" to done.
  double span_ms = 0;
  {
    auto calibration = enqueue(kills);  // a delete or copy of the extra message, left out of the counts
    if (!calibration) return 1;
    testing::ChildProgram child("replay_daemon", arguments, dir / "calibration.log");
    if (!wrenbox_bench::wait_until([&] { return find(store, calibration->id)->status != "queued"; }, kStepLimit)) return 1;
    const auto running = Clock::now();
    if (!wrenbox_bench::wait_until([&] { return !find(store, calibration->id)->is_active(); }, kStepLimit)) return 1;
    span_ms = std::chrono::duration<double, std::milli>(Clock::now() - running).count();
    child.signal_and_wait(SIGTERM);
  }
  fmt::print("one change from \"running\" to its outcome: {:.1f} ms\n", span_ms);

  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> moment(0.0, span_ms);
  std::vector<std::string> ids;
  for (int n = 0; n < kills; ++n) {
    auto queued = enqueue(n);
    if (!queued) return 1;
    ids.push_back(queued->id);
    {
      testing::ChildProgram killed("replay_daemon", arguments, dir / fmt::format("kill{}.log", n));
      if (!wrenbox_bench::wait_until([&] { return find(store, queued->id)->status != "queued"; }, kStepLimit)) return 1;
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(moment(random)));
      killed.signal_and_wait(SIGKILL);
    }
    testing::ChildProgram recovering("replay_daemon", arguments, dir / fmt::format("recover{}.log", n));
    if (!wrenbox_bench::wait_until([&] { return !find(store, queued->id)->is_active(); }, kStepLimit)) {
      fmt::print("change {} never finished:\n{}\n", n, recovering.log());
      return 1;
    }
    recovering.signal_and_wait(SIGTERM);
  }

  const auto in_inbox = subjects_in("INBOX"), in_archive = subjects_in("Archive"), in_trash = subjects_in("Trash");
  auto count = [](const std::map<std::string, int>& counts, int n) {
    auto found = counts.find(subject(n));
    return found == counts.end() ? 0 : found->second;
  };
  int duplicates = 0, missing = 0, failed_but_done = 0, failed = 0;
  for (int n = 0; n < kills; ++n) {
    const auto outcome = find(store, ids[n]);
    const bool is_failed = outcome->status == "failed";
    if (is_failed) fmt::print("change {} ({}) failed: {}\n", n, mail_store::as_str(outcome->kind),
                              outcome->last_error.value_or(""));
    failed += is_failed;
    int done = 0;
    switch (n % 3) {
      case 0:  // copy: one in Archive, the original stays
        duplicates += std::max(0, count(in_archive, n) - 1);
        missing += count(in_archive, n) == 0 || count(in_inbox, n) != 1;
        done = count(in_archive, n) > 0;
        break;
      case 1:  // move: one in Trash, none left in INBOX
        duplicates += std::max(0, count(in_trash, n) - 1);
        missing += count(in_trash, n) == 0;
        done = count(in_trash, n) > 0 && count(in_inbox, n) == 0;
        break;
      default:  // delete: gone from INBOX
        done = count(in_inbox, n) == 0;
        missing += !done;
        break;
    }
    failed_but_done += is_failed && done;
  }
  fmt::print("{} kills ({} copies, {} moves, {} deletes): {} duplicates, {} changes missing or partial, {} recorded "
             "failed ({} of them done on the server)\n",
             kills, (kills + 2) / 3, (kills + 1) / 3, kills / 3, duplicates, missing, failed, failed_but_done);
  return 0;
}
