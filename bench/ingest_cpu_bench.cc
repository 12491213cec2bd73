// The CPU a first sync spends per message in its two heavy stages, without the network,
// the server or the daemon around them: turning fetched bytes into the store's record
// (MIME parsing, text extraction, thread ids), on one, two and four threads at once; and
// storing those records as the sync does (raw files placed and flushed, then rows in
// transactions of a few hundred messages). The mail is the synchronisation benchmark's
// (bench/realistic_messages.h), with the CRLF line ends of the wire.
//
//   ingest_cpu_bench [messages, default 20000] [store directory, default /dev/shm]
//
// Run by hand on a quiet machine; it prints microseconds of CPU (user + system) per message
// and the wall time of each stage.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "realistic_messages.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/message_record.h"
#include "wrenbox_core/text.h"

namespace {

namespace mail_store = wrenbox_core::mail_store;
using wrenbox_core::mail_store::MailboxRecord;
using wrenbox_core::mail_store::MailStore;
using wrenbox_core::mail_store::MessageRecord;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "bench";
constexpr uint64_t kMailbox = 4242;
// What the sync fetches per command and commits per transaction, roughly.
constexpr size_t kBatch = 128;
constexpr size_t kGroup = 512;

[[noreturn]] void give_up(const std::string& text) {
  fmt::print(stderr, "ingest_cpu_bench: {}\n", text);
  std::exit(1);
}

double process_cpu_seconds() { return wrenbox_bench::cpu_seconds(RUSAGE_SELF); }

MessageRecord record_of(size_t i, const std::string& raw) {
  wrenbox_core::imap::Envelope envelope;
  envelope.hash = 1000000 + i;
  envelope.mailbox_hash = kMailbox;
  envelope.uid = i + 1;
  envelope.size = raw.size();
  envelope.internal_date = 1700000000 + static_cast<int64_t>(i);
  auto record = wrenbox_core::sync::message_record_from_envelope(kAccount, kMailbox, envelope, raw);
  if (!record) give_up("a message gave no record");
  return std::move(*record);
}

void report(const std::string& stage, size_t count, double cpu, double wall) {
  fmt::print("{:<34} {:>8.1f} us CPU per message {:>8.2f} s CPU {:>8.2f} s wall\n", stage, cpu * 1e6 / count, cpu,
             wall);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::filesystem::path base = argc > 2 ? argv[2] : "/dev/shm";
  std::vector<std::string> raws;
  for (auto& message : wrenbox_bench::realistic_messages(0, static_cast<int>(count)))
    raws.push_back(wrenbox_core::to_crlf(message));
  fmt::print("{} messages, {:.1f} MiB, {} hardware threads\n", count,
             [&] {
               size_t bytes = 0;
               for (const auto& raw : raws) bytes += raw.size();
               return static_cast<double>(bytes) / (1 << 20);
             }(),
             std::thread::hardware_concurrency());

  // Parsers on several threads at once pay for it in the libraries' shared locks.
  std::vector<MessageRecord> records(count);
  for (size_t parsers : {1, 2, 4}) {
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    const double cpu = process_cpu_seconds();
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < parsers; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < count;) records[i] = record_of(i, raws[i]);
      });
    threads.clear();
    report(fmt::format("records, {} thread{}", parsers, parsers == 1 ? "" : "s"), count,
           process_cpu_seconds() - cpu, since(start));
  }

  std::string pattern = (base / "wrenbox-ingest-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) give_up("no directory under " + base.string());
  const std::filesystem::path root = pattern;
  {
    MailStore store(root / "wrenbox.sqlite3", root / "mail");
    MailboxRecord mailbox;
    mailbox.account_id = kAccount;
    mailbox.hash = std::to_string(kMailbox);
    mailbox.path = mailbox.name = "INBOX";
    mailbox.permissions_json = "{}";
    if (!store.initialize() || !store.cache().upsert_mailboxes({mailbox})) give_up("store set-up failed");
    auto writer = store.cache().message_batch_writer();
    if (!writer) give_up("no batch writer");

    const auto start = Clock::now();
    const double cpu = process_cpu_seconds();
    std::vector<mail_store::MessageCache::MessageBatchWriter::PlacedBatch> group;
    size_t in_group = 0;
    auto store_group = [&] {
      if (group.empty()) return;
      if (!writer->flush(group)) give_up("flush failed");
      if (!writer->store_rows(std::move(group))) give_up("rows failed");
      group.clear();
      in_group = 0;
    };
    for (size_t first = 0; first < count; first += kBatch) {
      mail_store::MessageCache::MessageBatchWriter::Batch batch;
      for (size_t i = first; i < std::min(count, first + kBatch); ++i) batch.emplace_back(records[i], raws[i]);
      in_group += batch.size();
      auto placed = writer->place(std::move(batch));
      if (!placed) give_up("place failed");
      group.push_back(std::move(*placed));
      if (in_group >= kGroup) store_group();
    }
    store_group();
    report("files and rows", count, process_cpu_seconds() - cpu, since(start));
  }
  std::filesystem::remove_all(root);
  return 0;
}
