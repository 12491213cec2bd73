/*
 * Lets user writes overlap but keeps them apart from batches, which run one at a time. Each turn
 * lasts until its returned token's last copy goes.
 */
#include "wrenbox_core/mail_store/write_turn.h"

namespace wrenbox_core::mail_store {

std::shared_ptr<void> WriteTurn::user_write() {
  std::unique_lock lock(mutex_);
  // Counted before waiting, so the batch writer gives way from its next batch on.
  ++user_writes_;
  changed_.wait(lock, [&] { return !batch_open_; });
  // The token deletes nothing; its deleter ends the turn and keeps this object alive until then.
  return std::shared_ptr<void>(this, [turn = shared_from_this()](void*) { turn->end_user_write(); });
}

std::shared_ptr<void> WriteTurn::batch() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return user_writes_ == 0 && !batch_open_; });
  batch_open_ = true;
  return std::shared_ptr<void>(this, [turn = shared_from_this()](void*) { turn->end_batch(); });
}

void WriteTurn::end_user_write() {
  std::lock_guard lock(mutex_);
  // Only batches wait on this count, and they need it at zero.
  if (--user_writes_ == 0) changed_.notify_all();
}

void WriteTurn::end_batch() {
  std::lock_guard lock(mutex_);
  batch_open_ = false;
  changed_.notify_all();
}

}  // namespace wrenbox_core::mail_store
