// What recording a batch of archives costs the mail store once the server made them: the
// cache moves 500 messages from INBOX into Archive in one transaction, each with the new
// key the server gave it there, and with it the waiting changes of each message that
// follow it (none, or a star queued behind each archive in Archive), as the mutation
// queue records a batch of 500 moves. Each iteration builds a fresh store (untimed): 500
// messages in INBOX, their archives queued and marked running; only the recording is
// timed. Uses only the store's public calls, so the same source measures an older build.
//
//   build/bench/archive_record_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "wrenbox_core/mail_store/mail_store.h"

namespace {

using wrenbox_core::mail_store::MailboxRecord;
using wrenbox_core::mail_store::MailStore;
using wrenbox_core::mail_store::MessageRecord;

constexpr size_t kBatch = 500;
const std::string kAccount = "bench";
const std::string kInbox = "1001";
const std::string kArchive = "1002";

MailboxRecord mailbox(const std::string& hash, const std::string& path) {
  MailboxRecord record;
  record.account_id = kAccount;
  record.hash = hash;
  record.path = record.name = path;
  record.permissions_json = "{}";
  return record;
}

std::pair<MessageRecord, std::string> message(size_t i) {
  MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  record.envelope_hash = std::to_string(1000000 + i);
  record.message_id = "m" + std::to_string(i) + "@bench.example";
  record.thread_id = record.message_id;
  record.subject = "Report " + std::to_string(i);
  record.from_addr = "Alice Example <alice@bench.example>";
  record.to_addr = "bob@bench.example";
  record.date_header = "Tue, 02 Jan 2024 10:00:00 +0000";
  record.timestamp = 1700000000 + static_cast<int64_t>(i) * 60;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  record.body_text = "Some words of message " + std::to_string(i) + " to index.";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject + "\r\n\r\n" +
                    record.body_text;
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

void BM_RecordArchivedBatch(benchmark::State& state) {
  const bool starred_behind = state.range(0) != 0;
  std::vector<std::pair<MessageRecord, std::string>> messages;
  for (size_t i = 0; i < kBatch; ++i) messages.push_back(message(i));
  for (auto _ : state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) state.SkipWithError("no temporary directory");
    const std::filesystem::path root = pattern;
    {
      MailStore store(root / "wrenbox.sqlite3", root / "mail");
      if (!store.initialize() || !store.cache().upsert_mailboxes({mailbox(kInbox, "INBOX"), mailbox(kArchive, "Archive")}) ||
          !store.cache().store_messages_batch(messages))
        state.SkipWithError("store setup failed");
      std::vector<std::pair<std::string, std::string>> placed;
      for (const auto& [record, raw] : messages) {
        if (!store.changes().enqueue_move_operation(kAccount, kInbox, "Archive", record.envelope_hash))
          state.SkipWithError("queueing failed");
        if (starred_behind &&
            !store.changes().enqueue_set_flags_operation(kAccount, kArchive, record.envelope_hash, std::nullopt, true))
          state.SkipWithError("queueing failed");
        placed.emplace_back(record.envelope_hash, std::to_string(2000000 + placed.size()));
      }
      auto connection = store.connect_durable();
      if (!connection ||
          !connection->run("UPDATE pending_operations SET status = 'running' WHERE kind = 'move_message'"))
        state.SkipWithError("claiming failed");

      const auto start = std::chrono::steady_clock::now();
      auto recorded = store.cache().transfer_cached_messages(kAccount, kInbox, kArchive, placed, true);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!recorded) state.SkipWithError("recording failed");
    }
    std::filesystem::remove_all(root);
  }
}

BENCHMARK(BM_RecordArchivedBatch)
    ->ArgName("starred_behind")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
