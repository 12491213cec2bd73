// The real daemon's memory while many clients read large messages: a store with a few
// 10 MiB HTML messages and some small ones, N concurrent gRPC clients (each on its own
// channel) calling GetMessage of the large ones with the raw bytes for T seconds, and S
// more clients reading the small ones meanwhile; then the calls' p50/p95 times, small
// beside large, the daemon's peak resident set (VmHWM), its resident set right after the
// load and after a few idle seconds.
//
//   build/bench/daemon_memory_bench [path to wrenboxd]
//
// WRENBOX_BENCH_CLIENTS (default 32), WRENBOX_BENCH_SMALL_CLIENTS (default 4) and
// WRENBOX_BENCH_SECONDS (default 60) set the load. WRENBOX_BENCH_SYNC_MESSAGES=N (default 0:
// none) adds, at the load's start, the first syncs of two accounts of the test harness's
// loopback Dovecot, each of a mailbox of N messages of about 4 KiB, and prints how long
// they took.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "realistic_messages.h"
#include "support/mail_servers.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace {

namespace v1 = wrenbox::v1;
namespace mail = wrenbox_core::mail_store;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench";
const std::string kInbox = "1001";
constexpr int kMessages = 4;
constexpr std::size_t kMessageBytes = 10 * 1024 * 1024;
constexpr int kSmallMessages = 16;
constexpr std::size_t kSmallMessageBytes = 16 * 1024;
constexpr auto kIdle = std::chrono::seconds(5);

std::string envelope_hash(int i) { return std::to_string(8000000 + i); }

// One single-part HTML message of about `bytes`; its stored text is the HTML's words.
std::pair<mail::MessageRecord, std::string> html_message(int i, std::size_t bytes) {
  mail::MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  record.envelope_hash = envelope_hash(i);
  record.message_id = "large" + std::to_string(i) + "@bench.example";
  record.thread_id = record.message_id;
  record.subject = "Large " + std::to_string(i);
  record.from_addr = "Sender <sender@bench.example>";
  record.to_addr = "me@bench.example";
  record.timestamp = 1600000000 + i;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  std::string html = "<html><body>\r\n";
  const std::string line = "<p>Quarterly figures for the review, line " + std::to_string(i) + ".</p>\r\n";
  while (html.size() + line.size() < bytes) html += line;
  html += "</body></html>\r\n";
  record.body_text.reserve(html.size());
  for (std::size_t at = 0; at + line.size() < html.size(); at += line.size())
    record.body_text += "Quarterly figures for the review.\n";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject + "\r\nFrom: " +
                    record.from_addr + "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

bool seed(const mail::MailStore& store) {
  if (!store.initialize()) return false;
  mail::MailboxRecord inbox{kAccount, kInbox,          "INBOX", "INBOX", std::nullopt, "Inbox", true,
                            kMessages + kSmallMessages, 0, "{}"};
  if (!store.cache().upsert_mailboxes({inbox})) return false;
  std::vector<std::pair<mail::MessageRecord, std::string>> batch;
  for (int i = 0; i < kMessages; ++i) batch.push_back(html_message(i, kMessageBytes));
  for (int i = 0; i < kSmallMessages; ++i) batch.push_back(html_message(kMessages + i, kSmallMessageBytes));
  if (auto stored = store.cache().store_messages_batch(batch); !stored) {
    std::fprintf(stderr, "seeding failed: %s\n", stored.error().chain_text().c_str());
    return false;
  }
  return true;
}

// The accounts that sync during the load, each over the test Dovecot's whole INBOX.
const std::vector<std::string> kSyncAccounts = {"sync1", "sync2"};

// The accounts file: the seeded account, which the daemon only reads from its cache (its
// server is nowhere and never asked: the periodic sync waits its longest interval), for
// the daemon answers reads of an account the file does not name NOT_FOUND; and the
// syncing accounts when `with_syncs`.
bool write_accounts(const std::filesystem::path& root, bool with_syncs) {
  namespace accounts = wrenbox_core::account_store;
  std::vector<accounts::AccountConfig> configs = {accounts::AccountConfig::new_imap_smtp(
      kAccount, "me@bench.example", "imap.invalid", kAccount, accounts::PasswordSource::raw("unused"))};
  if (with_syncs) {
    for (const auto& id : kSyncAccounts) {
      auto account = wrenbox_core::testing::harness_account(id);
      account.imap.timeout_secs = 120;
      configs.push_back(std::move(account));
    }
  }
  return wrenbox_bench::save_accounts(root, std::move(configs));
}

// The first sync of one account's INBOX; prints its time and what it stored.
void sync_account(const wrenbox_bench::DaemonChild& daemon, const std::string& account_id) {
  auto stub = wrenbox_bench::client(daemon.address());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
  v1::SyncRequest request;
  request.set_account_id(account_id);
  request.set_mailbox("INBOX");
  v1::SyncResponse response;
  const auto start = Clock::now();
  const grpc::Status status = stub->Sync(&context, request, &response);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  sync of %s: %s, %llu messages stored in %.1f s\n", account_id.c_str(),
              status.ok() ? "done" : status.error_message().c_str(),
              static_cast<unsigned long long>(response.messages_stored()), seconds);
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// The times of one kind of call, gathered from every client that makes it.
class Times {
 public:
  void add(std::vector<double> times) {
    std::lock_guard lock(mutex_);
    times_.insert(times_.end(), times.begin(), times.end());
  }
  void print(const char* kind) {
    std::lock_guard lock(mutex_);
    std::printf("  %s GetMessage: %zu replies, p50 %.0f ms, p95 %.0f ms, slowest %.0f ms\n", kind, times_.size(),
                wrenbox_bench::percentile(times_, 0.50), wrenbox_bench::percentile(times_, 0.95),
                wrenbox_bench::percentile(times_, 1.0));
  }

 private:
  std::mutex mutex_;
  std::vector<double> times_;
};

// The calls that failed, and the first one's status: figures of failed calls measure
// nothing.
class Failures {
 public:
  void add(const grpc::Status& status) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = fmt::format("{}: {}", static_cast<int>(status.error_code()), status.error_message());
  }
  void print() {
    std::lock_guard lock(mutex_);
    std::printf("%ld failed%s%s\n", count_, count_ > 0 ? ", the first with " : "", first_.c_str());
  }

 private:
  std::mutex mutex_;
  long count_ = 0;
  std::string first_;
};

