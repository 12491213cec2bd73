// Read latency on a 100,000-message mailbox: the thread list, the message list, full-text
// queries for a rare and a common word, and the message list while a move is queued
// (which builds the page in memory). Each repetition times one call; the figures to read
// are the median and p95 rows.
//
//   build/bench/mail_store_reads_bench --benchmark_counters_tabular=true
//
// The mailbox is written once, through the same batch writes a synchronisation uses,
// into a temporary directory that is removed at exit. Set WRENBOX_BENCH_MESSAGES to
// use another size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "wrenbox_core/mail_store/mail_store.h"

namespace {

using wrenbox_core::mail_store::MailboxRecord;
using wrenbox_core::mail_store::MailStore;
using wrenbox_core::mail_store::MessageRecord;

const std::string kAccount = "bench";
const std::string kInbox = "1001";
const std::string kArchive = "1002";
constexpr int kRepetitions = 40;

// Words for bodies; "meeting" is common by construction and "zeppelin" rare.
constexpr const char* kWords[] = {"the",    "project", "review",   "please", "attached", "schedule", "thanks",
                                  "budget", "draft",   "team",     "update", "tomorrow", "question", "notes",
                                  "client", "report",  "deadline", "call",   "agenda",   "weekend",  "office"};

struct Corpus {
  std::filesystem::path root;
  MailStore store{"", ""};
  size_t rare_hits = 0;
  size_t common_hits = 0;

