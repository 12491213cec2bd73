#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// The one writer of a store inside the process: one connection, kept open for the life
// of the store, on which every write is made, one at a time, in the order of a queue
// that puts the user's writes first. SQLite lets one connection write at a time; with a
// connection per writer, the losers of each race sleep in SQLite's busy loop (1, 2, 5 ...
// 100 ms) and a sync that begins its next batch the moment it committed the last wins
// nearly every race. Here nobody polls: a write waits on a condition variable for the
// turn and is woken when the write before it ends.
//
// Order: a user write (a queued change, the outbox) goes before every sync write that
// waits, and waits at most for the write under way; sync writes go when no user write
// waits. A write that must not wait its place (the outbox's "sent" mark, made once the
// server has taken the message: until it commits, a stop sends the message again) goes
// before every write that waits, user writes too. A thread that holds the turn and
// writes again (one store operation calling another) is lent the same connection at
// once; its transactions become savepoints of the open one.
//
// The log is copied into the database file (checkpoint) only here, on a connection and a
// thread of its own, once a write has given the turn back with the log past a few thousand
// pages, and never waiting for a lock: the copy goes beside the writes after it, the sync's
// next ones too; then, once no user write waits, the copier takes the turn for a moment to
// copy the rest and empty the log. A log the writer starts again from its beginning is cut
// to kLogBytesBound. So the log stays near that bound whatever the mix of writes, unless a
// read holds an old snapshot all along (the copy cannot pass it). No other connection of
// the store copies or deletes the log. Reads stay on connections of
// their own (MailStore::connect) and go beside the writer, as WAL lets them.
//
// Thread safety: every member may be called from any thread; mutex_ guards the turn. The
// writer connection is used only by the thread that holds the turn.
class StoreWriter : public std::enable_shared_from_this<StoreWriter> {
 public:
  enum class Kind {
    first,  // synchronous FULL, ahead of every write that waits, user writes too
    user,   // synchronous FULL: survives a power cut; before every sync write
    sync,   // synchronous NORMAL: what a sync can fetch again
  };

  class PreparedWrite;

  // The size the log is held near.
  static constexpr int64_t kLogBytesBound = 32 * 1024 * 1024;

  explicit StoreWriter(std::filesystem::path database_file);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Waits for the turn and lends the writer connection for as long as the returned
  // handle lives. A transaction left open when the turn is given back is rolled back.
  Result<sqlite::Connection> lend(Kind kind);
  // Whether a user write (of either kind that goes before a sync's) waits for the turn.
  bool user_waiting();
  // Whether a user write waits, or ended less than `within` ago: a user who has just
  // written (a star, a move) often writes again in the next moments.
  bool user_writing(std::chrono::steady_clock::duration within);

  // Compiles a write's statement on the writer connection and keeps it there for the
  // life of the store, so that a write that must be quick when its moment comes (the
  // "sent" mark after the server's acceptance) is left with its binding, its step and
  // its commit. Takes a user write's turn only the first time a statement is seen (and
  // to open the writer); later calls for the same text wait for nobody.
  Result<PreparedWrite> prepare(const std::string& sql);

  // Threads waiting for the turn now, for tests that must know a write is in line.
  size_t waiting() const;

  // Counts the waits of the writer (and of its log copier) for a lock held elsewhere.
  const std::shared_ptr<sqlite::BusyWaits>& busy_waits() const { return busy_waits_; }

 private:
  // Waits for the turn in the place of `kind` and takes it; `lock` holds mutex_.
  void take_turn(std::unique_lock<std::mutex>& lock, Kind kind);
  void give_back();
  // Asks the log copier for a copy, starting it the first time.
  void request_checkpoint();
  void copy_log_when_asked();
  void checkpoint();
  Status set_synchronous(bool durable);

  const std::filesystem::path database_file_;
  const std::shared_ptr<sqlite::BusyWaits> busy_waits_ = std::make_shared<sqlite::BusyWaits>();

  mutable std::mutex mutex_;  // guards the turn (the members down to held_for_) and statements_' entries
  std::condition_variable turn_given_back_;
  size_t firsts_waiting_ = 0;
  size_t users_waiting_ = 0;
  size_t syncs_waiting_ = 0;
  bool held_ = false;
  std::thread::id holder_;
  size_t depth_ = 0;  // nested lends to the holder
  Kind held_for_ = Kind::sync;
  std::chrono::steady_clock::time_point last_user_write_;  // when a user write last gave the turn back

  // Used only by the holder of the turn.
  std::optional<sqlite::Connection> writer_;
  std::optional<bool> durable_;  // whether the writer's synchronous setting is FULL
  int log_frames_ = 0;           // in the log after the writer's last commit
  // Prepared writes by their text: the map under mutex_, each statement used only by the
  // holder of the turn. Declared after writer_, so finalised before it closes; entries
  // are never removed, so a PreparedWrite may point at its statement for the writer's life.
  std::map<std::string, sqlite::Statement, std::less<>> statements_;

  std::mutex checkpoint_mutex_;  // guards the members down to copier_
  std::condition_variable checkpoint_asked_;
  bool checkpoint_wanted_ = false;
  bool stopping_ = false;
  std::thread copier_;
  std::optional<sqlite::Connection> checkpointer_;  // used only on copier_
};

// A statement kept on the writer connection (StoreWriter::prepare), run as a write of its
// own ahead of every write that waits. Copies share the statement; each run binds it
// afresh inside its turn, so runs from several threads never see each other's values.
//
// Thread safety: run_first may be called from any thread; the statement is touched only
// under the writer's turn.
class StoreWriter::PreparedWrite {
 public:
  // Waits only for the write under way, binds the statement with `bind`, steps it to its
  // end in autocommit (one durable commit, synchronous FULL) and returns the rows changed.
  Result<int64_t> run_first(const std::function<void(sqlite::Statement&)>& bind) const;

 private:
  friend class StoreWriter;
  PreparedWrite(std::shared_ptr<StoreWriter> writer, sqlite::Statement* statement)
      : writer_(std::move(writer)), statement_(statement) {}

  std::shared_ptr<StoreWriter> writer_;
  sqlite::Statement* statement_;  // in writer_->statements_, which never drops it
};

// The store's read connections, kept open between reads: a read takes an idle one (or
// opens one when none is idle) and gives it back when done. Opening a connection costs
// more than many small reads (the file, the schema, the settings), and while one stays
// open the log is neither copied into the file nor deleted each time the last
// connection of the process closes.
//
// Thread safety: every member may be called from any thread; mutex_ guards idle_. A
// connection lent out is used by the borrowing thread alone.
class ReaderPool : public std::enable_shared_from_this<ReaderPool> {
 public:
  // Idle connections kept; more are closed when given back.
  static constexpr size_t kMaxIdle = 8;

  explicit ReaderPool(std::filesystem::path database_file);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A connection for as long as the returned handle lives. A transaction still open when
  // it is given back is rolled back.
  Result<sqlite::Connection> lend();
  // Connections opened since the pool was made, for tests of what a pass opens.
  uint64_t opened() const;

 private:
  void give_back(sqlite::Connection connection);

  const std::filesystem::path database_file_;
  mutable std::mutex mutex_;  // guards idle_ and opened_
  std::vector<sqlite::Connection> idle_;
  uint64_t opened_ = 0;
};

}  // namespace wrenbox_core::mail_store
