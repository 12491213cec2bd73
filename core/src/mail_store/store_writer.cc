#include "wrenbox_core/mail_store/store_writer.h"

#include <sqlite3.h>

#include "connections.h"
#include "wrenbox_core/log.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

// Log pages after which a write's end copies the log into the database file. A sync
// rewrites the same index and full-text pages batch after batch: copying only every few
// thousand pages copies and syncs each such page once per copy instead of once per few
// batches. Three quarters of the bound in pages of 4 KiB (each with its frame header in
// the log), the rest for the pages written while a copy runs; the log is then emptied once
// no user write waits, and a log the writer starts again from its beginning is cut to the
// bound.
constexpr int kCheckpointFrames = static_cast<int>(StoreWriter::kLogBytesBound * 3 / 4 / (4096 + 24));

int note_log_frames(void* frames, sqlite3*, const char*, int count) {
  *static_cast<int*>(frames) = count;
  return SQLITE_OK;
}

}  // namespace

StoreWriter::StoreWriter(std::filesystem::path database_file) : database_file_(std::move(database_file)) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    stopping_ = true;
  }
  checkpoint_asked_.notify_all();
  if (copier_.joinable()) copier_.join();
}

void StoreWriter::take_turn(std::unique_lock<std::mutex>& lock, Kind kind) {
  switch (kind) {
    case Kind::first:
      ++firsts_waiting_;
      turn_given_back_.wait(lock, [&] { return !held_; });
      --firsts_waiting_;
      break;
    case Kind::user:
      ++users_waiting_;
      turn_given_back_.wait(lock, [&] { return !held_ && firsts_waiting_ == 0; });
      --users_waiting_;
      break;
    case Kind::sync:
      ++syncs_waiting_;
      turn_given_back_.wait(lock, [&] { return !held_ && firsts_waiting_ == 0 && users_waiting_ == 0; });
      --syncs_waiting_;
      break;
  }
  held_ = true;
  holder_ = std::this_thread::get_id();
  depth_ = 1;
  held_for_ = kind;
}

Result<sqlite::Connection> StoreWriter::lend(Kind kind) {
  std::unique_lock lock(mutex_);
  if (held_ && holder_ == std::this_thread::get_id()) {
    ++depth_;
  } else {
    take_turn(lock, kind);
  }
  lock.unlock();
  // From here on the turn is this thread's: the writer is opened and set up outside the
  // mutex, so waiters only wait, and given back by `turn` on every path out.
  auto turn = std::shared_ptr<void>(this, [writer = shared_from_this()](void*) { writer->give_back(); });
  if (!writer_) {
    // Every write of the store goes through this connection: its log writes are gathered
    // and sent at each commit.
    auto opened = open_store_connection(database_file_, "NORMAL", busy_waits_, sqlite::gathered_log_vfs());
    if (!opened) return fail(std::move(opened.error()));
    // Copies of the log into the file are this class's to make (checkpoint()), never a
    // commit's; a sync's batches write into the same indexes, whose pages stay cached.
    // Statement journals (the writes inside a batch's transaction open them) and temporary
    // indexes stay in memory: as files they would be created and removed in the system's
    // temporary folder again and again, on whatever disk that is.
    if (auto set = opened->execute("PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = -32768; "
                                   "PRAGMA temp_store = MEMORY; PRAGMA journal_size_limit = " +
                                   std::to_string(kLogBytesBound));
        !set)
      return fail(std::move(set.error()));
    sqlite3_wal_hook(opened->handle(), note_log_frames, &log_frames_);
    writer_ = std::move(*opened);
    durable_ = false;
  }
  if (auto set = set_synchronous(kind != Kind::sync); !set) return fail(std::move(set.error()));
  return sqlite::Connection::lend(*writer_, std::move(turn));
}

bool StoreWriter::user_waiting() {
  std::lock_guard lock(mutex_);
  return users_waiting_ + firsts_waiting_ > 0;
}

bool StoreWriter::user_writing(std::chrono::steady_clock::duration within) {
  std::lock_guard lock(mutex_);
  return users_waiting_ + firsts_waiting_ > 0 || std::chrono::steady_clock::now() - last_user_write_ < within;
}

// Only outside a transaction: SQLite refuses to change it inside one, and a nested write
// commits with its outer one anyway.
Status StoreWriter::set_synchronous(bool durable) {
  if (durable_ == durable || sqlite3_get_autocommit(writer_->handle()) == 0) return {};
  if (auto set = writer_->execute(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !set)
    return set;
  durable_ = durable;
  return {};
}

Result<StoreWriter::PreparedWrite> StoreWriter::prepare(const std::string& sql) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = statements_.find(sql); found != statements_.end())
      return PreparedWrite(shared_from_this(), &found->second);
  }
  auto turn = lend(Kind::user);
  if (!turn) return fail(std::move(turn.error()));
  auto compiled = turn->prepare(sql);
  if (!compiled) return fail(std::move(compiled.error()));
  std::lock_guard lock(mutex_);
  // Another thread may have compiled the same text meanwhile: its statement is kept, and
  // this one finalised here, still under the turn.
  auto entry = statements_.try_emplace(sql, std::move(*compiled)).first;
  return PreparedWrite(shared_from_this(), &entry->second);
}

