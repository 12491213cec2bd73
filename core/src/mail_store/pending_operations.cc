// The durable queue of user changes as rows: reading and listing them, the account's open
// changes as the lists see them, kinds, retry delays and stored error texts. Queueing,
// the claim and outcomes are units of their own (new_changes.cc, claim_rule.cc,
// change_outcomes.cc).
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "active_operations_cache.h"
#include "pending_operation_rows.h"
#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
#include "wrenbox_core/mail_store/waiting_copies.h"

namespace wrenbox_core::mail_store {
namespace {

// The order is a contract with row_to_pending_operation, which reads by position from 0 (id) to 24
// (copy_key). A column put in the middle shifts every later position, so both places must change
// together.
constexpr std::string_view kColumns =
    "id, account_id, kind, status, source_mailbox_hash, destination_mailbox, destination_mailbox_hash, "
    "envelope_hash, seen, flagged, attempts, max_attempts, last_error, created_at, updated_at, next_attempt_at, "
    "completed_at, unreachable_waits, addressed_origin, addressed_uidvalidity, addressed_message_id, addressed_size, "
    "final_failure, outcome_unknown, copy_key";

// Read in both directions, by as_str and parse_pending_operation_kind. The names are also the text
// in the kind column and appear as literals in SQL below, so a renamed entry no longer matches the
// rows already stored.
constexpr std::pair<PendingOperationKind, std::string_view> kKindNames[] = {
    {PendingOperationKind::set_flags, "set_flags"},
    {PendingOperationKind::copy_message, "copy_message"},
    {PendingOperationKind::move_message, "move_message"},
    {PendingOperationKind::delete_message, "delete_message"},
};

// The reverse of stored_flag: NULL stays absent instead of becoming false, so a change that leaves
// a flag alone differs from one that clears it.
std::optional<bool> optional_flag(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return *value != 0;
}

// SQLite integers are signed 64-bit, so the cast reads a negative column value as the upper half
// of the unsigned range: -1 becomes 2^64 - 1.
std::optional<uint64_t> optional_number(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

// The earliest earlier open change that holds the queued change ?2 (of account ?1, on the
// message ?3) back by the claim rule (claim_rule.cc): one of its message, or the copy or
// move that makes the waiting copy it names. With the path of a copy's or move's folder.
constexpr std::string_view kHeldBehind =
    "SELECT e.id, e.kind, COALESCE((SELECT m.path FROM mailboxes AS m WHERE m.account_id = e.account_id "
    "AND m.hash = e.destination_mailbox_hash), e.destination_mailbox) FROM pending_operations AS e "
    "WHERE e.account_id = ?1 AND e.status IN ('queued', 'running') "
    "AND e.rowid < (SELECT rowid FROM pending_operations WHERE id = ?2) "
    "AND (e.envelope_hash = ?3 OR e.copy_key = ?3) ORDER BY e.rowid LIMIT 1";

// Takes a statement prepared from kHeldBehind, so that one can serve many changes. No row means
// that nothing holds the change back, which is an empty optional and not an error. The outcome is
// collected in one variable instead of being returned early, so the reset at the end runs on the
// failing paths too.
Result<std::optional<HeldBehind>> held_behind(sqlite::Statement& query, const PendingOperation& operation) {
  query.reset();
  query.bind_all(operation.account_id, operation.id, operation.envelope_hash);
  Result<std::optional<HeldBehind>> held = std::optional<HeldBehind>();
  auto row = query.step();
  if (!row) {
    held = fail(std::move(row.error()));
  } else if (*row) {
    sqlite::RowReader read(query);
    HeldBehind behind{.operation_id = read.text(0), .destination = read.text(2)};
    auto kind = parse_pending_operation_kind(read.text(1));
    // The reader's own error goes first: a kind that could not be read would otherwise be reported
    // as an unknown kind.
    if (read.error()) {
      held = fail(*read.error());
    } else if (!kind) {
      held = fail(std::move(kind.error()));
    } else {
      behind.kind = *kind;
      // Only a copy or move has a folder to name. For other kinds the text selected by the
      // COALESCE is dropped, so held_behind_words and other readers find it empty.
      if (behind.kind != PendingOperationKind::copy_message && behind.kind != PendingOperationKind::move_message)
        behind.destination.clear();
      held = std::optional<HeldBehind>(std::move(behind));
    }
  }
  // LIMIT 1 leaves the statement standing on its row, not at its end. An SQLite statement in that
  // state keeps its read open until it is reset.
  query.reset();
  return held;
}

}  // namespace

// A move to the folder `Archive`, for example, gives "Waits for the move of this message to
// `Archive`". Flag changes leave the switch and take the last return, which also gives the
// function a value after the switch.
std::string held_behind_words(const HeldBehind& held) {
  switch (held.kind) {
    case PendingOperationKind::move_message:
      return fmt::format("Waits for the move of this message to `{}`", held.destination);
    case PendingOperationKind::copy_message:
      return fmt::format("Waits for the copy of this message to `{}`", held.destination);
    case PendingOperationKind::delete_message:
      return "Waits for the earlier delete of this message";
    case PendingOperationKind::set_flags:
      break;
  }
  return "Waits for the earlier flag change of this message";
}

// The rest goes into the statement unchanged, so callers write values as numbered placeholders and
// bind them afterwards.
std::string select_operations(std::string_view rest) {
  return fmt::format("SELECT {} FROM pending_operations {}", kColumns, rest);
}

// Carries kNotFound, so a caller can tell an absent id from a read that failed.
Error missing_operation(std::string_view id) {
  return Error(fmt::format("No pending operation `{}`", id), Error::Kind::kNotFound);
}
Error not_running(std::string_view id) { return Error(fmt::format("Pending operation `{}` is not running", id)); }

std::optional<int64_t> stored_flag(std::optional<bool> value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

Result<std::vector<PendingOperation>> read_operations(sqlite::Statement& query) {
  return read_all_rows(query, &ChangeQueue::row_to_pending_operation);
}

// Every kind needs its entry in kKindNames: a kind without one would come out under the flag
// change's name.
std::string_view as_str(PendingOperationKind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return "set_flags";
}

// Stricter than as_str: a name outside the table is an error, which row_to_pending_operation
// passes on instead of reading the change as some other kind.
Result<PendingOperationKind> parse_pending_operation_kind(std::string_view name) {
  for (const auto& [value, known] : kKindNames) {
    if (known == name) return value;
  }
  return fail(fmt::format("Unknown pending operation kind `{}`", name));
}

// Groups the active changes by message, keeping the order of the given operations within each. The
// views used as keys look into strings owned by operations_, so that vector is filled first and
// must not change afterwards.
ActiveChanges::ActiveChanges(std::vector<PendingOperation> operations)
    : operations_(std::move(operations)), listing_overlays_(std::make_unique<ListingOverlays>()) {
  // Numbers mailboxes by first appearance, so that a step's number is an index into mailboxes_. A
  // move from A to B followed by a change in A gives 0, 1, 0. An empty destination gets a number
  // as well, which keeps every step's destination a valid index for ListingOverlay::build.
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
    // The position counts inactive changes too, because readers use it to index operations(): if
    // entry 0 is inactive and entry 1 active, the first step has position 1.
    messages_[at->second].steps.push_back(Step{.kind = operation.kind,
                                               .source = number_of(operation.source_mailbox_hash),
                                               .destination = number_of(operation.destination_mailbox_hash),
                                               .position = i});
  }
}

// Destroying listing_overlays_ needs the full ListingOverlays type, which this unit has.
ActiveChanges::~ActiveChanges() = default;

// A ListingOverlay keeps a plain pointer to the changes it was built from, so they stay at one
// address on the heap, and whoever uses an overlay must hold on to them.
std::shared_ptr<const ActiveChanges> ActiveChanges::of(std::vector<PendingOperation> operations) {
  return std::shared_ptr<const ActiveChanges>(new ActiveChanges(std::move(operations)));
}

// Finds a message by the root hash the constructor grouped it under; null means that no active
// change is filed under that hash. The pointer is into messages_ and lives no longer than this
// object.
const ActiveChanges::Message* ActiveChanges::of_message(std::string_view envelope_hash) const {
  auto found = message_at_.find(envelope_hash);
  return found == message_at_.end() ? nullptr : &messages_[found->second];
}

namespace {

// The time since boot, suspends included: it never steps, and it goes on through a suspend
// as the wall clock does (the steady clock stops then).
std::chrono::nanoseconds since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

// Gives Unix seconds that go on evenly when the wall clock is set. With an origin of 1000 s taken
// at 50 s since boot, a call at 80 s since boot returns 1030, whatever the wall clock says by
// then. The origin is fixed at the first call in the process, so a new process takes the wall
// clock afresh.
int64_t change_clock_now() {
  using namespace std::chrono;
  // Read once, both at the same moment: the wall clock's reading is the clock's origin,
  // the time since boot the start of what is added to it.
  static const auto origin = std::pair(system_clock::now(), since_boot());
  const auto now = origin.first + duration_cast<system_clock::duration>(since_boot() - origin.second);
  return duration_cast<seconds>(now.time_since_epoch()).count();
}

// Doubles from 1 second: attempts 1, 2, 3 wait 1, 2, 4 seconds, and from the sixth on the delay
// stays at 32. Zero counts as one, which keeps the shift from going negative.
int64_t pending_retry_delay_seconds(uint32_t attempts) {
  const uint32_t n = std::clamp<uint32_t>(attempts, 1, 6);
  return int64_t{1} << (n - 1);
}

// Doubles in the same way but up to the tenth wait, 512 seconds, unless
// kPendingUnreachableMaxDelaySeconds is lower. The clamp also bounds the shift, however large the
// count grows.
int64_t pending_unreachable_delay_seconds(uint32_t waits) {
  const uint32_t n = std::clamp<uint32_t>(waits, 1, 10);
  return std::min(int64_t{1} << (n - 1), kPendingUnreachableMaxDelaySeconds);
}

std::string truncate_pending_error(std::string_view error) {
  // Characters are counted by their first byte, so a cut never splits a character.
  size_t characters = 0;
  for (size_t i = 0; i < error.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so a two-byte letter is counted
    // once.
    if ((static_cast<unsigned char>(error[i]) & 0xc0) == 0x80) continue;
    // Reached only at the first byte of a character beyond the limit, so a text of exactly the
    // limit comes back whole. The ellipsis is added to the kept characters, making a cut text one
    // character longer than the limit.
    if (characters == kPendingErrorMaxChars) return std::string(error.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(error);
}

std::string_view ChangeQueue::pending_operation_columns() { return kColumns; }

Result<PendingOperation> ChangeQueue::row_to_pending_operation(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  const std::string kind_name = read.text(2);
  // Checked before parsing, so a failed read is not reported as an unknown kind.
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
  // One check covers all the reads above, so the operation must not be used before it.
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

// Flag changes and deletes stay in even when their mailbox is unlisted; only copies and moves are
// left out. The rowid order is the queue order, which the overlay relies on when it applies the
// changes one after another.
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

Result<std::vector<PendingOperation>> ChangeQueue::list_pending_operations(const std::optional<std::string>& account_id,
                                                                           bool include_finished,
                                                                           uint32_t limit) const {
  // A limit of 0 gives one row and 1000 gives 500, which also bounds the look-ups made per row
  // below.
  const int64_t page = std::clamp<uint32_t>(limit, 1, 500);
  const std::string_view filter = include_finished ? "1 = 1" : "status <> 'succeeded'";
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      account_id ? select_operations(fmt::format("WHERE account_id = ?1 AND {} ORDER BY rowid DESC LIMIT ?2", filter))
                 : select_operations(fmt::format("WHERE {} ORDER BY rowid DESC LIMIT ?1", filter)));
  if (!query) return fail(std::move(query.error()));
  // The page size is ?2 with an account and ?1 without, so the binding must follow the same choice
  // as the SQL above.
  if (account_id) {
    query->bind_all(*account_id, page);
  } else {
    query->bind(1, page);
  }
  auto operations = read_operations(*query);
  if (!operations) return operations;
  // Prepared once and reused, since held_behind resets and rebinds it for each queued change.
  auto held = connection->prepare(kHeldBehind);
  if (!held) return fail(std::move(held.error()));
  for (auto& operation : *operations) {
    // Only a queued change can be waiting for another; the rest keep held_behind empty.
    if (operation.status != kPendingQueued) continue;
    auto behind = held_behind(*held, operation);
    if (!behind) return fail(std::move(behind.error()));
    operation.held_behind = std::move(*behind);
  }
  return operations;
}

}  // namespace wrenbox_core::mail_store
