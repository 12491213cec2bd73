// Stores a synthetic mailbox in the batches a full synchronisation pass writes, sweeps the
// mail directory for raw files no row names as start-up does, then prunes it to empty, and
// reports messages per second for storing and pruning and the sweep's milliseconds. Run at several sizes: equal
// rates across sizes mean both phases grow linearly with the mailbox.
//
//   build/bench/mail_store_bench --benchmark_counters_tabular=true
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

constexpr size_t kBatchSize = 200;
const std::string kAccount = "bench";
const std::string kMailbox = "4242";

// Message i of a mailbox where every message after the first of each group of five
// answers the one before it, so thread resolution has real work to do.
std::pair<MessageRecord, std::string> synthetic_message(size_t i) {
  MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kMailbox;
  record.envelope_hash = std::to_string(1000000 + i);
  record.message_id = "m" + std::to_string(i) + "@bench.example";
  const size_t root = i - i % 5;
  if (i != root) {
    record.references = {"m" + std::to_string(root) + "@bench.example", "m" + std::to_string(i - 1) + "@bench.example"};
    record.in_reply_to = record.references.back();
    record.parent_message_id = record.references.back();
    record.thread_id = record.references.front();
  } else {
    record.thread_id = record.message_id;
  }
  record.subject = "Quarterly report number " + std::to_string(i / 5);
  record.from_addr = "Alice Example <alice@bench.example>";
  record.to_addr = "bob@bench.example";
  record.date_header = "Tue, 02 Jan 2024 10:00:00 +0000";
  record.timestamp = 1700000000 + static_cast<int64_t>(i) * 60;
  record.flags = (i % 3) ? 0x04 : 0;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{\"Subject\":\"" + record.subject + "\"}";
  record.body_text.reserve(1200);
  for (int line = 0; line < 20; ++line) {
    record.body_text += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
                        " with some words to index for searching later.\n";
  }
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject +
                    "\r\nFrom: " + record.from_addr + "\r\n\r\n" + record.body_text;
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StoreThenPrune(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<std::vector<std::pair<MessageRecord, std::string>>> batches;
  for (size_t i = 0; i < count; ++i) {
    if (i % kBatchSize == 0) batches.emplace_back();
    batches.back().push_back(synthetic_message(i));
  }
  double store_rate = 0, prune_rate = 0, sweep_ms = 0;
  for (auto _ : state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) state.SkipWithError("no temporary directory");
    const std::filesystem::path root = pattern;
    MailStore store(root / "wrenbox.sqlite3", root / "mail");
    MailboxRecord mailbox;
    mailbox.account_id = kAccount;
    mailbox.hash = kMailbox;
    mailbox.path = mailbox.name = "INBOX";
    mailbox.permissions_json = "{}";
    if (!store.initialize() || !store.cache().upsert_mailboxes({mailbox})) state.SkipWithError("store setup failed");

    auto start = std::chrono::steady_clock::now();
    for (const auto& batch : batches) {
      if (!store.cache().store_messages_batch(batch)) state.SkipWithError("store failed");
    }
    const double store_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto swept = store.cache().remove_orphan_raw_files();
    sweep_ms = seconds_since(start) * 1000;
    if (!swept || *swept != 0) state.SkipWithError("sweep failed");

    start = std::chrono::steady_clock::now();
    auto pruned = store.cache().delete_cached_messages_not_in(kAccount, kMailbox, {});
    const double prune_seconds = seconds_since(start);
    if (!pruned || *pruned != count) state.SkipWithError("prune failed");

    state.SetIterationTime(store_seconds + prune_seconds);
    store_rate = static_cast<double>(count) / store_seconds;
    prune_rate = static_cast<double>(count) / prune_seconds;
    std::filesystem::remove_all(root);
  }
  state.counters["store_msgs_per_s"] = store_rate;
  state.counters["prune_msgs_per_s"] = prune_rate;
  state.counters["startup_sweep_ms"] = sweep_ms;
}

BENCHMARK(BM_StoreThenPrune)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
