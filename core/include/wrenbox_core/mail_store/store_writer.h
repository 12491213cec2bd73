#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
// waits. A thread that holds the turn and writes again (one store operation calling
// another) is lent the same connection at once; its transactions become savepoints of
// the open one.
//
// The log is copied into the database file (checkpoint) only here, on a connection of
// its own, after a sync write has given the turn back, and never waiting for anyone; no
// other connection of the store copies or deletes the log. Reads stay on connections of
// their own (MailStore::connect) and go beside the writer, as WAL lets them.
//
// Thread safety: every member may be called from any thread; mutex_ guards the turn. The
// writer connection is used only by the thread that holds the turn.
class StoreWriter : public std::enable_shared_from_this<StoreWriter> {
 public:
  enum class Kind {
    user,  // synchronous FULL: survives a power cut; first in line
    sync,  // synchronous NORMAL: what a sync can fetch again
  };

  explicit StoreWriter(std::filesystem::path database_file);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Waits for the turn and lends the writer connection for as long as the returned
  // handle lives. A transaction left open when the turn is given back is rolled back.
  Result<sqlite::Connection> lend(Kind kind);
  // Whether a user write waits for the turn.
  bool user_waiting();

  // Counts the waits of the writer (and of its log copier) for a lock held elsewhere.
  const std::shared_ptr<sqlite::BusyWaits>& busy_waits() const { return busy_waits_; }

 private:
  void give_back();
  void checkpoint();
  Status set_synchronous(Kind kind);

  const std::filesystem::path database_file_;
  const std::shared_ptr<sqlite::BusyWaits> busy_waits_ = std::make_shared<sqlite::BusyWaits>();

  std::mutex mutex_;  // guards the turn: the members down to depth_
  std::condition_variable turn_given_back_;
  size_t users_waiting_ = 0;
  bool held_ = false;
  std::thread::id holder_;
  size_t depth_ = 0;  // nested lends to the holder
  Kind held_for_ = Kind::sync;

  // Used only by the holder of the turn.
  std::optional<sqlite::Connection> writer_;
  std::optional<Kind> synchronous_;  // what the writer's synchronous setting is for
  int log_frames_ = 0;               // in the log after the writer's last commit

  std::mutex checkpoint_mutex_;  // one copy at a time; guards checkpointer_
  std::optional<sqlite::Connection> checkpointer_;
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