// One client reading messages first..first+count-1 in turn until `stop`.
void read_messages(const wrenbox_bench::DaemonChild& daemon, int first, int count, int start,
                   const std::atomic<bool>& stop, Times& times, Failures& failed,
                   std::atomic<std::size_t>& reply_bytes) {
  auto stub = wrenbox_bench::client(daemon.address());
  std::vector<double> own;
  for (int i = start; !stop.load(); ++i) {
    v1::GetMessageRequest request;
    request.set_account_id(kAccount);
    request.set_envelope_hash(envelope_hash(first + i % count));
    v1::GetMessageResponse response;
    grpc::Status status;
    const double ms = wrenbox_bench::timed_call_ms([&] {
      grpc::ClientContext context;
      status = stub->GetMessage(&context, request, &response);
      return status;
    });
    if (ms < 0) {
      failed.add(status);
      continue;
    }
    own.push_back(ms);
    reply_bytes = response.ByteSizeLong();
  }
  times.add(std::move(own));
}

void load(const wrenbox_bench::DaemonChild& daemon, int clients, int small_clients, std::chrono::seconds run,
          bool with_syncs) {
  Failures failed;
  std::atomic<std::size_t> large_bytes{0}, small_bytes{0};
  std::atomic<bool> stop{false};
  Times large, small;
  std::vector<std::thread> threads, syncs;
  const auto start = Clock::now();
  if (with_syncs) {
    for (const auto& id : kSyncAccounts) syncs.emplace_back([&daemon, id] { sync_account(daemon, id); });
  }
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] { read_messages(daemon, 0, kMessages, c, stop, large, failed, large_bytes); });
  }
  for (int c = 0; c < small_clients; ++c) {
    threads.emplace_back(
        [&, c] { read_messages(daemon, kMessages, kSmallMessages, c, stop, small, failed, small_bytes); });
  }
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& thread : threads) thread.join();
  for (auto& thread : syncs) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("GetMessage, %d clients of large messages (one reply %.1f MiB) and %d of small ones (%.1f KiB), "
              "%.1f s:\n",
              clients, static_cast<double>(large_bytes.load()) / (1024.0 * 1024.0), small_clients,
              static_cast<double>(small_bytes.load()) / 1024.0, seconds);
  std::printf("  ");
  failed.print();
  large.print("large");
  small.print("small");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const int clients = wrenbox_bench::env_or("WRENBOX_BENCH_CLIENTS", 32);
  const int small_clients = wrenbox_bench::env_or("WRENBOX_BENCH_SMALL_CLIENTS", 4);
  const auto run = std::chrono::seconds(wrenbox_bench::env_or("WRENBOX_BENCH_SECONDS", 60));
  const int sync_messages = wrenbox_bench::env_or("WRENBOX_BENCH_SYNC_MESSAGES", 0);

  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-memory-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  const std::filesystem::path data = root / "data" / "wrenbox";
  if (!seed(mail::MailStore(data / "wrenbox.sqlite3", data / "mail"))) return 1;
  if (!write_accounts(root, sync_messages > 0)) return 1;
  if (sync_messages > 0) {
    wrenbox_core::testing::seed_maildir("INBOX", wrenbox_bench::realistic_messages(0, sync_messages));
    std::printf("%zu accounts sync an INBOX of %d messages during the load\n", kSyncAccounts.size(), sync_messages);
  }
  std::printf("%d messages of %.0f MiB and %d of %.0f KiB; %u hardware threads\n", kMessages,
              static_cast<double>(kMessageBytes) / (1024.0 * 1024.0), kSmallMessages,
              static_cast<double>(kSmallMessageBytes) / 1024.0, std::thread::hardware_concurrency());

  return wrenbox_bench::with_daemon(binary, root, [&](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub&) {
    std::printf("daemon at start: resident %.1f MiB\n", mib(daemon.rss_kib()));
    load(daemon, clients, small_clients, run, sync_messages > 0);
    std::printf("daemon after the load: peak resident %.1f MiB, resident %.1f MiB\n", mib(daemon.peak_rss_kib()),
                mib(daemon.rss_kib()));
    std::this_thread::sleep_for(kIdle);
    std::printf("daemon after %lld s idle: resident %.1f MiB\n", static_cast<long long>(kIdle.count()),
                mib(daemon.rss_kib()));
  });
}
