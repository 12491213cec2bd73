// Which queued change may run next, and the claims that follow the rule: the next change
// of the queue, the changes that go to the server beside it, and the look of a worker
// that asks whether any change is due.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "pending_operation_rows.h"
#include "read_queries.h"
#include "wrenbox_core/mail_store/change_queue.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// Which change may run next, the rule in full:
//   - a change runs only while no other change of its account runs (they share one
//     session);
//   - it is due (a change waiting for its retry holds up only its own message);
//   - no earlier open (queued or running) change of its message is ahead of it, nor the
//     open copy or move that makes the waiting copy it names: the ways its message got
//     where the change acts. A move into its mailbox of another message holds it back no
//     more than any change of another message would: a move may wait as long as the
//     server refuses its folder, and the mailbox's own messages must not wait with it.
//     (A copy or move queued before copies had keys of their own puts a copy under its
//     source's key, which the first test finds.) What holds a change back is named to
//     the user (held_behind);
//   - of the changes that may run, the first in queue order goes.
// A change of a mailbox, or a copy or move into one, that the server's last listing lacked
// runs too: its try lists the server's mailboxes again and settles the mailbox by the rule
// of sync::judge_presence. Found gone, the mailbox is dropped and every queued change of it
// fails at once; found there, the change is made; still hidden, the try waits without
// counting (MutationQueue), until its wait ends or a sync that reaches the server wakes it.
// Meanwhile the lists show its message where it is (active_pending_operations_with_conn).
//
// kMayRunNow is the part about the change p itself, ?1 being now; the part about a running
// change of the account is left to each query, since the batch is claimed beside one.
// Each test is a seek on an index (pending_operations_turn, _envelope, _copy_key):
// the cost of a claim does not grow with the rows the table holds, queued or finished.
// The time is no key of the seek for p (unary +): a range on it would read the due changes
// of every account and sort them into queue order, where a seek on equal keys (the account
// and what else the query fixes) reads them in that order already.
constexpr std::string_view kMayRunNow =
    "p.status = 'queued' AND +p.next_attempt_at <= ?1 "
    "AND NOT EXISTS (SELECT 1 FROM pending_operations AS e WHERE e.account_id = p.account_id "
    "AND e.envelope_hash = p.envelope_hash AND e.status IN ('queued', 'running') AND e.rowid < p.rowid) "
    "AND NOT EXISTS (SELECT 1 FROM pending_operations AS e WHERE e.account_id = p.account_id "
    "AND e.copy_key = p.envelope_hash AND e.status IN ('queued', 'running') AND e.rowid < p.rowid)";

// The one query of the rule that both claims read: `column` of the changes of the account
// `account` (an SQL expression) that may run now and also meet `also` (SQL conditions on p
// joined by AND, or nothing), in queue order, at most `limit`.
std::string changes_that_may_run_now(std::string_view column, std::string_view account, std::string_view also,
                                     std::string_view limit) {
  return fmt::format(
      "SELECT p.{} FROM pending_operations AS p WHERE p.account_id = {} AND {}{}{} ORDER BY p.rowid LIMIT {}", column,
      account, kMayRunNow, also.empty() ? "" : " AND ", also, limit);
}

// The next change as one query. The accounts with queued changes are found by hopping
// along the index from one to the next (waiting), an account with a running change drops
// out at one seek, and each other account's changes are read in queue order only up to
// the first that may run (first_of_account); the earliest of those goes.
const std::string& next_claimable() {
  static const std::string query = fmt::format(
      "WITH RECURSIVE waiting(account_id) AS ("
      "SELECT MIN(account_id) FROM pending_operations WHERE status = 'queued' "
      "UNION ALL SELECT (SELECT MIN(q.account_id) FROM pending_operations AS q WHERE q.status = 'queued' "
      "AND q.account_id > w.account_id) FROM waiting AS w WHERE w.account_id IS NOT NULL), "
      "first_of_account(turn) AS (SELECT ({}) "
      "FROM waiting AS w WHERE w.account_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pending_operations AS r "
      "WHERE r.status = 'running' AND r.account_id = w.account_id)) "
      "SELECT id FROM pending_operations WHERE rowid = (SELECT MIN(turn) FROM first_of_account)",
      changes_that_may_run_now("rowid", "w.account_id", "", "1"));
  return query;
}

