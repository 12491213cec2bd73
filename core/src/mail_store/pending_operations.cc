// The durable queue of user changes: enqueue, listing, the per-account FIFO claim,
// attempt outcomes, manual retry, recovery after a stop, and clean-up.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "active_operations_cache.h"
#include "queries.h"
#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr std::string_view kColumns =
    "id, account_id, kind, status, source_mailbox_hash, destination_mailbox, destination_mailbox_hash, "
    "envelope_hash, seen, flagged, attempts, max_attempts, last_error, created_at, updated_at, next_attempt_at, "
    "completed_at, unreachable_waits, addressed_origin, addressed_uidvalidity, addressed_message_id, addressed_size, "
    "final_failure, outcome_unknown, copy_key";

constexpr std::pair<PendingOperationKind, std::string_view> kKindNames[] = {
    {PendingOperationKind::set_flags, "set_flags"},
    {PendingOperationKind::copy_message, "copy_message"},
    {PendingOperationKind::move_message, "move_message"},
    {PendingOperationKind::delete_message, "delete_message"},
};

std::string select_operations(std::string_view rest) {
  return fmt::format("SELECT {} FROM pending_operations {}", kColumns, rest);
}

Error missing_operation(std::string_view id) {
  return Error(fmt::format("No pending operation `{}`", id), Error::Kind::kNotFound);
}
Error not_running(std::string_view id) { return Error(fmt::format("Pending operation `{}` is not running", id)); }

