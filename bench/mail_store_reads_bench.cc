// Read latency on an account of 100,000 messages, the newest 20,000 of them in Archive
// and the rest in INBOX: INBOX's thread list and message list, full-text queries for a
// rare and a common word, the message list while a move is queued, and then the thread
// and message lists while 2,000 archives from INBOX wait (every second one of INBOX's
// newest 4,000), which must be the pages with none waiting less the archived. Each
// repetition times one call; the figures to read are the median and p95 rows.
//
//   build/bench/mail_store_reads_bench --benchmark_counters_tabular=true
//
// The account is written once, through the same batch writes a synchronisation uses,
// into a temporary directory that is removed at exit. Set WRENBOX_BENCH_MESSAGES to
// use another size (a fifth of it, the newest, goes to Archive).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "load_average.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace {

using wrenbox_core::mail_store::MailboxRecord;
using wrenbox_core::mail_store::MailStore;
using wrenbox_core::mail_store::MessageRecord;
using wrenbox_core::mail_store::ThreadRecord;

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
  size_t inbox_messages = 0;
  // The pages that the lists with the archives waiting must give, read with none waiting.
  std::vector<std::string> messages_less_archived;
  std::vector<std::string> threads_less_archived;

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
  record.mailbox_hash = i < corpus.inbox_messages ? kInbox : kArchive;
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

// INBOX's envelope hashes that the archives take: every second one of its newest 4,000.
std::vector<std::string> archived_envelopes(const Corpus& corpus) {
  std::vector<std::string> envelopes;
  const size_t newest = corpus.inbox_messages - 1;
  for (size_t step = 0; step < 2000 && 2 * step <= newest; ++step) {
    envelopes.push_back(std::to_string(5000000 + newest - 2 * step));
  }
  return envelopes;
}

// INBOX's message list as it is with none waiting, less the archived: the reference page.
std::vector<MessageRecord> inbox_less_archived(const Corpus& corpus, size_t count) {
  const std::vector<std::string> archived = archived_envelopes(corpus);
  std::vector<MessageRecord> kept;
  for (uint32_t offset = 0; kept.size() < count; offset += 5000) {
    auto listing = corpus.store.list_messages(kAccount, "INBOX", 5000, offset, std::nullopt);
    if (!listing || listing->empty()) break;
    for (auto& record : *listing) {
      if (kept.size() == count) break;
      if (std::find(archived.begin(), archived.end(), record.envelope_hash) == archived.end()) kept.push_back(record);
    }
  }
  return kept;
}

// The thread page that rule gives over the reference window: threads newest first (ties
// by id), each summarised by its latest message and its count.
std::vector<std::string> thread_page_of(const std::vector<MessageRecord>& window, size_t limit) {
  std::map<std::string, std::pair<const MessageRecord*, size_t>> threads;
  for (const auto& record : window) {
    auto [slot, added] = threads.try_emplace(record.thread_id, &record, 0);
    const MessageRecord& latest = *slot->second.first;
    if (record.timestamp > latest.timestamp ||
        (record.timestamp == latest.timestamp && record.envelope_hash >= latest.envelope_hash)) {
      slot->second.first = &record;
    }
    ++slot->second.second;
  }
  std::vector<std::pair<const MessageRecord*, size_t>> sorted;
  for (auto& [id, thread] : threads) sorted.push_back(thread);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first->timestamp != b.first->timestamp) return a.first->timestamp > b.first->timestamp;
    return a.first->thread_id < b.first->thread_id;
  });
  std::vector<std::string> page;
  for (size_t i = 0; i < sorted.size() && page.size() < limit; ++i) {
    page.push_back(sorted[i].first->thread_id + " " + sorted[i].first->envelope_hash + " " +
                   std::to_string(sorted[i].second));
  }
  return page;
}

std::vector<std::string> thread_page(const std::vector<ThreadRecord>& threads) {
  std::vector<std::string> page;
  for (const auto& t : threads) {
    page.push_back(t.thread_id + " " + t.latest.envelope_hash + " " + std::to_string(t.message_count));
  }
  return page;
}

std::vector<std::string> envelopes_of(const std::vector<MessageRecord>& records) {
  std::vector<std::string> envelopes;
  for (const auto& record : records) envelopes.push_back(record.envelope_hash);
  return envelopes;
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
  corpus->inbox_messages = count - count / 5;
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
  std::fprintf(stderr, "%zu messages, %zu in INBOX; %zu hold the rare word, %zu the common word; load %s\n", count,
               corpus->inbox_messages, corpus->rare_hits, corpus->common_hits, wrenbox_bench::load_average().c_str());
  // A listing window holds 5000 messages; with the archives taken out, the rest of it.
  corpus->messages_less_archived = envelopes_of(inbox_less_archived(*corpus, 50));
  corpus->threads_less_archived = thread_page_of(inbox_less_archived(*corpus, 5000), 50);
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

// Runs after the reads with none waiting: the queued move stays for the rest of the
// program.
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

// Queues the archives once, after reading the reference pages with none waiting, and
// says whether the lists with them waiting are those pages.
bool archives_waiting() {
  static const bool queued = [] {
    const Corpus& c = corpus();
    for (const auto& envelope : archived_envelopes(c)) {
      auto move = corpus().store.changes().enqueue_move_operation(kAccount, kInbox, "Archive", envelope);
      if (!move) {
        std::fprintf(stderr, "queueing an archive failed: %s\n", move.error().chain_text().c_str());
        return false;
      }
    }
    auto listed = corpus().store.list_messages(kAccount, "INBOX", 50, 0, std::nullopt);
    auto threaded = corpus().store.list_threads(kAccount, "INBOX", 50, 0, std::nullopt);
    const bool same_messages = listed && envelopes_of(*listed) == c.messages_less_archived;
    const bool same_threads = threaded && thread_page(*threaded) == c.threads_less_archived;
    std::fprintf(stderr,
                 "%zu archives waiting: the message page %s the page with none waiting less the archived (%zu rows), "
                 "the thread page %s (%zu threads); load %s\n",
                 archived_envelopes(c).size(), same_messages ? "is" : "IS NOT", listed ? listed->size() : 0,
                 same_threads ? "is too" : "IS NOT", threaded ? threaded->size() : 0,
                 wrenbox_bench::load_average().c_str());
    return true;
  }();
  return queued;
}

void BM_ListThreadsWithArchivesWaiting(benchmark::State& state) {
  if (!archives_waiting()) {
    state.SkipWithError("no archives queued");
    return;
  }
  time_calls(state, [](const MailStore& store) { return store.list_threads(kAccount, "INBOX", 50, 0, std::nullopt); });
}

void BM_ListMessagesWithArchivesWaiting(benchmark::State& state) {
  if (!archives_waiting()) {
    state.SkipWithError("no archives queued");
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
BENCHMARK(BM_ListThreadsWithArchivesWaiting)->Apply(per_call);
BENCHMARK(BM_ListMessagesWithArchivesWaiting)->Apply(per_call);

BENCHMARK_MAIN();
