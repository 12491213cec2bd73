// Queueing a new change: the key the user's list gave is addressed to the copy it names,
// and the change is written with what that copy is addressed under now.
#include <fmt/format.h>

#include <string>

#include "pending_operation_rows.h"
#include "wrenbox_core/mail_store/change_queue.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/message_cache.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

// SQLite integers are signed 64-bit, so a value above their maximum is stored as a negative
// number: 2^64 - 1 becomes -1. Casting back to uint64_t restores it. An absent value stays NULL.
std::optional<int64_t> stored_number(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// The columns of a change's recorded identity; NULL when its message has none recorded.
std::optional<std::string> identity_message_id(const ChangeAddress& address) {
  // The message id is optional within the identity too, so NULL here does not show that no
  // identity was recorded; the size column shows that.
  return address.identity ? address.identity->message_id : std::nullopt;
}
std::optional<int64_t> identity_size(const ChangeAddress& address) {
  // Set whenever there is an identity, even for a size of 0, so this column tells whether one was
  // recorded.
  if (!address.identity) return std::nullopt;
  return static_cast<int64_t>(address.identity->size);
}
std::optional<int64_t> identity_internal_date(const ChangeAddress& address) {
  // A date of 0 is written as 0, not NULL. recorded_identity also gives 0 for a date that was
  // missing, so 0 can stand for an unknown date.
  if (!address.identity) return std::nullopt;
  return address.identity->internal_date;
}

}  // namespace

// Looks up the copy, checks it against the destination, inserts the row and reads it back, all on
// the caller's connection. That lets a caller resolve a mailbox first and queue the change on the
// same connection.
Result<PendingOperation> ChangeQueue::enqueue_pending_operation_with_conn(DurableConnection& connection,
                                                                          const NewPendingOperation& operation) {
  // The key must lead to a copy the lists show; the change names that copy where it is now,
  // under what it is addressed under now.
  auto named = copy_named_by(connection, operation.account_id, operation.source_mailbox_hash, operation.envelope_hash);
  // The outer result carries a failed lookup and the inner optional a key that leads nowhere. Only
  // the second becomes kNotFound, so callers can tell a missing message from a store error.
  if (!named) return fail(std::move(named.error()));
  if (!*named) {
    return fail(Error(fmt::format("No message `{}` in mailbox `{}` for account `{}`", operation.envelope_hash,
                                  operation.source_mailbox_hash, operation.account_id),
                      Error::Kind::kNotFound));
  }
  // These references point into `named`, which must stay alive until the insert has bound them.
  // From here on the mailbox and envelope come from the copy that was found, not from the
  // operation, as the two can differ.
  const auto& [source_mailbox_hash, envelope_hash] = (*named)->key;
  const ChangeAddress& address = (*named)->address;
  // Compared with the mailbox the copy is in now. enqueue_copy_or_move_operation has already
  // compared the mailbox the caller gave, but a key can lead to a copy elsewhere: a key given for
  // mailbox A whose copy is now in B must not be queued for a move to B.
  if (source_mailbox_hash == operation.destination_mailbox_hash)
    return fail(Error("Source and destination mailboxes are the same", Error::Kind::kInvalidInput));
  // Made before the insert because the copy key is derived from it, and used again at the end to
  // read the row back.
  const std::string id = new_uuid_v4();
  // A copy or move gives the copy it makes a key of its own.
  const bool transfers = operation.kind == PendingOperationKind::copy_message ||
                         operation.kind == PendingOperationKind::move_message;
  // Flag changes and deletions make no new copy, so their copy_key is NULL.
  const std::optional<std::string> copy_key = transfers ? std::optional(waiting_copy_key(id)) : std::nullopt;
  // Read once, so that the three times of the row are equal.
  const int64_t now = change_clock_now();
  // ?11 fills created_at, updated_at and next_attempt_at, so the change is due from the moment it
  // is queued. ?12 to ?15 hold the address of the copy, ?16 to ?18 its recorded identity, and ?19
  // the copy key. The arguments follow the parameter numbers, not the column list, which also has
  // the literals 'queued', 0 and NULL between them; a new column needs both orders kept.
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
  // Read back rather than built from the arguments, so the caller gets the row as it is stored.
  return pending_operation_with_conn(connection, id);
}

// Opens a durable connection for this one change. Used by the changes that need no destination
// resolved first.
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
  // A flag left empty means it is not to change, so with both empty there would be nothing to do.
  // A value of false is a change: it clears the flag.
  if (!seen && !flagged) return fail(Error("At least one flag change is required", Error::Kind::kInvalidInput));
  // The destination fields stay at their defaults, as a flag change has none.
  return enqueue_pending_operation(NewPendingOperation{
      .account_id = std::string(account_id),
      .kind = PendingOperationKind::set_flags,
      .source_mailbox_hash = std::string(mailbox_hash),
      .envelope_hash = std::string(envelope_hash),
      .seen = seen,
      .flagged = flagged,
  });
}

// Shared by copy and move, which differ here only in the kind. `destination` is kept as the caller
// gave it, beside the hash it resolves to.
Result<PendingOperation> ChangeQueue::enqueue_copy_or_move_operation(std::string_view account_id,
                                                                     std::string_view source_mailbox_hash,
                                                                     std::string_view destination,
                                                                     std::string_view envelope_hash,
                                                                     PendingOperationKind kind) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // Resolved on the connection that then queues the change. A destination that cannot be resolved
  // ends the call before anything is written.
  auto destination_hash = MessageCache::resolve_mailbox_hash_with_conn(*connection, account_id, destination);
  if (!destination_hash) return fail(std::move(destination_hash.error()));
  // Turns down the plain case before the copy is looked up. The later check on the copy's present
  // mailbox is still needed.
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
  // The message stays where it is; the queued change gets a key for the copy it will make.
  return enqueue_copy_or_move_operation(account_id, source_mailbox_hash, destination, envelope_hash,
                                        PendingOperationKind::copy_message);
}

Result<PendingOperation> ChangeQueue::enqueue_move_operation(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             std::string_view envelope_hash) const {
  // A move gets a copy key as well, since the message takes a new place in the destination.
  return enqueue_copy_or_move_operation(account_id, source_mailbox_hash, destination, envelope_hash,
                                        PendingOperationKind::move_message);
}

Result<PendingOperation> ChangeQueue::enqueue_delete_operation(std::string_view account_id,
                                                               std::string_view mailbox_hash,
                                                               std::string_view envelope_hash) const {
  // Only queues the deletion; no message row is touched here.
  return enqueue_pending_operation(NewPendingOperation{
      .account_id = std::string(account_id),
      .kind = PendingOperationKind::delete_message,
      .source_mailbox_hash = std::string(mailbox_hash),
      .envelope_hash = std::string(envelope_hash),
  });
}

}  // namespace wrenbox_core::mail_store