Result<int64_t> StoreWriter::PreparedWrite::run_first(const std::function<void(sqlite::Statement&)>& bind) const {
  auto turn = writer_->lend(Kind::first);
  if (!turn) return fail(std::move(turn.error()));
  statement_->reset();
  bind(*statement_);
  auto done = statement_->run();
  const int64_t changed = turn->changes();
  statement_->reset();  // a statement left mid-way would keep its read of the file open
  if (!done) return fail(std::move(done.error()));
  return changed;
}

size_t StoreWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return firsts_waiting_ + users_waiting_ + syncs_waiting_;
}

void StoreWriter::give_back() {
  std::unique_lock lock(mutex_);
  if (--depth_ > 0) return;
  if (writer_ && sqlite3_get_autocommit(writer_->handle()) == 0) {
    logging::error(kLog, "A write gave back the store's writer inside a transaction; rolling it back");
    (void)writer_->execute("ROLLBACK");
  }
  const bool copy_log = log_frames_ >= kCheckpointFrames;
  if (held_for_ != Kind::sync) last_user_write_ = std::chrono::steady_clock::now();
  held_ = false;
  holder_ = {};
  turn_given_back_.notify_all();
  lock.unlock();
  if (copy_log) request_checkpoint();
}

void StoreWriter::request_checkpoint() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    if (stopping_) return;
    checkpoint_wanted_ = true;
    if (!copier_.joinable()) copier_ = std::thread([this] { copy_log_when_asked(); });
  }
  checkpoint_asked_.notify_one();
}

// Requests made while a copy runs make one more copy after it.
void StoreWriter::copy_log_when_asked() {
  std::unique_lock lock(checkpoint_mutex_);
  while (true) {
    checkpoint_asked_.wait(lock, [&] { return stopping_ || checkpoint_wanted_; });
    if (stopping_) return;
    checkpoint_wanted_ = false;
    lock.unlock();
    checkpoint();
    lock.lock();
  }
}

// First a passive copy, beside the writes, of what no reader still needs; then, with the
// writer's turn taken as a sync write takes it (so once no user write waits, and no page is
// added meanwhile), the rest, and the log emptied when no reader still reads from it. The
// copier never waits for a lock: a reader in the way leaves the log as it is, to be cut
// when the writer starts it again.
void StoreWriter::checkpoint() {
  if (!checkpointer_) {
    auto opened = open_store_connection(database_file_, "NORMAL", busy_waits_);
    if (!opened) {
      logging::warn(kLog, "Opening a connection to copy the log failed: {}", opened.error().chain_text());
      return;
    }
    if (auto set = opened->set_busy_timeout(0); !set) {
      logging::warn(kLog, "Setting up the connection that copies the log failed: {}", set.error().chain_text());
      return;
    }
    checkpointer_ = std::move(*opened);
  }
  if (sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK) {
    logging::debug(kLog, "Copying the log into the database file failed: {}", checkpointer_->last_error().message());
    return;
  }
  std::unique_lock lock(mutex_);
  take_turn(lock, Kind::sync);
  lock.unlock();
  const int done =
      sqlite3_wal_checkpoint_v2(checkpointer_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  lock.lock();
  if (done == SQLITE_OK) log_frames_ = 0;
  held_ = false;
  holder_ = {};
  depth_ = 0;
  turn_given_back_.notify_all();
}

ReaderPool::ReaderPool(std::filesystem::path database_file) : database_file_(std::move(database_file)) {}

Result<sqlite::Connection> ReaderPool::lend() {
  std::optional<sqlite::Connection> taken;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!taken) {
    auto opened = open_store_connection(database_file_, "NORMAL");
    if (!opened) return fail(std::move(opened.error()));
    taken = std::move(*opened);
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  auto owned = std::make_shared<sqlite::Connection>(std::move(*taken));
  const sqlite::Connection& owner = *owned;
  return sqlite::Connection::lend(owner, std::shared_ptr<void>(owned.get(), [pool = shared_from_this(), owned](void*) {
    pool->give_back(std::move(*owned));
  }));
}

void ReaderPool::give_back(sqlite::Connection connection) {
  if (sqlite3_get_autocommit(connection.handle()) == 0) (void)connection.execute("ROLLBACK");
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

uint64_t ReaderPool::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace wrenbox_core::mail_store
