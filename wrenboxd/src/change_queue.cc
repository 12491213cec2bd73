/*
 * Stores user changes through the mail store and notifies the replay workers of each one stored.
 * The methods that add or requeue an operation pass the store's result through one helper, which
 * wakes the workers on success and returns the result unchanged. The store call has returned
 * before the notification goes out, so a worker woken by it looks after the operation was stored.
 */
#include "change_queue.h"

#include "wrenbox_core/log.h"

namespace wrenboxd {

using wrenbox_core::Result;
namespace mail = wrenbox_core::mail_store;

// Takes the result by value and hands the same one back; an error passes through with no log line
// and no wake-up.
Result<mail::PendingOperation> ChangeQueue::woken(Result<mail::PendingOperation> stored) const {
  if (stored) wake_workers(*stored);
  return stored;
}

// An empty `seen` or `flagged` is passed on as such and stays distinct from false.
Result<mail::PendingOperation> ChangeQueue::enqueue_set_flags(std::string_view account_id,
                                                              std::string_view mailbox_hash,
                                                              std::string_view envelope_hash, std::optional<bool> seen,
                                                              std::optional<bool> flagged) const {
  return woken(store_.enqueue_set_flags_operation(account_id, mailbox_hash, envelope_hash, seen, flagged));
}

// All four arguments have the same type, so the compiler won't catch a swapped order. The source
// mailbox is given by its hash, while the destination has no such mark in its name.
Result<mail::PendingOperation> ChangeQueue::enqueue_copy_message(std::string_view account_id,
                                                                 std::string_view source_mailbox_hash,
                                                                 std::string_view destination_mailbox,
                                                                 std::string_view envelope_hash) const {
  return woken(store_.enqueue_copy_operation(account_id, source_mailbox_hash, destination_mailbox, envelope_hash));
}

Result<mail::PendingOperation> ChangeQueue::enqueue_move_message(std::string_view account_id,
                                                                 std::string_view source_mailbox_hash,
                                                                 std::string_view destination_mailbox,
                                                                 std::string_view envelope_hash) const {
  return woken(store_.enqueue_move_operation(account_id, source_mailbox_hash, destination_mailbox, envelope_hash));
}

Result<mail::PendingOperation> ChangeQueue::enqueue_delete_message(std::string_view account_id,
                                                                   std::string_view mailbox_hash,
                                                                   std::string_view envelope_hash) const {
  return woken(store_.enqueue_delete_operation(account_id, mailbox_hash, envelope_hash));
}

// Skips woken(), since reading adds no work for the workers.
Result<std::vector<mail::PendingOperation>> ChangeQueue::list(const std::optional<std::string>& account_id,
                                                              bool include_finished, uint32_t limit) const {
  return store_.list_pending_operations(account_id, include_finished, limit);
}

// A requeued operation needs a worker just as a new one does, so it takes the same path and is
// logged as queued too.
Result<mail::PendingOperation> ChangeQueue::retry(std::string_view operation_id) const {
  return woken(store_.retry_pending_operation(operation_id));
}

void ChangeQueue::wake_workers(const mail::PendingOperation& operation) const {
  wrenbox_core::logging::info("mutation", "Queued operation id={} kind={} account={} mailbox={} envelope={}",
                              operation.id, mail::as_str(operation.kind), operation.account_id,
                              operation.source_mailbox_hash, operation.envelope_hash);
  // Const covers only the pointer, so a const method may still notify. The pointer is used
  // unchecked and must not be null.
  workers_->notify_waiters();
}

}  // namespace wrenboxd
