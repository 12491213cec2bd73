#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/notifier.h"

namespace wrenboxd {

// The handlers' side of the queue of user changes: each call stores one pending operation
// in the mail store (or requeues a failed one) and then wakes the replay workers through
// the notifier they wait on. The replay itself happens in those workers, never here.
//
// Thread safety: copies share one notifier and otherwise hold only paths; every call may
// run on any thread at once. Each call opens its own database connection.
class ChangeQueue {
 public:
  using PendingOperation = wrenbox_core::mail_store::PendingOperation;

  ChangeQueue(wrenbox_core::mail_store::MailStore store, std::shared_ptr<wrenbox_core::Notifier> workers)
      : store_(std::move(store)), workers_(std::move(workers)) {}

  // Each stores one operation as the mail store checks and builds it, then wakes the
  // workers with it. A failure stores nothing and wakes nobody.
  wrenbox_core::Result<PendingOperation> enqueue_set_flags(std::string_view account_id, std::string_view mailbox_hash,
                                                           std::string_view envelope_hash, std::optional<bool> seen,
                                                           std::optional<bool> flagged) const;
  wrenbox_core::Result<PendingOperation> enqueue_copy_message(std::string_view account_id,
                                                              std::string_view source_mailbox_hash,
                                                              std::string_view destination_mailbox,
                                                              std::string_view envelope_hash) const;
  wrenbox_core::Result<PendingOperation> enqueue_move_message(std::string_view account_id,
                                                              std::string_view source_mailbox_hash,
                                                              std::string_view destination_mailbox,
                                                              std::string_view envelope_hash) const;
  wrenbox_core::Result<PendingOperation> enqueue_delete_message(std::string_view account_id,
                                                                std::string_view mailbox_hash,
                                                                std::string_view envelope_hash) const;

  // The stored operations, newest first; wakes nobody.
  wrenbox_core::Result<std::vector<PendingOperation>> list(const std::optional<std::string>& account_id,
                                                           bool include_finished, uint32_t limit) const;

  // Puts a failed operation back in the queue, due at once, and wakes the workers.
  wrenbox_core::Result<PendingOperation> retry(std::string_view operation_id) const;

  // Logs "Queued operation ..." (target "mutation") and wakes every waiting worker.
  void wake_workers(const PendingOperation& operation) const;

 private:
  wrenbox_core::Result<PendingOperation> woken(wrenbox_core::Result<PendingOperation> stored) const;

  wrenbox_core::mail_store::MailStore store_;
  std::shared_ptr<wrenbox_core::Notifier> workers_;
};

}  // namespace wrenboxd
