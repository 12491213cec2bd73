#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/change_address.h"
#include "wrenbox_core/mail_store/durable_connection.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/store_connections.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// The queue of changes waiting for the server: enqueue (new_changes.cc), reading and
// listing (pending_operations.cc), the per-account claim in queue order (claim_rule.cc),
// attempt outcomes, manual retry, recovery after a stop, clean-up and copy marks
// (change_outcomes.cc), and what each change is addressed under (change_address.cc).
// A change holds what only the user's word created and no server can give back, so every
// write of the queue is made on a durable connection (StoreConnections::connect_durable),
// its commit surviving a power cut; reads take a read connection of their own. Cache
// writes that also fail or re-address queued changes belong to MessageCache, which makes
// them durable for that reason.
//
// Thread safety: a copy of the store's connections (StoreConnections); every member may
// be called from any number of threads at once.
class ChangeQueue {
 public:
  explicit ChangeQueue(StoreConnections connections) : connections_(std::move(connections)) {}

  Result<PendingOperation> enqueue_set_flags_operation(std::string_view account_id, std::string_view mailbox_hash,
                                                       std::string_view envelope_hash, std::optional<bool> seen,
                                                       std::optional<bool> flagged) const;
  Result<PendingOperation> enqueue_copy_operation(std::string_view account_id, std::string_view source_mailbox_hash,
                                                  std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_move_operation(std::string_view account_id, std::string_view source_mailbox_hash,
                                                  std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_copy_or_move_operation(std::string_view account_id,
                                                          std::string_view source_mailbox_hash,
                                                          std::string_view destination, std::string_view envelope_hash,
                                                          PendingOperationKind kind) const;
  Result<PendingOperation> enqueue_delete_operation(std::string_view account_id, std::string_view mailbox_hash,
                                                    std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_pending_operation(const NewPendingOperation& operation) const;
  static Result<PendingOperation> enqueue_pending_operation_with_conn(DurableConnection& connection,
                                                                      const NewPendingOperation& operation);
  Result<std::vector<PendingOperation>> list_pending_operations(const std::optional<std::string>& account_id,
                                                                bool include_finished, uint32_t limit) const;
  // The account's queued and running changes that the lists show done, in queue order:
  // all but the copies and moves into a mailbox the server's last listing lacked, whose
  // messages stay listed where they are until the server made them.
  static Result<std::vector<PendingOperation>> active_pending_operations_with_conn(sqlite::Connection& connection,
                                                                                   std::string_view account_id);
  // The same, kept by the store between reads while what the reads make of the queue does
  // not change: for the reads that lay the changes over every page they list (attempts,
  // times and errors may be older than the rows'). Read in the caller's open read
  // transaction, so the changes are those of its snapshot.
  Result<ActiveOperations> active_operations(sqlite::Connection& connection, std::string_view account_id) const;
  static Result<PendingOperation> pending_operation_with_conn(sqlite::Connection& connection, std::string_view id);
  // Puts back the changes left running by a stop (returns how many) and cuts a stored next
  // try that lies further ahead than the longest back-off of its wait (change_clock_now).
  Result<uint32_t> recover_interrupted_pending_operations() const;
  Result<std::optional<PendingOperation>> claim_next_pending_operation() const;
  // Whether claim_next_pending_operation would claim an operation now, read on the
  // caller's connection: a worker asks before it takes the writer's turn, so an idle
  // queue writes nothing.
  static Result<bool> pending_operation_due_with_conn(sqlite::Connection& connection);
  // The same look kept compiled on a read connection of its own for every look after: a
  // worker looks each time a change is queued, and compiling the query costs more than
  // running it. Thread safety: one thread at a time.
  class DueLook {
   public:
    static Result<DueLook> on(sqlite::Connection connection);
    Result<bool> due();

   private:
    DueLook(sqlite::Connection connection, sqlite::Statement query)
        : connection_(std::move(connection)), query_(std::move(query)) {}
    sqlite::Connection connection_;  // declared first: closed after the statement
    sqlite::Statement query_;
  };
  // The one query both of them run to find the change that may run next (?1: now, in
  // Unix seconds), where a test can read its plan.
  static std::string_view next_claimable_query();
  // The query claim_batch runs to find the changes that go beside the running one (?1:
  // now, ?2 ..?10: the running change's account, kind, mailbox, destination, flags and id,
  // and the limit), read from the same statement of the rule, where a test can read its plan.
  static std::string_view batch_candidates_query();
  // Claims, beside the running change, up to limit other due changes of the same account,
  // kind and mailbox, with the same flag values or destination, that the claim order lets
  // run now, so that they go to the server together. Empty beside a copy, move or delete
  // that an earlier try may have carried out: it is checked alone first.
  Result<std::vector<PendingOperation>> claim_batch(const PendingOperation& running, uint32_t limit) const;
  // The outcomes of a try, for running operations. One the store ended while its try ran
  // (a mailbox it leads into or out of dropped as gone from the server, which fails its
  // running changes in the same write) keeps that end, and each gives it back as recorded.
  Result<PendingOperation> mark_pending_operation_succeeded(std::string_view id) const;
  // The same for several running operations of one account, in one transaction.
  Result<std::vector<PendingOperation>> mark_pending_operations_succeeded(const std::vector<std::string>& ids) const;
  // With final_failure no retry can mend the failure: the operation fails now, whatever
  // attempts it has left, and says so (PendingOperation::final_failure). `asked`: whether
  // the try had asked the server (then the change may have been carried out).
  Result<PendingOperation> mark_pending_operation_attempt_failed(std::string_view id, std::string_view error,
                                                                 bool final_failure = false,
                                                                 Asked asked = Asked::no) const;
  // Running operations of one account that no retry can mend, for one reason (their folder
  // is gone from the server): all failed now, with that error, in one transaction.
  Result<std::vector<PendingOperation>> mark_pending_operations_failed(const std::vector<std::string>& ids,
                                                                       std::string_view error) const;
  // Running operations that met the server out of reach together: queued again without
  // counting the attempt, after the next capped wait (pending_unreachable_delay_seconds),
  // in one transaction and with one next attempt. `asked` as for a failed attempt: the
  // connection may have gone after the server was asked.
  Result<std::vector<PendingOperation>> mark_pending_operations_unreachable(const std::vector<std::string>& ids,
                                                                            std::string_view error,
                                                                            Asked asked = Asked::no) const;
  // Makes the account's changes that wait for an unreachable server due now (the server
  // answered a sync), their count of waits begun anew; returns how many.
  Result<uint32_t> wake_unreachable_pending_operations(std::string_view account_id) const;
  static Result<int64_t> wake_unreachable_with_conn(DurableConnection& connection, std::string_view account_id,
                                                    int64_t now);
  Result<PendingOperation> retry_pending_operation(std::string_view id) const;
  Result<uint32_t> cleanup_finished_pending_operations(int64_t cutoff) const;
  // What identifies the result of the running copy or move of each message, (envelope
  // hash, mark) each (the mark an opaque text of the sync engine), stored with those
  // operations in one transaction before the server is asked, so that after a stop each can
  // tell whether the server made it. A message with no running copy or move: nothing is
  // stored for it.
  Status record_copy_marks(std::string_view account_id, std::string_view source_mailbox_hash,
                           const std::vector<std::pair<std::string, std::string>>& marks) const;
  // The mark stored with the operation; nothing when none was (the server was not asked).
  Result<std::optional<std::string>> pending_operation_copy_mark(std::string_view id) const;
  static Result<PendingOperation> row_to_pending_operation(const sqlite::Statement& row);
  static std::string_view pending_operation_columns();
  // How many columns pending_operation_columns() names.
  static constexpr int kPendingOperationColumns = 25;

  // What a change of the message is checked against now: the address of the running
  // change (else what the store records for the message, for a caller outside the queue)
  // and what the store records under the message's name now.
  struct AddressToCheck {
    ChangeAddress addressed;
    std::optional<ChangeAddress> cached_now;  // nothing when the message is not cached
  };
  Result<AddressToCheck> address_to_check(std::string_view account_id, std::string_view mailbox_hash,
                                          std::string_view envelope_hash) const;

 private:
  StoreConnections connections_;
};

}  // namespace wrenbox_core::mail_store
