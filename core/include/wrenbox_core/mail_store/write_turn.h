#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace wrenbox_core::mail_store {

// Turn-taking among the writers of one store inside the process. SQLite lets one
// connection write at a time, and a writer that finds the file locked sleeps and tries
// again; a sync that begins its next batch of messages the moment it committed the last
// wins nearly every such race, so a queued change or an outbox row could wait behind many
// batches. Here the user's writes go first: a batch begins only when no user write is
// open or waiting, and a user write that finds a batch open waits for that batch's end
// alone. User writes do not wait for one another here (SQLite orders them, and one may
// open inside another); batches go one at a time.
//
// What is held is given back when the last copy of the returned handle goes.
//
// Thread safety: every member may be called from any thread; mutex_ guards the counts.
class WriteTurn : public std::enable_shared_from_this<WriteTurn> {
 public:
  // For as long as a user write's connection is open (MailStore::connect_durable).
  std::shared_ptr<void> user_write();
  // From a batch's BEGIN to its commit or rollback.
  std::shared_ptr<void> batch();

 private:
  void end_user_write();
  void end_batch();

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t user_writes_ = 0;  // open or waiting for the open batch
  bool batch_open_ = false;
};

}  // namespace wrenbox_core::mail_store
