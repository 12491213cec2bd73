#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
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

using Writer = mail_store::MessageCache::MessageBatchWriter;
using StoreBatch = Writer::Batch;
using PlacedBatch = Writer::PlacedBatch;

// Fewer new messages than this are parsed and stored on the calling thread: starting
// threads would cost more than overlapping the stages saves.
constexpr size_t kThreadedFetchMinimum = 256;
// Fetched batches read ahead of the one being stored, which bounds what a pass holds.
constexpr size_t kFetchedAhead = 2;
// Placed batches are made durable together, with one flush of the file system per group:
// the cost is mostly the disk's, whatever the files it finds. The first group is a single
// batch, so the newest mail shows as early as it would with a flush per batch; each later
// group is twice the one before, up to these bounds.
constexpr size_t kFlushGroupMessages = 2048;
constexpr uint64_t kFlushGroupBytes = uint64_t{64} << 20;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A fetched message on its way to the store: its envelope and raw bytes.
struct Fetched {
  const imap::Envelope* envelope = nullptr;
  std::string raw;
};

// Placed batches flushed together, waiting for their rows, with each batch's raw bytes.
struct FlushedGroup {
  std::vector<PlacedBatch> batches;
  std::vector<uint64_t> bytes;
};

// Collects records into the store's write batches (kBatchMessageLimit, kBatchByteLimit),
// places each full batch's raw files at once and flushes the placed batches in groups.
//
// Thread safety: none; one thread adds.
class FlushGroups {
 public:
  explicit FlushGroups(Writer& writer) : writer_(writer) {}

  // A flushed group ready for its rows when this message completed one; or, while the
  // row writer has nothing to do (`rows_idle`), when the placed batches held are at least
  // as many messages as the last group: groups then follow the row writer's pace instead
  // of doubling past it, and never shrink, so the flushes stay few.
  Result<std::optional<FlushedGroup>> add(mail_store::MessageRecord record, std::string raw, bool rows_idle) {
    batch_bytes_ = saturating_add(batch_bytes_, raw.size());
    batch_.emplace_back(std::move(record), std::move(raw));
    if (batch_.size() >= kBatchMessageLimit || batch_bytes_ > kBatchByteLimit)
      if (auto placed = place_batch(); !placed) return fail(std::move(placed.error()));
    const bool full = group_messages_ >= group_target_ || group_bytes_ >= kFlushGroupBytes;
    const bool early = rows_idle && group_messages_ > 0 && group_messages_ >= last_group_messages_;
    if (!full && !early) return std::nullopt;
    return flush_group();
  }

  // Whether messages were added that no flushed group holds yet.
  bool holding() const { return !batch_.empty() || !group_.batches.empty(); }

  // What is held, placed and flushed now; an empty group when nothing was.
  Result<FlushedGroup> flush_held() {
    if (auto placed = place_batch(); !placed) return fail(std::move(placed.error()));
    return flush_group();
  }

 private:
  Status place_batch() {
    if (batch_.empty()) return {};
    const size_t messages = batch_.size();
    auto placed = writer_.place(std::exchange(batch_, {}));
    if (!placed) return fail(std::move(placed.error()));
    group_.batches.push_back(std::move(*placed));
    group_.bytes.push_back(batch_bytes_);
    group_messages_ += messages;
    group_bytes_ = saturating_add(group_bytes_, std::exchange(batch_bytes_, 0));
    return {};
  }

  Result<FlushedGroup> flush_group() {
    if (auto flushed = writer_.flush(group_.batches); !flushed) return fail(std::move(flushed.error()));
    group_target_ = std::min(group_target_ * 2, kFlushGroupMessages);
    last_group_messages_ = std::exchange(group_messages_, 0);
    group_bytes_ = 0;
    return std::exchange(group_, {});
  }

  Writer& writer_;
  StoreBatch batch_;
  uint64_t batch_bytes_ = 0;
  FlushedGroup group_;
  size_t group_messages_ = 0;
  size_t last_group_messages_ = 0;
  uint64_t group_bytes_ = 0;
  size_t group_target_ = kBatchMessageLimit;
};

// Stores the rows of a flushed group in order, in as few transactions as the user's
// writes that wait allow (MessageBatchWriter::store_rows).
Result<uint64_t> store_group_rows(Writer& writer, FlushedGroup group, const std::string& account_id,
                                  const std::string& label) {
  if (group.batches.empty()) return 0;
  const size_t batches = group.batches.size();
  uint64_t bytes = 0;
  for (uint64_t batch_bytes : group.bytes) bytes = saturating_add(bytes, batch_bytes);
  auto stored = writer.store_rows(std::move(group.batches));
  if (!stored) return fail(std::move(stored.error()));
  log::debug(kTarget, "Stored message batches account={} mailbox={} batches={} messages={} bytes={}", account_id,
             label, batches, *stored, bytes);
  return *stored;
}