  ~Corpus() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

std::string message_id(size_t i) { return "msg" + std::to_string(i) + "@bench.example"; }

// One synthetic message: 0.5 to 6 KB of body text, about 30% replies to a recent message.
std::pair<MessageRecord, std::string> synthetic_message(size_t i, std::mt19937_64& random,
                                                        std::vector<std::string>& thread_of, Corpus& corpus) {
  MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  record.envelope_hash = std::to_string(5000000 + i);
  record.message_id = message_id(i);
  record.thread_id = record.message_id;
  if (i > 0 && random() % 10 < 3) {
    const size_t parent = i - 1 - random() % std::min<size_t>(i, 300);
    record.in_reply_to = message_id(parent);
    record.parent_message_id = record.in_reply_to;
    record.thread_id = thread_of[parent];
    record.references = {record.thread_id};
    if (record.thread_id != record.in_reply_to) record.references.push_back(record.in_reply_to);
  }
  thread_of.push_back(record.thread_id);

  const bool common = random() % 2 == 0;
  const bool rare = i % 10007 == 17;
  corpus.common_hits += common;
  corpus.rare_hits += rare;
  record.subject = (record.in_reply_to.empty() ? "" : "Re: ") + std::string(common ? "Team meeting " : "Status ") +
                   std::to_string(i % 997);
  record.from_addr = "Person " + std::to_string(i % 89) + " <person" + std::to_string(i % 89) + "@bench.example>";
  record.to_addr = "me@bench.example";
  record.date_header = "Tue, 02 Jan 2024 10:00:00 +0000";
  record.timestamp = 1600000000 + static_cast<int64_t>(i) * 300 + static_cast<int64_t>(random() % 120);
  record.flags = random() % 5 == 0 ? 0 : 0x04;
  record.has_attachments = random() % 10 == 0;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{\"Subject\":\"" + record.subject + "\",\"From\":\"" + record.from_addr + "\"}";
  const size_t body_size = 500 + random() % 5500;
  while (record.body_text.size() < body_size) {
    record.body_text += kWords[random() % std::size(kWords)];
    record.body_text += (random() % 12 == 0) ? ".\n" : " ";
  }
  if (rare) record.body_text += " zeppelin";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject +
                    "\r\nFrom: " + record.from_addr + "\r\nTo: " + record.to_addr + "\r\nDate: " + record.date_header +
                    "\r\n\r\n" + record.body_text + "\r\n";
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

MailboxRecord mailbox(const std::string& hash, const std::string& path) {
  MailboxRecord record;
  record.account_id = kAccount;
  record.hash = hash;
  record.path = path;
  record.name = path;
  record.special_usage = path == "INBOX" ? "Inbox" : "Archive";
  record.subscribed = true;
  record.permissions_json = "{}";
  return record;
}

std::unique_ptr<Corpus> build_corpus() {
  auto corpus = std::make_unique<Corpus>();
  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-reads-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return nullptr;
  corpus->root = pattern;
  corpus->store = MailStore(corpus->root / "wrenbox.sqlite3", corpus->root / "mail");
  if (!corpus->store.initialize()) return nullptr;
  if (!corpus->store.cache().upsert_mailboxes({mailbox(kInbox, "INBOX"), mailbox(kArchive, "Archive")})) return nullptr;

  const char* size_text = std::getenv("WRENBOX_BENCH_MESSAGES");
  const size_t count = size_text ? std::stoul(size_text) : 100000;
  std::mt19937_64 random(20240102);
  std::vector<std::string> thread_of;
  std::vector<std::pair<MessageRecord, std::string>> batch;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(synthetic_message(i, random, thread_of, *corpus));
    if (batch.size() == 500 || i + 1 == count) {
      if (auto stored = corpus->store.cache().store_messages_batch(batch); !stored) {
        std::fprintf(stderr, "storing failed: %s\n", stored.error().chain_text().c_str());
        return nullptr;
      }
      batch.clear();
    }
  }
  std::fprintf(stderr, "%zu messages; %zu hold the rare word, %zu the common word\n", count, corpus->rare_hits,
               corpus->common_hits);
  return corpus;
}

Corpus& corpus() {
  // Destroyed at exit, which removes the temporary directory.
  static std::unique_ptr<Corpus> built = build_corpus();
  if (!built) {
    std::fprintf(stderr, "could not build the benchmark mailbox\n");
    std::exit(1);
  }
  return *built;
}

template <typename Call>
void time_calls(benchmark::State& state, Call call) {
  Corpus& c = corpus();
  size_t rows = 0;
  for (auto _ : state) {
    auto result = call(c.store);
    if (!result) {
      state.SkipWithError(result.error().chain_text().c_str());
      return;
    }
    rows = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListThreadsFirstPage(benchmark::State& state) {
  time_calls(state, [](const MailStore& store) { return store.list_threads(kAccount, "INBOX", 50, 0, std::nullopt); });
}

void BM_ListMessagesFirstPage(benchmark::State& state) {
  time_calls(state, [](const MailStore& store) { return store.list_messages(kAccount, "INBOX", 50, 0, std::nullopt); });
}

void BM_FullTextRareWord(benchmark::State& state) {
  time_calls(state, [](const MailStore& store) { return store.list_messages(kAccount, "INBOX", 50, 0, "zeppelin"); });
}

void BM_FullTextCommonWord(benchmark::State& state) {
  time_calls(state, [](const MailStore& store) { return store.list_messages(kAccount, "INBOX", 50, 0, "meeting"); });
}

// Runs last: the queued move stays for the rest of the program.
void BM_ListMessagesWithQueuedMove(benchmark::State& state) {
  static const bool queued = [] {
    auto move = corpus().store.changes().enqueue_move_operation(kAccount, kInbox, "Archive", "5000010");
    if (!move) std::fprintf(stderr, "queueing the move failed: %s\n", move.error().chain_text().c_str());
    return static_cast<bool>(move);
  }();
  if (!queued) {
    state.SkipWithError("no queued move");
    return;
  }
  time_calls(state, [](const MailStore& store) { return store.list_messages(kAccount, "INBOX", 50, 0, std::nullopt); });
}

double p95(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(sorted.size())))];
}

void per_call(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p95", p95)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_ListThreadsFirstPage)->Apply(per_call);
BENCHMARK(BM_ListMessagesFirstPage)->Apply(per_call);
BENCHMARK(BM_FullTextRareWord)->Apply(per_call);
BENCHMARK(BM_FullTextCommonWord)->Apply(per_call);
BENCHMARK(BM_ListMessagesWithQueuedMove)->Apply(per_call);

BENCHMARK_MAIN();
