// Recording what became of the queue's changes: an attempt's outcome (done, failed, met a
// server out of reach, with whether the try had asked the server), the marks a copy or move
// keeps before it asks, manual retry, recovery after a stop, and clean-up of finished changes.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pending_operation_rows.h"
#include "queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/change_address.h"
#include "wrenbox_core/mail_store/change_queue.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

// Only a running change's try has an outcome to record, but the store may have ended the
// change while the try ran: a mailbox dropped as gone from the server fails its running
// changes in that same write (DroppedChanges). That end stands: the try's outcome, come
// back after it, is not written over it (no second end, and no failed change queued again
// or set to wait for the server), and the change is given back as recorded. Callers look
// in their write transaction, so that no drop comes between the look and the outcome's
// write. A change that is not running and has not ended either has no try: an error.
Result<PendingOperation> kept_end(PendingOperation recorded) {
  if (recorded.is_active()) return fail(not_running(recorded.id));
  logging::info(kLog, "Operation ended while its try ran; its end is kept id={} status={} error={}", recorded.id,
                recorded.status, recorded.last_error.value_or(""));
  return recorded;
}

// Records one outcome for several running operations of one account in one transaction:
// `update` changes the one whose id is ?1, with now for ?2 and `values` for ?3 ..; one
// the store ended meanwhile keeps its end (kept_end). `then` (connection, account
// id, now) runs in the same transaction once all are marked. Gives every operation as
// recorded.
template <typename Then, typename... Values>
Result<std::vector<PendingOperation>> mark_running_together(const StoreConnections& connections,
                                                            const std::vector<std::string>& ids,
                                                            std::string_view update, const Then& then,
                                                            const Values&... values) {
  auto connection = connections.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = change_clock_now();
  std::vector<PendingOperation> marked;
  for (const auto& id : ids) {
    auto changed = connection->run(update, id, now, values...);
    if (!changed) return fail(std::move(changed.error()));
    auto operation = ChangeQueue::pending_operation_with_conn(*connection, id);
    if (!operation) return fail(*changed == 0 ? not_running(id) : std::move(operation.error()));
    if (*changed == 0) {
      operation = kept_end(std::move(*operation));
      if (!operation) return fail(std::move(operation.error()));
    }
    marked.push_back(std::move(*operation));
  }
  if (!marked.empty()) {
    if (auto after = then(*connection, marked.front().account_id, now); !after) return fail(std::move(after.error()));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return marked;
}

}  // namespace