std::optional<bool> optional_flag(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<int64_t> stored_flag(std::optional<bool> value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

std::optional<uint64_t> optional_number(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

std::optional<int64_t> stored_number(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// The columns of a change's recorded identity; NULL when its message has none recorded.
std::optional<std::string> identity_message_id(const ChangeAddress& address) {
  return address.identity ? address.identity->message_id : std::nullopt;
}
std::optional<int64_t> identity_size(const ChangeAddress& address) {
  if (!address.identity) return std::nullopt;
  return static_cast<int64_t>(address.identity->size);
}
std::optional<int64_t> identity_internal_date(const ChangeAddress& address) {
  if (!address.identity) return std::nullopt;
  return address.identity->internal_date;
}

Result<std::vector<PendingOperation>> read_operations(sqlite::Statement& query) {
  return read_all_rows(query, &ChangeQueue::row_to_pending_operation);
}

// Which change may run next, the rule in full:
//   - a change runs only while no other change of its account runs (they share one
//     session);
//   - it is due (a change waiting for its retry holds up only its own message);
//   - no earlier open (queued or running) change of its message is ahead of it, nor an
//     earlier open move into its mailbox, which may be how the message got there, nor
//     the open copy or move that makes the waiting copy it names;
//   - of the changes that may run, the first in queue order goes.
// A change of a mailbox, or a copy or move into one, that the server's last listing lacked
// runs too: its try lists the server's mailboxes again, and that second listing without
// the mailbox drops it and fails every queued change of it at once, or finds it there
// (sync::ChangeReplay). Meanwhile the lists show its message where it is
// (active_pending_operations_with_conn).
// MAY_RUN_NOW is the part about the change p itself. Each test is a seek on an index
// (pending_operations_turn, _envelope, _into, _copy_key): the cost of a claim does not
// grow with the rows the table holds, queued or finished.
#define MAY_RUN_NOW                                                                                             \
  "p.status = 'queued' AND p.next_attempt_at <= ?1 "                                                           \
  "AND NOT EXISTS (SELECT 1 FROM pending_operations AS e WHERE e.account_id = p.account_id "                  \
  "AND e.envelope_hash = p.envelope_hash AND e.status IN ('queued', 'running') AND e.rowid < p.rowid) "        \
  "AND NOT EXISTS (SELECT 1 FROM pending_operations AS e WHERE e.account_id = p.account_id "                  \
  "AND e.destination_mailbox_hash = p.source_mailbox_hash AND e.kind = 'move_message' "                        \
  "AND e.status IN ('queued', 'running') AND e.rowid < p.rowid) "                                              \
  "AND NOT EXISTS (SELECT 1 FROM pending_operations AS e WHERE e.account_id = p.account_id "                  \
  "AND e.copy_key = p.envelope_hash AND e.status IN ('queued', 'running') AND e.rowid < p.rowid) "

// The rule as one query. The accounts with queued changes are found by hopping along
// the index from one to the next (waiting), an account with a running change drops out
// at one seek, and each other account's changes are read in queue order only up to the
// first that may run (first_of_account); the earliest of those goes.
constexpr std::string_view kNextClaimable =
    "WITH RECURSIVE waiting(account_id) AS ("
    "SELECT MIN(account_id) FROM pending_operations WHERE status = 'queued' "
    "UNION ALL SELECT (SELECT MIN(q.account_id) FROM pending_operations AS q WHERE q.status = 'queued' "
    "AND q.account_id > w.account_id) FROM waiting AS w WHERE w.account_id IS NOT NULL), "
    "first_of_account(turn) AS (SELECT (SELECT p.rowid FROM pending_operations AS p "
    "WHERE p.account_id = w.account_id AND " MAY_RUN_NOW "ORDER BY p.rowid LIMIT 1) "
    "FROM waiting AS w WHERE w.account_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pending_operations AS r "
    "WHERE r.status = 'running' AND r.account_id = w.account_id)) "
    "SELECT id FROM pending_operations WHERE rowid = (SELECT MIN(turn) FROM first_of_account)";

// The changes that may go to the server together with the running change ?9: due, of its
// account, kind and mailbox, with the same destination or flag values, that the rule of
// kNextClaimable lets run now (all of it but the part about the running change), in queue
// order. A copy, move or delete that an earlier try may have carried out (outcome_unknown)
// is not among them: it is first checked alone (MutationQueue's already-done check). One
// that only waited for a server out of reach is.
constexpr std::string_view kBatchCandidates =
    "SELECT id FROM pending_operations AS p WHERE p.account_id = ?2 AND " MAY_RUN_NOW
    "AND p.kind = ?3 AND p.source_mailbox_hash = ?4 AND p.destination_mailbox_hash = ?5 "
    "AND (?5 <> '' OR p.destination_mailbox = ?6) AND p.seen IS ?7 AND p.flagged IS ?8 "
    "AND (p.kind = 'set_flags' OR p.outcome_unknown = 0) AND p.id <> ?9 "
    "ORDER BY p.rowid LIMIT ?10";

#undef MAY_RUN_NOW

// The change that may run next, by a compiled kNextClaimable; the statement is reset after
// the look, so a reader that keeps it holds no snapshot of the store between looks.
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
  auto query = connection.prepare(kNextClaimable);
  if (!query) return fail(std::move(query.error()));
  return next_claimable_id(*query, now);
}

// The statements a write runs once for each change it names (a batch's claim, its outcome),
// compiled once for the write: compiling them cost more than running them, and the write
// holds the writer's turn, which callers queueing changes wait for.
class PerChange {
 public:
  // `update` changes the change whose id is ?1.
  static Result<PerChange> prepare(sqlite::Connection& connection, std::string_view update) {
    auto changing = connection.prepare(update);
    if (!changing) return fail(std::move(changing.error()));
    auto reading = connection.prepare(select_operations("WHERE id = ?1"));
    if (!reading) return fail(std::move(reading.error()));
    return PerChange(connection, std::move(*changing), std::move(*reading));
  }

  // Runs the update with these values for ?1 ..; the rows it changed.
  template <typename... Args>
  Result<int64_t> update(const Args&... args) {
    update_.reset();
    update_.bind_all(args...);
    if (auto done = update_.run(); !done) return fail(std::move(done.error()));
    return connection_->changes();
  }

  // The change as the write has it now.
  Result<PendingOperation> read(std::string_view id) {
    select_.reset();
    select_.bind(1, id);
    auto operations = read_operations(select_);
    if (!operations) return fail(std::move(operations.error()));
    if (operations->empty()) return fail(missing_operation(id));
    return std::move(operations->front());
  }

 private:
  PerChange(sqlite::Connection& connection, sqlite::Statement update, sqlite::Statement select)
      : connection_(&connection), update_(std::move(update)), select_(std::move(select)) {}

  sqlite::Connection* connection_;
  sqlite::Statement update_;
  sqlite::Statement select_;
};

constexpr std::string_view kClaim =
    "UPDATE pending_operations SET status = 'running', attempts = MIN(attempts + 1, max_attempts), "
    "updated_at = ?2, completed_at = NULL WHERE id = ?1 AND status = 'queued'";

// Marks the queued operation running, counting its attempt, and reads it back.
Result<PendingOperation> claim_with(PerChange& claims, const std::string& id, int64_t now) {
  if (auto claimed = claims.update(id, now); !claimed) return fail(std::move(claimed.error()));
  return claims.read(id);
}

// A connection and the operation it read, which must be running: only a running
// operation's attempt has an outcome to record.
struct RunningOperation {
  DurableConnection connection;
  PendingOperation operation;
};

Result<RunningOperation> running_operation(const StoreConnections& store, std::string_view id) {
  auto connection = store.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto operation = ChangeQueue::pending_operation_with_conn(*connection, id);
  if (!operation) return fail(std::move(operation.error()));
  if (operation->status != kPendingRunning) return fail(not_running(id));
  return RunningOperation{std::move(*connection), std::move(*operation)};
}

// Records one outcome for several running operations of one account in one transaction:
// `update` changes the one whose id is ?1, with now for ?2 and `values` for ?3 ..; each
// must be running. `then` (connection, account id, now) runs in the same transaction once
// all are marked.
template <typename Then, typename... Values>
Result<std::vector<PendingOperation>> mark_running_together(const StoreConnections& connections,
                                                            const std::vector<std::string>& ids,
                                                            std::string_view update, const Then& then,
                                                            const Values&... values) {
  auto connection = connections.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  auto marks = PerChange::prepare(*connection, update);
  if (!marks) return fail(std::move(marks.error()));
  std::vector<PendingOperation> marked;
  for (const auto& id : ids) {
    auto changed = marks->update(id, now, values...);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return fail(not_running(id));
    auto operation = marks->read(id);
    if (!operation) return fail(std::move(operation.error()));
    marked.push_back(std::move(*operation));
  }
  if (!marked.empty()) {
    if (auto after = then(*connection, marked.front().account_id, now); !after) return fail(std::move(after.error()));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return marked;
}

}  // namespace

std::string_view as_str(PendingOperationKind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return "set_flags";
}

Result<PendingOperationKind> parse_pending_operation_kind(std::string_view name) {
  for (const auto& [value, known] : kKindNames) {
    if (known == name) return value;
  }
  return fail(fmt::format("Unknown pending operation kind `{}`", name));
}

ActiveChanges::ActiveChanges(std::vector<PendingOperation> operations)
    : operations_(std::move(operations)), listing_overlays_(std::make_unique<ListingOverlays>()) {
  std::unordered_map<std::string_view, uint32_t> numbers;
  auto number_of = [&](std::string_view mailbox) {
    auto [at, added] = numbers.try_emplace(mailbox, static_cast<uint32_t>(mailboxes_.size()));
    if (added) mailboxes_.push_back(mailbox);
    return at->second;
  };
  // The changes on a waiting copy are changes of the message it is a copy of.
  const CopyRoots roots(operations_);
  for (size_t i = 0; i < operations_.size(); ++i) {
    const PendingOperation& operation = operations_[i];
    if (!operation.is_active()) continue;
    const std::string_view root = roots.root_of(operation.envelope_hash);
    auto [at, added] = message_at_.try_emplace(root, messages_.size());
    if (added) messages_.push_back(Message{.envelope_hash = root, .steps = {}});
    messages_[at->second].steps.push_back(Step{.kind = operation.kind,
                                               .source = number_of(operation.source_mailbox_hash),
                                               .destination = number_of(operation.destination_mailbox_hash),
                                               .position = i});
  }
}

ActiveChanges::~ActiveChanges() = default;

std::shared_ptr<const ActiveChanges> ActiveChanges::of(std::vector<PendingOperation> operations) {
  return std::shared_ptr<const ActiveChanges>(new ActiveChanges(std::move(operations)));
}

const ActiveChanges::Message* ActiveChanges::of_message(std::string_view envelope_hash) const {
  auto found = message_at_.find(envelope_hash);
  return found == message_at_.end() ? nullptr : &messages_[found->second];
}

int64_t pending_retry_delay_seconds(uint32_t attempts) {
  const uint32_t n = std::clamp<uint32_t>(attempts, 1, 6);
  return int64_t{1} << (n - 1);
}

int64_t pending_unreachable_delay_seconds(uint32_t waits) {
  const uint32_t n = std::clamp<uint32_t>(waits, 1, 10);
  return std::min(int64_t{1} << (n - 1), kPendingUnreachableMaxDelaySeconds);
}

std::string truncate_pending_error(std::string_view error) {
  // Characters are counted by their first byte, so a cut never splits a character.
  size_t characters = 0;
  for (size_t i = 0; i < error.size(); ++i) {
    if ((static_cast<unsigned char>(error[i]) & 0xc0) == 0x80) continue;
    if (characters == kPendingErrorMaxChars) return std::string(error.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(error);
}

std::string_view ChangeQueue::pending_operation_columns() { return kColumns; }

std::string_view ChangeQueue::next_claimable_query() { return kNextClaimable; }

Result<PendingOperation> ChangeQueue::row_to_pending_operation(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  const std::string kind_name = read.text(2);
  if (read.error()) return fail(*read.error());
  auto kind = parse_pending_operation_kind(kind_name);
  if (!kind) return fail(std::move(kind.error()));
  PendingOperation operation;
  operation.id = read.text(0);
  operation.account_id = read.text(1);
  operation.kind = *kind;
  operation.status = read.text(3);
  operation.source_mailbox_hash = read.text(4);
  operation.destination_mailbox = read.text(5);
  operation.destination_mailbox_hash = read.text(6);
  operation.envelope_hash = read.text(7);
  operation.seen = optional_flag(read.optional_integer(8));
  operation.flagged = optional_flag(read.optional_integer(9));
  operation.attempts = static_cast<uint32_t>(read.integer(10));
  operation.max_attempts = static_cast<uint32_t>(read.integer(11));
  operation.last_error = read.optional_text(12);
  operation.created_at = read.integer(13);
  operation.updated_at = read.integer(14);
  operation.next_attempt_at = read.integer(15);
  operation.completed_at = read.optional_integer(16);
  operation.unreachable_waits = static_cast<uint32_t>(read.integer(17));
  operation.addressed.origin = read.optional_text(18);
  operation.addressed.uidvalidity = optional_number(read.optional_integer(19));
  operation.addressed.message_id = read.optional_text(20);
  operation.addressed.size = optional_number(read.optional_integer(21));
  operation.final_failure = read.integer(22) != 0;
  operation.outcome_unknown = read.integer(23) != 0;
  operation.copy_key = read.optional_text(24).value_or("");
  if (read.error()) return fail(*read.error());
  return operation;
}

Result<PendingOperation> ChangeQueue::pending_operation_with_conn(sqlite::Connection& connection, std::string_view id) {
  auto query = connection.prepare(select_operations("WHERE id = ?1"));
  if (!query) return fail(std::move(query.error()));
  query->bind(1, id);
  auto operations = read_operations(*query);
  if (!operations) return fail(std::move(operations.error()));
  if (operations->empty()) return fail(missing_operation(id));
  return std::move(operations->front());
}

Result<std::vector<PendingOperation>> ChangeQueue::active_pending_operations_with_conn(sqlite::Connection& connection,
                                                                                       std::string_view account_id) {
  // A copy or move into or out of a mailbox the server's last listing lacked may find it
  // gone: the lists show its message where it is until the server made the change, and
  // no folder's count holds a message its list leaves out.
  auto query = connection.prepare(select_operations(
      "WHERE account_id = ?1 AND status IN ('queued', 'running') AND NOT (kind IN ('copy_message', 'move_message') "
      "AND (destination_mailbox_hash IN (SELECT mailbox_hash FROM unlisted_mailboxes WHERE account_id = ?1) "
      "OR source_mailbox_hash IN (SELECT mailbox_hash FROM unlisted_mailboxes WHERE account_id = ?1))) "
      "ORDER BY rowid"));
  if (!query) return fail(std::move(query.error()));
  query->bind(1, account_id);
  return read_operations(*query);
}

Result<ActiveOperations> ChangeQueue::active_operations(sqlite::Connection& connection,
                                                       std::string_view account_id) const {
  return connections_.active_operations_cache().read(connection, account_id);
}

Result<PendingOperation> ChangeQueue::enqueue_pending_operation_with_conn(DurableConnection& connection,
                                                                          const NewPendingOperation& operation) {
  // The key must lead to a copy the lists show; the change names that copy where it is now,
  // under what it is addressed under now.
  auto named = copy_named_by(connection, operation.account_id, operation.source_mailbox_hash, operation.envelope_hash);
  if (!named) return fail(std::move(named.error()));
  if (!*named) {
    return fail(Error(fmt::format("No message `{}` in mailbox `{}` for account `{}`", operation.envelope_hash,
                                  operation.source_mailbox_hash, operation.account_id),
                      Error::Kind::kNotFound));
  }
  const auto& [source_mailbox_hash, envelope_hash] = (*named)->key;
  const ChangeAddress& address = (*named)->address;
  if (source_mailbox_hash == operation.destination_mailbox_hash)
    return fail(Error("Source and destination mailboxes are the same", Error::Kind::kInvalidInput));
  const std::string id = new_uuid_v4();
  // A copy or move gives the copy it makes a key of its own.
  const bool transfers = operation.kind == PendingOperationKind::copy_message ||
                         operation.kind == PendingOperationKind::move_message;
  const std::optional<std::string> copy_key = transfers ? std::optional(waiting_copy_key(id)) : std::nullopt;
  const int64_t now = unix_now();
  auto inserted = connection.run(
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
      "destination_mailbox_hash, envelope_hash, seen, flagged, attempts, max_attempts, last_error, created_at, "
      "updated_at, next_attempt_at, completed_at, addressed_origin, addressed_uidvalidity, addressed_message_id, "
      "addressed_size, addressed_server_message_id, addressed_server_size, addressed_internal_date, copy_key) "
      "VALUES (?1, ?2, ?3, 'queued', ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, NULL, ?11, ?11, ?11, NULL, ?12, ?13, ?14, ?15, "
      "?16, ?17, ?18, ?19)",
      id, operation.account_id, as_str(operation.kind), source_mailbox_hash, operation.destination_mailbox,
      operation.destination_mailbox_hash, envelope_hash, stored_flag(operation.seen),
      stored_flag(operation.flagged), kPendingMaxAttempts, now, address.origin, stored_number(address.uidvalidity),
      address.message_id, stored_number(address.size), identity_message_id(address), identity_size(address),
      identity_internal_date(address), copy_key);
  if (!inserted) return fail(std::move(inserted.error()));
  return pending_operation_with_conn(connection, id);
}

Result<PendingOperation> ChangeQueue::enqueue_pending_operation(const NewPendingOperation& operation) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  return enqueue_pending_operation_with_conn(*connection, operation);
}

Result<PendingOperation> ChangeQueue::enqueue_set_flags_operation(std::string_view account_id,
                                                                  std::string_view mailbox_hash,
                                                                  std::string_view envelope_hash,
                                                                  std::optional<bool> seen,
                                                                  std::optional<bool> flagged) const {
  if (!seen && !flagged) return fail(Error("At least one flag change is required", Error::Kind::kInvalidInput));
  return enqueue_pending_operation(NewPendingOperation{
      .account_id = std::string(account_id),
      .kind = PendingOperationKind::set_flags,
      .source_mailbox_hash = std::string(mailbox_hash),
      .envelope_hash = std::string(envelope_hash),
      .seen = seen,
      .flagged = flagged,
  });
}

Result<PendingOperation> ChangeQueue::enqueue_copy_or_move_operation(std::string_view account_id,
                                                                     std::string_view source_mailbox_hash,
                                                                     std::string_view destination,
                                                                     std::string_view envelope_hash,
                                                                     PendingOperationKind kind) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto destination_hash = MessageCache::resolve_mailbox_hash_with_conn(*connection, account_id, destination);
  if (!destination_hash) return fail(std::move(destination_hash.error()));
  if (*destination_hash == source_mailbox_hash)
    return fail(Error("Source and destination mailboxes are the same", Error::Kind::kInvalidInput));
  return enqueue_pending_operation_with_conn(*connection, NewPendingOperation{
                                                              .account_id = std::string(account_id),
                                                              .kind = kind,
                                                              .source_mailbox_hash = std::string(source_mailbox_hash),
                                                              .destination_mailbox = std::string(destination),
                                                              .destination_mailbox_hash = std::move(*destination_hash),
                                                              .envelope_hash = std::string(envelope_hash),
                                                          });
}

Result<PendingOperation> ChangeQueue::enqueue_copy_operation(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             std::string_view envelope_hash) const {
  return enqueue_copy_or_move_operation(account_id, source_mailbox_hash, destination, envelope_hash,
                                        PendingOperationKind::copy_message);
}

Result<PendingOperation> ChangeQueue::enqueue_move_operation(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             std::string_view envelope_hash) const {
  return enqueue_copy_or_move_operation(account_id, source_mailbox_hash, destination, envelope_hash,
                                        PendingOperationKind::move_message);
}

Result<PendingOperation> ChangeQueue::enqueue_delete_operation(std::string_view account_id,
                                                               std::string_view mailbox_hash,
                                                               std::string_view envelope_hash) const {
  return enqueue_pending_operation(NewPendingOperation{
      .account_id = std::string(account_id),
      .kind = PendingOperationKind::delete_message,
      .source_mailbox_hash = std::string(mailbox_hash),
      .envelope_hash = std::string(envelope_hash),
  });
}

Result<std::vector<PendingOperation>> ChangeQueue::list_pending_operations(const std::optional<std::string>& account_id,
                                                                           bool include_finished,
                                                                           uint32_t limit) const {
  const int64_t page = std::clamp<uint32_t>(limit, 1, 500);
  const std::string_view filter = include_finished ? "1 = 1" : "status <> 'succeeded'";
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      account_id ? select_operations(fmt::format("WHERE account_id = ?1 AND {} ORDER BY rowid DESC LIMIT ?2", filter))
                 : select_operations(fmt::format("WHERE {} ORDER BY rowid DESC LIMIT ?1", filter)));
  if (!query) return fail(std::move(query.error()));
  if (account_id) {
    query->bind_all(*account_id, page);
  } else {
    query->bind(1, page);
  }
  return read_operations(*query);
}

Result<uint32_t> ChangeQueue::recover_interrupted_pending_operations() const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto changed = connection->run(
      "UPDATE pending_operations SET status = 'queued', updated_at = ?1, next_attempt_at = ?1, "
      "last_error = COALESCE(last_error, ?2), outcome_unknown = 1 WHERE status = 'running'",
      unix_now(), kRecoveryNote);
  if (!changed) return fail(std::move(changed.error()));
  return static_cast<uint32_t>(*changed);
}

Result<std::optional<PendingOperation>> ChangeQueue::claim_next_pending_operation() const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // The write lock is taken before anything is read, so two claimers never see the same
  // queue state: the second waits (busy timeout) until the first has committed.
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::Transaction::Mode::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  auto id = next_claimable_id(*connection, now);
  if (!id) return fail(std::move(id.error()));
  if (!*id) {
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    return std::optional<PendingOperation>();
  }
  auto claims = PerChange::prepare(*connection, kClaim);
  if (!claims) return fail(std::move(claims.error()));
  auto operation = claim_with(*claims, **id, now);
  if (!operation) return fail(std::move(operation.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return std::optional<PendingOperation>(std::move(*operation));
}

Result<bool> ChangeQueue::pending_operation_due_with_conn(sqlite::Connection& connection) {
  auto id = next_claimable_id(connection, unix_now());
  if (!id) return fail(std::move(id.error()));
  return id->has_value();
}

Result<ChangeQueue::DueLook> ChangeQueue::DueLook::on(sqlite::Connection connection) {
  auto query = connection.prepare(kNextClaimable);
  if (!query) return fail(std::move(query.error()));
  return DueLook(std::move(connection), std::move(*query));
}

Result<bool> ChangeQueue::DueLook::due() {
  auto id = next_claimable_id(query_, unix_now());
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
  const int64_t now = unix_now();
  Result<std::vector<std::string>> ids = std::vector<std::string>();
  {
    auto query = connection->prepare(kBatchCandidates);
    if (!query) return fail(std::move(query.error()));
    query->bind_all(now, running.account_id, as_str(running.kind), running.source_mailbox_hash,
                    running.destination_mailbox_hash, running.destination_mailbox, stored_flag(running.seen),
                    stored_flag(running.flagged), running.id, int64_t{limit});
    ids = read_all_rows(*query, &first_text_column);
    if (!ids) return fail(std::move(ids.error()));
  }
  auto claims = PerChange::prepare(*connection, kClaim);
  if (!claims) return fail(std::move(claims.error()));
  for (const auto& id : *ids) {
    auto operation = claim_with(*claims, id, now);
    if (!operation) return fail(std::move(operation.error()));
    claimed.push_back(std::move(*operation));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return claimed;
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
  const int64_t now = unix_now();
  const std::string stored_error = truncate_pending_error(error);
  // The claim counted an attempt; a server out of reach did not judge the change, so the
  // attempt is given back. The error is only the text the user reads: whether the server
  // was asked before the connection went is what the try said (`asked`).
  auto marks = PerChange::prepare(
      *connection,
      "UPDATE pending_operations SET status = 'queued', attempts = MAX(attempts - 1, 0), last_error = ?2, "
      "updated_at = ?3, next_attempt_at = ?4, completed_at = NULL, unreachable_waits = ?5, "
      "outcome_unknown = MAX(outcome_unknown, ?6) WHERE id = ?1");
  if (!marks) return fail(std::move(marks.error()));
  std::vector<PendingOperation> marked;
  for (const auto& id : ids) {
    auto operation = marks->read(id);
    if (!operation) return fail(std::move(operation.error()));
    if (operation->status != kPendingRunning) return fail(not_running(id));
    const uint32_t waits = operation->unreachable_waits + 1;
    auto changed = marks->update(id, stored_error, now, now + pending_unreachable_delay_seconds(waits),
                                 int64_t{waits}, asked == Asked::yes);
    if (!changed) return fail(std::move(changed.error()));
    auto updated = marks->read(id);
    if (!updated) return fail(std::move(updated.error()));
    marked.push_back(std::move(*updated));
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return marked;
}

Result<int64_t> ChangeQueue::wake_unreachable_with_conn(DurableConnection& connection, std::string_view account_id,
                                                        int64_t now) {
  return connection.run(
      "UPDATE pending_operations SET next_attempt_at = ?2 WHERE account_id = ?1 AND status = 'queued' "
      "AND unreachable_waits > 0 AND next_attempt_at > ?2",
      account_id, now);
}

Result<uint32_t> ChangeQueue::wake_unreachable_pending_operations(std::string_view account_id) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto woken = wake_unreachable_with_conn(*connection, account_id, unix_now());
  if (!woken) return fail(std::move(woken.error()));
  return static_cast<uint32_t>(*woken);
}

Result<PendingOperation> ChangeQueue::mark_pending_operation_attempt_failed(std::string_view id, std::string_view error,
                                                                            bool final_failure, Asked asked) const {
  auto running = running_operation(connections_, id);
  if (!running) return fail(std::move(running.error()));
  auto& [connection, operation] = *running;
  auto transaction = sqlite::Transaction::begin(connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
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
      id, unix_now());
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