// The parse, place and store stages of a mailbox's new messages, one fetched batch at a
// time on the calling thread: for a few messages.
class InlineIngest {
 public:
  InlineIngest(Writer& writer, const std::string& account_id, MailboxHash mailbox, const std::string& label)
      : writer_(writer), groups_(writer), account_id_(account_id), mailbox_(mailbox), label_(label) {}

  Status add(std::vector<Fetched> fetched) {
    for (auto& message : fetched) {
      auto record = message_record_from_envelope(account_id_, mailbox_, *message.envelope, message.raw);
      if (!record) return fail(std::move(record.error()));
      auto ready = groups_.add(std::move(*record), std::move(message.raw), false);
      if (!ready) return fail(std::move(ready.error()));
      if (*ready)
        if (auto stored = store(std::move(**ready)); !stored) return stored;
    }
    return {};
  }

  Result<uint64_t> finish() {
    auto rest = groups_.flush_held();
    if (!rest) return fail(std::move(rest.error()));
    if (auto stored = store(std::move(*rest)); !stored) return fail(std::move(stored.error()));
    return stored_;
  }

 private:
  Status store(FlushedGroup group) {
    auto stored = store_group_rows(writer_, std::move(group), account_id_, label_);
    if (!stored) return fail(std::move(stored.error()));
    stored_ += *stored;
    return {};
  }

  Writer& writer_;
  FlushGroups groups_;
  const std::string& account_id_;
  MailboxHash mailbox_;
  const std::string& label_;
  uint64_t stored_ = 0;
};

// The same stages on threads started once for the mailbox's whole pass: parsers build
// records while the calling thread reads the next batch from the wire; one placer writes
// the raw files and flushes them in groups; one row writer stores the rows of flushed
// groups in order. One parser always runs, and up to three helpers join it only while it
// is behind the wire: parsers running at once contend in the MIME library's and the
// allocator's shared locks, and four of them spend about one and a half times the CPU per
// message of one alone. The first failure of any stage stops all of them; a placed batch
// whose rows were not stored takes its files back.
//
// Thread safety: add() and finish() are called by one thread, the reader.
class ThreadedIngest {
 public:
  ThreadedIngest(Writer& writer, const std::string& account_id, MailboxHash mailbox, const std::string& label)
      : writer_(writer), account_id_(account_id), mailbox_(mailbox), label_(label) {
    const size_t parsers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (size_t i = 0; i < parsers; ++i) threads_.emplace_back([this, helper = i > 0] { parse_loop(helper); });
    threads_.emplace_back([this] { place_loop(); });
    threads_.emplace_back([this] { rows_loop(); });
  }