// The changes that may go to the server together with the running change ?9, in queue
// order, at most ?10: of its account (?2), kind (?3) and mailbox (?4), with the same
// destination (?5, ?6) or flag values (?7, ?8), that the rule lets run now beside it. A
// copy, move or delete that an earlier try may have carried out (outcome_unknown) is not
// among them: it is first checked alone (MutationQueue's already-done check). One that
// only waited for a server out of reach is.
const std::string& batch_candidates() {
  static const std::string query = changes_that_may_run_now(
      "id", "?2",
      "p.kind = ?3 AND p.source_mailbox_hash = ?4 AND p.destination_mailbox_hash = ?5 "
      "AND (?5 <> '' OR p.destination_mailbox = ?6) AND p.seen IS ?7 AND p.flagged IS ?8 "
      "AND (p.kind = 'set_flags' OR p.outcome_unknown = 0) AND p.id <> ?9",
      "?10");
  return query;
}

// The change that may run next, by a compiled next_claimable(); the statement is reset
// after the look, so a reader that keeps it holds no snapshot of the store between looks.
Result<std::optional<std::string>> next_claimable_id(sqlite::Statement& query, int64_t now) {
  query.reset();
  query.bind(1, now);
  Result<std::optional<std::string>> id = std::optional<std::string>();
  auto row = query.step();
  if (!row) {
    id = fail(std::move(row.error()));
  } else if (*row) {
    auto text = query.column_text(0);
    if (text)
      id = std::optional<std::string>(std::move(*text));
    else
      id = fail(std::move(text.error()));
  }
  query.reset();
  return id;
}

Result<std::optional<std::string>> next_claimable_id(sqlite::Connection& connection, int64_t now) {
  auto query = connection.prepare(next_claimable());
  if (!query) return fail(std::move(query.error()));
  return next_claimable_id(*query, now);
}

constexpr std::string_view kClaim =
    "UPDATE pending_operations SET status = 'running', attempts = MIN(attempts + 1, max_attempts), "
    "updated_at = ?2, completed_at = NULL WHERE id = ?1 AND status = 'queued'";

// Marks the queued operation running, counting its attempt, and reads it back.
Result<PendingOperation> claim(sqlite::Connection& connection, const std::string& id, int64_t now) {
  if (auto claimed = connection.run(kClaim, id, now); !claimed) return fail(std::move(claimed.error()));
  return ChangeQueue::pending_operation_with_conn(connection, id);
}

}  // namespace

std::string_view ChangeQueue::next_claimable_query() { return next_claimable(); }

std::string_view ChangeQueue::batch_candidates_query() { return batch_candidates(); }

Result<std::optional<PendingOperation>> ChangeQueue::claim_next_pending_operation() const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // The write lock is taken before anything is read, so two claimers never see the same
  // queue state: the second waits (busy timeout) until the first has committed.
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = change_clock_now();
  auto id = next_claimable_id(*connection, now);
  if (!id) return fail(std::move(id.error()));
  if (!*id) {
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return std::optional<PendingOperation>();
  }
  auto operation = claim(*connection, **id, now);
  if (!operation) return fail(std::move(operation.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return std::optional<PendingOperation>(std::move(*operation));
}

Result<bool> ChangeQueue::pending_operation_due_with_conn(sqlite::Connection& connection) {
  auto id = next_claimable_id(connection, change_clock_now());
  if (!id) return fail(std::move(id.error()));
  return id->has_value();
}

Result<ChangeQueue::DueLook> ChangeQueue::DueLook::on(sqlite::Connection connection) {
  auto query = connection.prepare(next_claimable());
  if (!query) return fail(std::move(query.error()));
  return DueLook(std::move(connection), std::move(*query));
}

Result<bool> ChangeQueue::DueLook::due() {
  auto id = next_claimable_id(query_, change_clock_now());
  if (!id) return fail(std::move(id.error()));
  return id->has_value();
}

Result<std::vector<PendingOperation>> ChangeQueue::claim_batch(const PendingOperation& running, uint32_t limit) const {
  std::vector<PendingOperation> claimed;
  if (limit == 0 || (running.kind != PendingOperationKind::set_flags && running.outcome_unknown)) return claimed;
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = change_clock_now();
  Result<std::vector<std::string>> ids = std::vector<std::string>();
  {
    auto query = connection->prepare(batch_candidates());
    if (!query) return fail(std::move(query.error()));
    query->bind_all(now, running.account_id, as_str(running.kind), running.source_mailbox_hash,
                    running.destination_mailbox_hash, running.destination_mailbox, stored_flag(running.seen),
                    stored_flag(running.flagged), running.id, int64_t{limit});
    ids = read_all_rows(*query, &first_text_column);
    if (!ids) return fail(std::move(ids.error()));
  }
  for (const auto& id : *ids) {
    auto operation = claim(*connection, id, now);
    if (!operation) return fail(std::move(operation.error()));
    claimed.push_back(std::move(*operation));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return claimed;
}

}  // namespace wrenbox_core::mail_store