Result<uint32_t> ChangeQueue::recover_interrupted_pending_operations() const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = change_clock_now();
  auto changed = connection->run(
      "UPDATE pending_operations SET status = 'queued', updated_at = ?1, next_attempt_at = ?1, "
      "last_error = COALESCE(last_error, ?2), outcome_unknown = 1 WHERE status = 'running'",
      now, kRecoveryNote);
  if (!changed) return fail(std::move(changed.error()));
  // The times were written on the last run's clock, which may have been ahead of this
  // one's (the wall clock stepped back meanwhile): a next try further ahead than the
  // longest back-off of its kind of wait is cut to it, so that no change waits a day.
  auto cut = connection->run(
      "UPDATE pending_operations SET next_attempt_at = ?1 + CASE WHEN unreachable_waits > 0 THEN ?2 ELSE ?3 END "
      "WHERE status = 'queued' AND next_attempt_at > ?1 + CASE WHEN unreachable_waits > 0 THEN ?2 ELSE ?3 END",
      now, kPendingUnreachableMaxDelaySeconds, kPendingRetryMaxDelaySeconds);
  if (!cut) return fail(std::move(cut.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return static_cast<uint32_t>(*changed);
}

Result<PendingOperation> ChangeQueue::mark_pending_operation_succeeded(std::string_view id) const {
  auto marked = mark_pending_operations_succeeded({std::string(id)});
  if (!marked) return fail(std::move(marked.error()));
  return std::move(marked->front());
}

Result<std::vector<PendingOperation>> ChangeQueue::mark_pending_operations_succeeded(
    const std::vector<std::string>& ids) const {
  // The server answers again: changes of the account that wait for it need not wait on.
  return mark_running_together(
      connections_, ids,
      "UPDATE pending_operations SET status = 'succeeded', last_error = NULL, updated_at = ?2, completed_at = ?2, "
      "unreachable_waits = 0 WHERE id = ?1 AND status = 'running'",
      [](DurableConnection& connection, std::string_view account_id, int64_t now) {
        return wake_unreachable_with_conn(connection, account_id, now);
      });
}

Result<std::vector<PendingOperation>> ChangeQueue::mark_pending_operations_failed(const std::vector<std::string>& ids,
                                                                                 std::string_view error) const {
  return mark_running_together(
      connections_, ids,
      "UPDATE pending_operations SET status = 'failed', last_error = ?3, updated_at = ?2, completed_at = ?2, "
      "unreachable_waits = 0, final_failure = 1 WHERE id = ?1 AND status = 'running'",
      [](DurableConnection& connection, std::string_view account_id, int64_t) {
        return fail_changes_behind_failed_transfers(connection, account_id);
      },
      truncate_pending_error(error));
}

Result<std::vector<PendingOperation>> ChangeQueue::mark_pending_operations_unreachable(
    const std::vector<std::string>& ids, std::string_view error, Asked asked) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // One moment for them all: changes that met the outage together become due together, so
  // they go to the server together once it is back, not split at a second's boundary.
  const int64_t now = change_clock_now();
  const std::string stored_error = truncate_pending_error(error);
  // The claim counted an attempt; a server out of reach did not judge the change, so the
  // attempt is given back. The error is only the text the user reads: whether the server
  // was asked before the connection went is what the try said (`asked`).
  std::vector<PendingOperation> marked;
  for (const auto& id : ids) {
    auto operation = pending_operation_with_conn(*connection, id);
    if (!operation) return fail(std::move(operation.error()));
    if (operation->status != kPendingRunning) {
      auto kept = kept_end(std::move(*operation));
      if (!kept) return fail(std::move(kept.error()));
      marked.push_back(std::move(*kept));
      continue;
    }
    const uint32_t waits = operation->unreachable_waits + 1;
    auto changed = connection->run(
        "UPDATE pending_operations SET status = 'queued', attempts = MAX(attempts - 1, 0), last_error = ?2, "
        "updated_at = ?3, next_attempt_at = ?4, completed_at = NULL, unreachable_waits = ?5, "
        "outcome_unknown = MAX(outcome_unknown, ?6) WHERE id = ?1",
        id, stored_error, now, now + pending_unreachable_delay_seconds(waits), int64_t{waits}, asked == Asked::yes);
    if (!changed) return fail(std::move(changed.error()));
    auto updated = pending_operation_with_conn(*connection, id);
    if (!updated) return fail(std::move(updated.error()));
    marked.push_back(std::move(*updated));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return marked;
}

// The server answered: a wait for it that began before is over, and so is its count. A
// change that waited for the server out of reach and now waits for a folder the answer's
// listing hid counts its waits from that listing (1, 2, 4, 8 s ...), so that its tries
// come while the folder's absence is judged, not minutes after from a count doubled while
// the server was away.
Result<int64_t> ChangeQueue::wake_unreachable_with_conn(DurableConnection& connection, std::string_view account_id,
                                                        int64_t now) {
  return connection.run(
      "UPDATE pending_operations SET next_attempt_at = MIN(next_attempt_at, ?2), unreachable_waits = 0 "
      "WHERE account_id = ?1 AND status = 'queued' AND unreachable_waits > 0",
      account_id, now);
}

Result<uint32_t> ChangeQueue::wake_unreachable_pending_operations(std::string_view account_id) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto woken = wake_unreachable_with_conn(*connection, account_id, change_clock_now());
  if (!woken) return fail(std::move(woken.error()));
  return static_cast<uint32_t>(*woken);
}