  ~ThreadedIngest() {
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !error_) error_ = Error("The pass stopped before its messages were stored");
    }
    changed_.notify_all();
    threads_.clear();  // joins
  }

  ThreadedIngest(const ThreadedIngest&) = delete;
  ThreadedIngest& operator=(const ThreadedIngest&) = delete;

  Status add(std::vector<Fetched> fetched) {
    auto job = std::make_shared<ParseJob>();
    job->built.resize(fetched.size());
    job->fetched = std::move(fetched);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || jobs_.size() < kFetchedAhead; });
    if (error_) return fail(*error_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return {};
  }

  Result<uint64_t> finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    threads_.clear();  // joins
    if (error_) return fail(*error_);
    return stored_;
  }

 private:
  struct ParseJob {
    std::vector<Fetched> fetched;
    StoreBatch built;  // in the order of fetched
    size_t next = 0;   // the first message no parser took yet
    size_t done = 0;
    std::optional<Error> error;
  };

  bool parsed(const ParseJob& job) const { return job.done == job.fetched.size(); }

  // Stops every stage; the first failure is the one reported.
  void stop(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    changed_.notify_all();
  }

  // A helper takes messages only while every fetched batch the reader may hold has some
  // that no parser took yet: then the wire waits for the parsing.
  void parse_loop(bool helper) {
    auto untaken = [](const std::shared_ptr<ParseJob>& job) { return job->next < job->fetched.size(); };
    for (;;) {
      std::shared_ptr<ParseJob> job;
      size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        auto with_work = [&] {
          auto found = std::find_if(jobs_.begin(), jobs_.end(), untaken);
          if (helper && static_cast<size_t>(std::count_if(found, jobs_.end(), untaken)) < kFetchedAhead)
            return jobs_.end();
          return found;
        };
        changed_.wait(lock, [&] { return error_ || closed_ || with_work() != jobs_.end(); });
        auto found = with_work();
        if (error_ || found == jobs_.end()) return;
        job = *found;
        index = job->next++;
      }
      Fetched& message = job->fetched[index];
      auto record = message_record_from_envelope(account_id_, mailbox_, *message.envelope, message.raw);
      std::lock_guard lock(mutex_);
      if (record)
        job->built[index] = {std::move(*record), std::move(message.raw)};
      else if (!job->error)
        job->error = std::move(record.error());
      if (++job->done == job->fetched.size()) changed_.notify_all();
    }
  }

  // Places parsed batches in order and flushes them in groups. The row writer should not
  // wait while the placer holds batches: otherwise the rows of the pass's last and
  // largest group only begin once all of it is placed. So when the row writer has
  // nothing to do, a group goes to it early (FlushGroups::add), and when the next batch
  // is not parsed yet either (the wire or the parsers are behind), what the placer holds
  // goes at once.
  void place_loop() {
    FlushGroups groups(writer_);
    for (;;) {
      std::shared_ptr<ParseJob> job;
      bool rows_starved = false;
      {
        std::unique_lock lock(mutex_);
        auto next_parsed = [&] {
          return error_ || (!jobs_.empty() && parsed(*jobs_.front())) || (closed_ && jobs_.empty());
        };
        changed_.wait(lock, [&] { return next_parsed() || (rows_idle_ && groups.holding()); });
        if (error_) return;
        if (!next_parsed()) {
          rows_starved = true;
        } else {
          if (jobs_.empty()) break;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (rows_starved) {
        auto held = groups.flush_held();
        if (!held) return stop(std::move(held.error()));
        if (!hand_over(std::move(*held))) return;
        continue;
      }
      changed_.notify_all();  // the reader may add the next batch
      if (job->error) return stop(std::move(*job->error));
      for (auto& [record, raw] : job->built) {
        auto ready = groups.add(std::move(record), std::move(raw), rows_idle_.load());
        if (!ready) return stop(std::move(ready.error()));
        if (*ready && !hand_over(std::move(**ready))) return;
      }
    }
    auto rest = groups.flush_held();
    if (!rest) return stop(std::move(rest.error()));
    if (!hand_over(std::move(*rest))) return;
    {
      std::lock_guard lock(mutex_);
      placing_done_ = true;
    }
    changed_.notify_all();
  }

  // Gives a flushed group to the row writer; the placer runs at most one group ahead of
  // the one being stored. False when the stages stopped.
  bool hand_over(FlushedGroup group) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || groups_.empty(); });
    if (error_) return false;
    groups_.push_back(std::move(group));
    changed_.notify_all();
    return true;
  }

  void rows_loop() {
    for (;;) {
      FlushedGroup group;
      {
        std::unique_lock lock(mutex_);
        rows_idle_ = true;
        changed_.notify_all();  // the placer may hand over what it holds
        changed_.wait(lock, [&] { return error_ || !groups_.empty() || placing_done_; });
        if (error_ || groups_.empty()) return;
        group = std::move(groups_.front());
        groups_.pop_front();
        rows_idle_ = false;
      }
      changed_.notify_all();  // the placer may hand over the next group
      auto stored = store_group_rows(writer_, std::move(group), account_id_, label_);
      if (!stored) return stop(std::move(stored.error()));
      std::lock_guard lock(mutex_);
      stored_ += *stored;
    }
  }

  Writer& writer_;
  const std::string& account_id_;
  MailboxHash mailbox_;
  const std::string& label_;

  std::mutex mutex_;  // guards everything below but threads_
  std::condition_variable changed_;
  std::deque<std::shared_ptr<ParseJob>> jobs_;  // fetched batches in order, until placed
  std::deque<FlushedGroup> groups_;             // flushed, waiting for their rows
  bool closed_ = false;                         // the reader added its last batch
  bool placing_done_ = false;                   // the placer handed over its last group
  std::atomic<bool> rows_idle_ = false;         // the row writer waits for a group
  std::optional<Error> error_;
  uint64_t stored_ = 0;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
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
  auto writer = store.cache().message_batch_writer();
  if (!writer) return fail(std::move(writer.error()));

  // The calling thread reads the wire; parsing and storing follow on the ingest's stages.
  std::optional<InlineIngest> inline_stages;
  std::optional<ThreadedIngest> threaded_stages;
  if (envelopes.size() < kThreadedFetchMinimum)
    inline_stages.emplace(*writer, account_id, mailbox, label);
  else
    threaded_stages.emplace(*writer, account_id, mailbox, label);
  auto add = [&](std::vector<Fetched> fetched) {
    return inline_stages ? inline_stages->add(std::move(fetched)) : threaded_stages->add(std::move(fetched));
  };
  for (;;) {
    auto batch = stream->next();
    // The cause goes into the text itself: a caller that shows only the outermost text
    // (the daemon's answer) must still say why, such as the connection having closed.
    if (!batch)
      return fail_like(batch.error(),
                       fmt::format("Fetching messages of mailbox `{}` failed: {}", label, batch.error().chain_text()));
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
    auto added = add(std::move(fetched));
    if (!added) return fail(std::move(added.error()));
  }
  auto stored = inline_stages ? inline_stages->finish() : threaded_stages->finish();
  if (!stored) return fail(std::move(stored.error()));
  outcome.stored = *stored;
  return outcome;
}

}  // namespace wrenbox_core::sync
