#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

using StoreBatch = MailStore::MessageBatchWriter::Batch;

// A fetched message on its way to the store: its envelope and raw bytes, then its record.
struct Fetched {
  const imap::Envelope* envelope = nullptr;
  std::string raw;
};

// Parsing threads per batch: a few, so parsing keeps up with the wire without taking the
// machine from the daemon's other work.
size_t parser_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4); }

// The records of a fetched batch, in its order; parsed on worker threads, a stride each.
Result<StoreBatch> build_records(const std::string& account_id, MailboxHash mailbox, std::vector<Fetched> fetched) {
  StoreBatch built(fetched.size());
  const size_t threads = std::min(parser_threads(), fetched.size());
  std::vector<std::future<Status>> workers;
  for (size_t first = 0; first < threads; ++first) {
    workers.push_back(std::async(std::launch::async, [&, first]() -> Status {
      for (size_t i = first; i < fetched.size(); i += threads) {
        auto record = message_record_from_envelope(account_id, mailbox, *fetched[i].envelope, fetched[i].raw);
        if (!record) return fail(std::move(record.error()));
        built[i] = {std::move(*record), std::move(fetched[i].raw)};
      }
      return {};
    }));
  }
  Status outcome;
  for (auto& worker : workers)
    if (auto done = worker.get(); !done && outcome) outcome = std::move(done);
  if (!outcome) return fail(std::move(outcome.error()));
  return built;
}

// Collects records into the store's write batches. A full batch has its raw files
// placed at once, while the rows of the batch before it are still being stored on a
// thread of their own: the file system's flush of one batch overlaps the database work of
// the other. Batches reach the database in order, one at a time.
class BatchWriter {
 public:
  BatchWriter(const MailStore& store, const std::string& account_id, const std::string& label)
      : store_(store), account_id_(account_id), label_(label) {}

  Status add(mail_store::MessageRecord record, std::string raw) {
    const uint64_t size = raw.size();
    batch_.emplace_back(std::move(record), std::move(raw));
    bytes_ = size > std::numeric_limits<uint64_t>::max() - bytes_ ? std::numeric_limits<uint64_t>::max()
                                                                  : bytes_ + size;
    if (batch_.size() >= kBatchMessageLimit || bytes_ > kBatchByteLimit) return write();
    return {};
  }

  // Stores what is left and waits for every batch's rows.
  Status finish() {
    auto written = write();
    auto settled = settle();
    if (!written) return written;
    return settled;
  }

  uint64_t stored() const { return stored_; }

 private:
  Status write() {
    if (batch_.empty()) return {};
    if (!writer_) {
      auto opened = store_.message_batch_writer();
      if (!opened) return fail(std::move(opened.error()));
      writer_.emplace(std::move(*opened));
    }
    const uint64_t bytes = std::exchange(bytes_, 0);
    auto placed = writer_->place(std::exchange(batch_, {}));
    if (!placed) return fail(std::move(placed.error()));
    if (auto settled = settle(); !settled) return settled;
    rows_bytes_ = bytes;
    rows_ = std::async(std::launch::async, [this, placed = std::move(*placed)]() mutable {
      return writer_->store_rows(std::move(placed));
    });
    return {};
  }

  // Waits for the rows of the batch on its way, if any.
  Status settle() {
    if (!rows_.valid()) return {};
    auto stored = rows_.get();
    if (!stored) return fail(std::move(stored.error()));
    log::debug(kTarget, "Stored message batch account={} mailbox={} messages={} bytes={}", account_id_, label_,
               *stored, rows_bytes_);
    stored_ += *stored;
    return {};
  }

  const MailStore& store_;
  const std::string& account_id_;
  const std::string& label_;
  std::optional<MailStore::MessageBatchWriter> writer_;
  std::future<Result<uint32_t>> rows_;  // after writer_: waited for before the writer goes
  uint64_t rows_bytes_ = 0;
  StoreBatch batch_;
  uint64_t bytes_ = 0;
  uint64_t stored_ = 0;
};

}  // namespace

Result<FetchedMessages> fetch_and_store_messages(const MailStore& store, const std::string& account_id,
                                                 imap::ImapBackend& backend, MailboxHash mailbox,
                                                 const std::string& label,
                                                 const std::vector<const imap::Envelope*>& envelopes) {
  FetchedMessages outcome;
  if (envelopes.empty()) return outcome;
  std::vector<imap::BodyRequest> requests;
  std::unordered_map<imap::EnvelopeHash, const imap::Envelope*> by_hash;
  requests.reserve(envelopes.size());
  for (const imap::Envelope* envelope : envelopes) {
    requests.push_back({envelope->hash, envelope->size});
    by_hash.emplace(envelope->hash, envelope);
  }
  auto stream = backend.fetch_bodies(mailbox, requests);
  if (!stream)
    return fail(
        fmt::format("Starting to fetch messages of mailbox `{}` failed: {}", label, stream.error().chain_text()));

  BatchWriter writer(store, account_id, label);
  // Three stages overlap: while the writer stores one batch, the next is read from the wire
  // (with the one after it already asked for) and parsed on worker threads. The writer has
  // one task at a time, in batch order: each is awaited before the next starts, which also
  // bounds what is held to three batches.
  std::future<Status> storing;
  auto stored_so_far = [&]() -> Status { return storing.valid() ? storing.get() : Status{}; };
  for (;;) {
    auto batch = stream->next();
    if (!batch)
      return fail(std::move(batch.error()).context(fmt::format("Fetching messages of mailbox `{}` failed", label)));
    if (!*batch) break;
    std::vector<Fetched> fetched;
    fetched.reserve((*batch)->size());
    for (auto& body : **batch) {
      if (!body.raw) {
        // Only this message is lost to the pass (expunged meanwhile, or too large); the
        // next full pass tries it again.
        log::warn(kTarget, "Unable to fetch raw message account={} mailbox={} envelope={}: {}", account_id, label,
                  body.hash, body.raw.error().chain_text());
        outcome.failed.push_back(body.hash);
        continue;
      }
      fetched.push_back({by_hash.at(body.hash), std::move(*body.raw)});
    }
    auto built = build_records(account_id, mailbox, std::move(fetched));
    if (auto stored = stored_so_far(); !stored) return fail(std::move(stored.error()));
    if (!built) return fail(std::move(built.error()));
    storing = std::async(std::launch::async, [&writer, built = std::move(*built)]() mutable {
      for (auto& [record, raw] : built)
        if (auto added = writer.add(std::move(record), std::move(raw)); !added) return added;
      return Status{};
    });
  }
  if (auto stored = stored_so_far(); !stored) return fail(std::move(stored.error()));
  if (auto written = writer.finish(); !written) return fail(std::move(written.error()));
  outcome.stored = writer.stored();
  return outcome;
}

}  // namespace wrenbox_core::sync