Result<PendingOperation> ChangeQueue::mark_pending_operation_attempt_failed(std::string_view id, std::string_view error,
                                                                            bool final_failure, Asked asked) const {
  auto durable = connections_.connect_durable();
  if (!durable) return fail(std::move(durable.error()));
  DurableConnection& connection = *durable;
  auto transaction = sqlite::Transaction::begin(connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto running = pending_operation_with_conn(connection, id);
  if (!running) return fail(std::move(running.error()));
  if (running->status != kPendingRunning) return kept_end(std::move(*running));
  const PendingOperation& operation = *running;
  const int64_t now = change_clock_now();
  const std::string stored_error = truncate_pending_error(error);
  // A try that asked the server leaves the change possibly made (outcome_unknown); one that
  // failed before it asked (a message not found while preparing, a store that refused the
  // marks) leaves it as earlier tries did, so that such a try never makes the next one a
  // check for being done.
  const bool may_be_made = asked == Asked::yes;
  Result<int64_t> changed =
      operation.attempts < operation.max_attempts && !final_failure
          ? connection.run(
                "UPDATE pending_operations SET status = 'queued', last_error = ?2, updated_at = ?3, "
                "next_attempt_at = ?4, completed_at = NULL, unreachable_waits = 0, "
                "outcome_unknown = MAX(outcome_unknown, ?5) WHERE id = ?1",
                id, stored_error, now, now + pending_retry_delay_seconds(operation.attempts), may_be_made)
          : connection.run(
                "UPDATE pending_operations SET status = 'failed', last_error = ?2, updated_at = ?3, "
                "completed_at = ?3, unreachable_waits = 0, final_failure = ?4, "
                "outcome_unknown = MAX(outcome_unknown, ?5) WHERE id = ?1",
                id, stored_error, now, int64_t{final_failure}, may_be_made);
  if (!changed) return fail(std::move(changed.error()));
  if (auto behind = fail_changes_behind_failed_transfers(connection, operation.account_id); !behind)
    return fail(std::move(behind.error()));
  auto recorded = pending_operation_with_conn(connection, id);
  if (!recorded) return recorded;
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return recorded;
}

Result<PendingOperation> ChangeQueue::retry_pending_operation(std::string_view id) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto operation = pending_operation_with_conn(*connection, id);
  if (!operation) return fail(std::move(operation.error()));
  if (operation->status != kPendingFailed) {
    return fail(Error(fmt::format("Only failed operations can be retried; `{}` is {}", id, operation->status),
                      Error::Kind::kWrongState));
  }
  // Queued again under a numbering or login it was not made for, its envelope would name
  // another message (or none).
  auto refusal = retry_refusal(*connection, id);
  if (!refusal) return fail(std::move(refusal.error()));
  if (*refusal)
    return fail(Error(fmt::format("Pending operation `{}` cannot be retried: {}", id, **refusal),
                      Error::Kind::kNeverRetry));
  auto changed = connection->run(
      "UPDATE pending_operations SET status = 'queued', attempts = 0, last_error = NULL, updated_at = ?2, "
      "next_attempt_at = ?2, completed_at = NULL, final_failure = 0 WHERE id = ?1",
      id, change_clock_now());
  if (!changed) return fail(std::move(changed.error()));
  return pending_operation_with_conn(*connection, id);
}

Status ChangeQueue::record_copy_marks(std::string_view account_id, std::string_view source_mailbox_hash,
                                      const std::vector<std::pair<std::string, std::string>>& marks) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  for (const auto& [envelope_hash, mark] : marks) {
    auto recorded = connection->run(
        "UPDATE pending_operations SET copy_mark = ?4 WHERE account_id = ?1 AND source_mailbox_hash = ?2 "
        "AND envelope_hash = ?3 AND status = 'running' AND kind IN ('copy_message', 'move_message')",
        account_id, source_mailbox_hash, envelope_hash, mark);
    if (!recorded) return fail(std::move(recorded.error()));
  }
  return transaction->commit();
}

Result<std::optional<std::string>> ChangeQueue::pending_operation_copy_mark(std::string_view id) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare("SELECT copy_mark FROM pending_operations WHERE id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind(1, id);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return query->column_optional_text(0);
}

Result<uint32_t> ChangeQueue::cleanup_finished_pending_operations(int64_t cutoff) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // One transaction for both: a clean-up is one write of the store, not one per table.
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto deleted =
      connection->run("DELETE FROM pending_operations WHERE status = 'succeeded' AND completed_at < ?1", cutoff);
  if (!deleted) return fail(std::move(deleted.error()));
  // A row of the lists from before the move ran is long gone from any window by then.
  if (auto forgotten = connection->run("DELETE FROM followed_keys WHERE followed_at < ?1", cutoff); !forgotten)
    return fail(std::move(forgotten.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return static_cast<uint32_t>(*deleted);
}

}  // namespace wrenbox_core::mail_store
