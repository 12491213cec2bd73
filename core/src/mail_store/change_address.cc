// What a queued change was addressed under, and the checks that keep it from reaching
// any message but the one it was queued for.
#include "wrenbox_core/mail_store/change_address.h"

#include <fmt/format.h>

#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

// An absent value stays absent instead of becoming 0, so a later check can tell "not recorded"
// from a real number. The cast wraps modulo 2^64: a stored -1 reads as 18446744073709551615.
std::optional<uint64_t> read_number(const std::optional<int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

// The origin the store records for the account now, as origin_key().
Result<std::optional<std::string>> recorded_origin_key(sqlite::Connection& connection, std::string_view account_id) {
  auto query = connection.prepare("SELECT host, username FROM account_origins WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  // An account without a row is a success holding nothing, which callers must keep apart from a
  // failed read.
  if (!*row) return std::optional<std::string>();
  sqlite::RowReader read(*query);
  std::string host = read.text(0), username = read.text(1);
  if (read.error()) return fail(*read.error());
  return std::optional<std::string>(origin_key(host, username));
}

}  // namespace

std::string origin_key(std::string_view host, std::string_view username) {
  std::string_view bare = host;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  std::string lowered(bare);
  // The explicit A to Z range keeps the result independent of the locale and leaves bytes outside
  // ASCII untouched.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("{}@{}", username, lowered);
}

// Both origins are string views, so swapping them compiles and reverses the message: the current
// one comes first, the one the change was queued for second.
std::string other_login_text(std::string_view account_id, std::string_view now_origin,
                             std::string_view addressed_origin) {
  return fmt::format("Account `{}` now reads mail from {} in place of {}; the change was not applied", account_id,
                     now_origin, addressed_origin);
}

// Takes the strongest evidence both sides have. When both carry an identity, its answer is final
// and the rest is not looked at. Otherwise differing Message-IDs settle it, and equal or missing
// ones leave it to the size: the same Message-ID with sizes 1200 and 1300 is another message. A
// value missing on either side is no evidence, so two addresses with nothing in common to compare
// give false.
bool names_another_message(const ChangeAddress& addressed, const ChangeAddress& cached_now) {
  if (addressed.identity && cached_now.identity) return !same_message(*addressed.identity, *cached_now.identity);
  if (addressed.message_id && cached_now.message_id && *addressed.message_id != *cached_now.message_id) return true;
  return addressed.size && cached_now.size && *addressed.size != *cached_now.size;
}

// Returns the text for the first mismatch, from the widest to the narrowest: login, mailbox
// numbering, message. An empty result means that no difference was found, which is also the case
// when the address recorded nothing to compare.
std::optional<std::string> address_mismatch(const ChangeAddress& addressed, const ServerAnswer& answer,
                                            const std::optional<ChangeAddress>& cached_now) {
  if (addressed.origin && *addressed.origin != answer.origin)
    return fmt::format("the change was queued for {} but the server now answers for {}; the change was not applied",
                       *addressed.origin, answer.origin);
  // An answer of 0 counts as no numbering given. A change addressed under 7 passes here when the
  // answer is 0 and is refused when it is 8.
  if (addressed.uidvalidity && answer.uidvalidity != 0 && *addressed.uidvalidity != answer.uidvalidity)
    return std::string(kRenumberedText);
  if (cached_now && names_another_message(addressed, *cached_now)) return std::string(kReplacedText);
  return std::nullopt;
}

namespace {

// The Message-ID and size of the row cached under the key; nothing when none is. This is
// all a check for another message under the key needs.
Result<std::optional<ChangeAddress>> cached_message(sqlite::Connection& connection, std::string_view account_id,
                                                    std::string_view mailbox_hash, std::string_view envelope_hash) {
  // Origin and uidvalidity stay unset here; cached_address fills them in for callers that need the
  // whole address.
  ChangeAddress address;
  {
    // The inner block destroys the query before the function returns, so this read is not still
    // open when the caller runs its next statement.
    auto query = connection.prepare(
        "SELECT message_id, size, server_message_id, server_size, server_internal_date FROM messages "
        "WHERE account_id = ?1 AND mailbox_hash = ?2 AND envelope_hash = ?3");
    if (!query) return fail(std::move(query.error()));
    query->bind_all(account_id, mailbox_hash, envelope_hash);
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<ChangeAddress>();
    sqlite::RowReader read(*query);
    std::string message_id = read.text(0);
    const int64_t size = read.integer(1);
    address.identity = recorded_identity(read.optional_text(2), read.optional_integer(3), read.optional_integer(4));
    if (read.error()) return fail(*read.error());
    // An empty Message-ID is left unset, so that it counts as unknown and not as differing from a
    // recorded one.
    if (!message_id.empty()) address.message_id = std::move(message_id);
    // Set for each cached row, even at 0, so a change that recorded a size is compared by it
    // whenever identity and Message-ID have not decided.
    address.size = static_cast<uint64_t>(size);
  }
  return std::optional<ChangeAddress>(std::move(address));
}

}  // namespace

// Looks for the message first and reads the account's origin and the mailbox's uidvalidity only if
// a row is cached. Either may still be unset in the address returned.
Result<std::optional<ChangeAddress>> cached_address(sqlite::Connection& connection, std::string_view account_id,
                                                    std::string_view mailbox_hash, std::string_view envelope_hash) {
  // Each statement is finished before the next: an open read would keep a snapshot that
  // the caller's insert could not turn into a write once another writer has committed.
  auto cached = cached_message(connection, account_id, mailbox_hash, envelope_hash);
  // Passes on both a failed read and a key with no cached row.
  if (!cached || !*cached) return cached;
  // A reference into the result itself: the assignments below fill in what is returned at the end.
  ChangeAddress& address = **cached;
  auto origin = recorded_origin_key(connection, account_id);
  if (!origin) return fail(std::move(origin.error()));
  address.origin = std::move(*origin);
  auto uidvalidity = recorded_uidvalidity(connection, account_id, mailbox_hash);
  if (!uidvalidity) return fail(std::move(uidvalidity.error()));
  address.uidvalidity = *uidvalidity;
  return cached;
}

// Makes the checks of address_mismatch in the same order, but against what the store records now,
// since no server has answered yet. An empty result lets the retry go ahead.
Result<std::optional<std::string>> retry_refusal(sqlite::Connection& connection, std::string_view id) {
  std::string account_id, mailbox_hash, envelope_hash;
  ChangeAddress addressed;
  {
    auto query = connection.prepare(
        "SELECT account_id, source_mailbox_hash, addressed_origin, addressed_uidvalidity, envelope_hash, "
        "addressed_message_id, addressed_size, addressed_server_message_id, addressed_server_size, "
        "addressed_internal_date FROM pending_operations WHERE id = ?1");
    if (!query) return fail(std::move(query.error()));
    query->bind(1, id);
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    // An unknown id gives no refusal. retry_pending_operation has already loaded the operation by
    // then, so it reports a missing one itself.
    if (!*row) return std::optional<std::string>();
    sqlite::RowReader read(*query);
    account_id = read.text(0);
    mailbox_hash = read.text(1);
    addressed.origin = read.optional_text(2);
    addressed.uidvalidity = read_number(read.optional_integer(3));
    envelope_hash = read.text(4);
    addressed.message_id = read.optional_text(5);
    addressed.size = read_number(read.optional_integer(6));
    addressed.identity = recorded_identity(read.optional_text(7), read.optional_integer(8), read.optional_integer(9));
    if (read.error()) return fail(*read.error());
  }
  auto origin = recorded_origin_key(connection, account_id);
  if (!origin) return fail(std::move(origin.error()));
  // Both sides must be known: a change without a recorded origin, or an account without one, is
  // not refused on this ground.
  if (addressed.origin && *origin && **origin != *addressed.origin)
    return std::optional<std::string>(other_login_text(account_id, **origin, *addressed.origin));
  auto uidvalidity = recorded_uidvalidity(connection, account_id, mailbox_hash);
  if (!uidvalidity) return fail(std::move(uidvalidity.error()));
  if (addressed.uidvalidity && *uidvalidity && **uidvalidity != *addressed.uidvalidity)
    return std::optional<std::string>(std::string(kRenumberedText));
  // Login and numbering are settled above, so only the message itself is left to compare. With no
  // row cached under the key there is nothing to contradict the change, and it is not refused.
  auto cached = cached_message(connection, account_id, mailbox_hash, envelope_hash);
  if (!cached) return fail(std::move(cached.error()));
  if (*cached && names_another_message(addressed, **cached)) return std::optional<std::string>(kReplacedText);
  return std::optional<std::string>();
}

// The optional hashes set the scope. With neither, it covers the whole account; with a mailbox
// alone, changes that have it as source or destination; with both, the changes of that one message
// in its source mailbox. An envelope hash without a mailbox does not narrow anything, because a
// null ?2 already matches every row of the account. No transaction is opened here, so the updates
// form one write only within the caller's.
Result<int64_t> fail_changes_of_dropped_rows(DurableConnection& connection, std::string_view account_id,
                                             const std::optional<std::string>& mailbox_hash,
                                             const std::optional<std::string>& envelope_hash,
                                             std::string_view reason, DroppedChanges which) {
  auto failed = connection.run(
      "UPDATE pending_operations SET status = 'failed', last_error = ?4, updated_at = ?5, completed_at = ?5, "
      "unreachable_waits = 0, final_failure = 1 WHERE account_id = ?1 "
      "AND (status = 'queued' OR (?6 AND status = 'running')) "
      "AND (?2 IS NULL OR (?3 IS NULL AND (source_mailbox_hash = ?2 OR destination_mailbox_hash = ?2)) "
      "OR (source_mailbox_hash = ?2 AND envelope_hash = ?3))",
      account_id, mailbox_hash, envelope_hash, reason, change_clock_now(), which == DroppedChanges::queued_and_running);
  if (!failed) return failed;
  // Must come after the update above, because it searches for transfers already marked failed.
  auto behind = fail_changes_behind_failed_transfers(connection, account_id);
  if (!behind) return behind;
  // The count covers both steps: two changes failed directly and one waiting behind them give 3.
  return *failed + *behind;
}

// A queued change depends on an earlier copy or move when it works in that transfer's destination
// under the key the message has there: copy_key, or envelope_hash if that is null. Say a move from
// X to Y fails, a queued move takes the message from Y to Z, and a third change works on it in Z.
// The rounds change 1, 1 and 0 rows, and the result is 2.
Result<int64_t> fail_changes_behind_failed_transfers(DurableConnection& connection, std::string_view account_id) {
  int64_t failed = 0;
  // Each round fails the changes right behind a failed one; a chain of moves takes a
  // round per link.
  while (true) {
    // The rowid comparison spares changes queued before the transfer, which cannot rest on its
    // result. Running changes are left alone too.
    auto changed = connection.run(
        "UPDATE pending_operations AS p SET status = 'failed', last_error = ?2, updated_at = ?3, completed_at = ?3, "
        "unreachable_waits = 0, final_failure = 1 WHERE p.account_id = ?1 AND p.status = 'queued' AND EXISTS (SELECT 1 FROM "
        "pending_operations AS e WHERE e.account_id = p.account_id AND e.rowid < p.rowid AND e.status = 'failed' "
        "AND e.kind IN ('move_message', 'copy_message') AND e.destination_mailbox_hash = p.source_mailbox_hash "
        "AND COALESCE(e.copy_key, e.envelope_hash) = p.envelope_hash)",
        account_id, kFollowedFailedText, change_clock_now());
    if (!changed) return fail(std::move(changed.error()));
    // The loop ends because each round turns queued rows into failed ones and adds no queued row.
    if (*changed == 0) return failed;
    failed += *changed;
  }
}

// Failed changes are included, so a later retry_refusal compares them with the new origin. Changes
// with no recorded origin keep none, and those already under this origin are not counted. The
// origin must be in the form origin_key gives.
Result<int64_t> readdress_to_origin(DurableConnection& connection, std::string_view account_id,
                                    std::string_view origin) {
  return connection.run(
      "UPDATE pending_operations SET addressed_origin = ?2 WHERE account_id = ?1 AND status <> 'succeeded' "
      "AND addressed_origin IS NOT NULL AND addressed_origin <> ?2",
      account_id, origin);
}

// Pairs the address to hold the server's answer against with the message cached now. A running
// change supplies the address it was queued under; without one, the cached row serves as both.
Result<ChangeQueue::AddressToCheck> ChangeQueue::address_to_check(std::string_view account_id,
                                                                  std::string_view mailbox_hash,
                                                                  std::string_view envelope_hash) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  {
    // If several changes of the message are running, the lowest rowid decides which address is
    // used.
    auto query = connection->prepare(
        "SELECT addressed_origin, addressed_uidvalidity, addressed_message_id, addressed_size, "
        "addressed_server_message_id, addressed_server_size, addressed_internal_date FROM pending_operations "
        "WHERE account_id = ?1 AND source_mailbox_hash = ?2 AND envelope_hash = ?3 AND status = 'running' "
        "ORDER BY rowid LIMIT 1");
    if (!query) return fail(std::move(query.error()));
    query->bind_all(account_id, mailbox_hash, envelope_hash);
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      sqlite::RowReader read(*query);
      // The values are filled in by position, so this order must follow the fields of
      // ChangeAddress; origin and Message-ID are both optional texts and could be swapped without
      // an error.
      ChangeAddress address{read.optional_text(0), read_number(read.optional_integer(1)), read.optional_text(2),
                            read_number(read.optional_integer(3)),
                            recorded_identity(read.optional_text(4), read.optional_integer(5),
                                              read.optional_integer(6))};
      if (read.error()) return fail(*read.error());
      // Ends this read before the next statement on the same connection; the values needed are
      // already in address.
      query->reset();
      // Compared with the running change's own address, the row needs only what tells
      // one message from another.
      auto cached = cached_message(*connection, account_id, mailbox_hash, envelope_hash);
      if (!cached) return fail(std::move(cached.error()));
      return AddressToCheck{std::move(address), std::move(*cached)};
    }
  }
  auto cached = cached_address(*connection, account_id, mailbox_hash, envelope_hash);
  if (!cached) return fail(std::move(cached.error()));
  // value_or copies here, so the second use still finds the row intact. With nothing cached, the
  // address is blank and address_mismatch has nothing to object to.
  return AddressToCheck{cached->value_or(ChangeAddress{}), *cached};
}

}  // namespace wrenbox_core::mail_store
