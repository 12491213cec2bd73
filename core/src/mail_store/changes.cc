// Cache changes after an operation succeeded on the server: flags, move, copy and delete,
// each in one transaction that keeps the mailbox counters and full-text rows in step. A
// move, copy or delete may rewrite or fail queued changes of the message in the same
// transaction, so it runs on a durable connection (see DurableConnection).
#include <set>

#include "queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// The cached row of one message: its rowid, flags and raw path.
struct CachedRow {
  int64_t rowid = 0;
  uint32_t flags = 0;
  std::string raw_path;

  int64_t unseen_weight() const { return (flags & kFlagSeen) ? 0 : 1; }
};

Result<std::optional<CachedRow>> find_row(sqlite::Connection& connection, std::string_view account_id,
                                          std::string_view mailbox_hash, std::string_view envelope_hash) {
  auto query = connection.prepare(
      "SELECT rowid, flags, raw_path FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2 AND envelope_hash = ?3");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash, envelope_hash);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<CachedRow>();
  auto rowid = query->column_int64(0);
  auto flags = query->column_int64(1);
  auto raw_path = query->column_text(2);
  if (!rowid) return fail(std::move(rowid.error()));
  if (!flags) return fail(std::move(flags.error()));
  if (!raw_path) return fail(std::move(raw_path.error()));
  return CachedRow{*rowid, static_cast<uint32_t>(static_cast<uint64_t>(*flags)), std::move(*raw_path)};
}

Result<CachedRow> require_row(sqlite::Connection& connection, std::string_view account_id,
                              std::string_view mailbox_hash, std::string_view envelope_hash) {
  auto row = find_row(connection, account_id, mailbox_hash, envelope_hash);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(missing_message_error(envelope_hash, account_id));
  return std::move(**row);
}

// Moves a mailbox's counters; decrements stop at 0.
Status adjust_counters(sqlite::Connection& connection, std::string_view account_id, std::string_view mailbox_hash,
                       int64_t total_delta, int64_t unseen_delta, int64_t now) {
  auto done = connection.run(
      "UPDATE mailboxes SET total = MAX(0, total + ?3), unseen = MAX(0, unseen + ?4), updated_at = ?5 "
      "WHERE account_id = ?1 AND hash = ?2",
      account_id, mailbox_hash, total_delta, unseen_delta, now);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Status delete_fts_row(sqlite::Connection& connection, int64_t rowid) {
  auto done = connection.run("DELETE FROM message_fts WHERE rowid = ?1", rowid);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The full-text row of a message row, copied from it under the same rowid.
Status insert_fts_row(sqlite::Connection& connection, int64_t rowid) {
  auto done = connection.run(
      "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
      "body_text) SELECT rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, body_text "
      "FROM messages WHERE rowid = ?1",
      rowid);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The source row of a move or copy, and whether the destination already holds a row
// with the hash the message has there.
struct Transfer {
  CachedRow source;
  bool destination_has_it = false;
};

Result<Transfer> find_transfer(sqlite::Connection& connection, std::string_view account_id,
                               std::string_view source_mailbox_hash, std::string_view envelope_hash,
                               std::string_view destination_mailbox_hash, std::string_view placed_as) {
  auto source = require_row(connection, account_id, source_mailbox_hash, envelope_hash);
  if (!source) return fail(std::move(source.error()));
  auto destination = find_row(connection, account_id, destination_mailbox_hash, placed_as);
  if (!destination) return fail(std::move(destination.error()));
  return Transfer{std::move(*source), destination->has_value()};
}

// A change of the message still to be made (queued, or failed and so open to a retry), or
// the one running, as the walk over its queue sees it.
struct WaitingChange {
  int64_t rowid = 0;
  PendingOperationKind kind = PendingOperationKind::set_flags;
  bool running = false;
  std::string source;
  std::string destination;

  bool transfers() const {
    return kind == PendingOperationKind::move_message || kind == PendingOperationKind::copy_message;
  }
};

Result<std::vector<WaitingChange>> waiting_changes(sqlite::Connection& connection, std::string_view account_id,
                                                   std::string_view envelope_hash) {
  auto query = connection.prepare(
      "SELECT rowid, kind, status, source_mailbox_hash, destination_mailbox_hash FROM pending_operations "
      "WHERE account_id = ?1 AND envelope_hash = ?2 AND status IN ('queued', 'running', 'failed') ORDER BY rowid");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, envelope_hash);
  std::vector<WaitingChange> changes;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return changes;
    sqlite::RowReader read(*query);
    WaitingChange change;
    change.rowid = read.integer(0);
    const std::string kind = read.text(1);
    change.running = read.text(2) == kPendingRunning;
    change.source = read.text(3);
    change.destination = read.text(4);
    if (read.error()) return fail(*read.error());
    auto parsed = parse_pending_operation_kind(kind);
    if (!parsed) return fail(std::move(parsed.error()));
    change.kind = *parsed;
    changes.push_back(std::move(change));
  }
}

// The changes that name the copy of the message a move or copy from the source placed in
// the destination, and the mailboxes where the lists show that copy once they are all
// made. While the move or copy waited, the lists showed the message in the destination
// under the key it had in the source: a change queued after it there names that copy, and
// so does one where a later move or copy of that copy shows it. A move or copy of another
// copy into such a mailbox (the message copied there before, or moved back) shows the
// other copy there from then on, and what is queued there afterwards names that one. The
// source's own message, and every change queued before the move or copy, are not its.
// The move or copy is the running one of the message from the source; when none runs
// (the cache changed by itself), one made before all the message's changes.
struct Followers {
  std::vector<int64_t> rowids;
  std::set<std::string> shown_in;
};

Followers followers_of(const std::vector<WaitingChange>& changes, std::string_view source,
                       std::string_view destination) {
  int64_t after = 0;
  for (const auto& change : changes) {
    if (change.running && change.transfers() && change.source == source) {
      after = change.rowid;
      break;
    }
  }
  Followers followers{.rowids = {}, .shown_in = {std::string(destination)}};
  for (const auto& change : changes) {
    if (change.rowid <= after || change.running) continue;
    if (followers.shown_in.contains(change.source)) {
      followers.rowids.push_back(change.rowid);
      if (change.kind == PendingOperationKind::move_message || change.kind == PendingOperationKind::delete_message)
        followers.shown_in.erase(change.source);
      if (change.transfers()) followers.shown_in.insert(change.destination);
    } else if (change.transfers()) {
      followers.shown_in.erase(change.destination);
    }
  }
  return followers;
}

// The changes that name the copy the move or copy placed in the destination follow it to
// the key of its place there (placed_as). A row of the lists may still name that copy by
// its old key where they showed it; the store keeps where that key leads now (see
// followed_key_with_conn).
Status follow_to_new_place(DurableConnection& connection, std::string_view account_id,
                           std::string_view source_mailbox_hash, std::string_view envelope_hash,
                           std::string_view destination_mailbox_hash, std::string_view placed_as, int64_t now) {
  if (placed_as == envelope_hash) return {};  // no new place to follow it to
  auto changes = waiting_changes(connection, account_id, envelope_hash);
  if (!changes) return fail(std::move(changes.error()));
  const Followers followers = followers_of(*changes, source_mailbox_hash, destination_mailbox_hash);
  for (int64_t rowid : followers.rowids) {
    // Their message is now numbered by the destination: they are addressed under its
    // UIDVALIDITY, which the replay checked against the server before placing the copy.
    auto done = connection.run(
        "UPDATE pending_operations SET envelope_hash = ?2, updated_at = ?3, addressed_uidvalidity = "
        "(SELECT uidvalidity FROM mailbox_uidvalidity AS u WHERE u.account_id = pending_operations.account_id "
        "AND u.mailbox_hash = pending_operations.source_mailbox_hash) WHERE rowid = ?1",
        rowid, placed_as, now);
    if (!done) return fail(std::move(done.error()));
  }
  for (const auto& shown_in : followers.shown_in) {
    auto kept = connection.run(
        "INSERT OR REPLACE INTO followed_keys (account_id, mailbox_hash, envelope_hash, followed_to, placed_in, "
        "placed_uidvalidity, followed_at) VALUES (?1, ?2, ?3, ?4, ?5, (SELECT uidvalidity FROM mailbox_uidvalidity "
        "WHERE account_id = ?1 AND mailbox_hash = ?5), ?6)",
        account_id, shown_in, envelope_hash, placed_as, destination_mailbox_hash, now);
    if (!kept) return fail(std::move(kept.error()));
  }
  return {};
}

// One message's row moved to the destination, keyed there by placed_as, within the
// caller's transaction.
Status move_row(DurableConnection& connection, std::string_view account_id, std::string_view source_mailbox_hash,
                std::string_view envelope_hash, std::string_view destination_mailbox_hash, std::string_view placed_as,
                int64_t now) {
  auto transfer = find_transfer(connection, account_id, source_mailbox_hash, envelope_hash, destination_mailbox_hash,
                                placed_as);
  if (!transfer) return fail(std::move(transfer.error()));
  const CachedRow* row = &transfer->source;
  const bool already_there = transfer->destination_has_it;
  if (auto cleared = delete_fts_row(connection, row->rowid); !cleared) return cleared;

  Result<int64_t> changed =
      already_there
          ? connection.run("DELETE FROM messages WHERE rowid = ?1", row->rowid)
          : connection.run("UPDATE messages SET mailbox_hash = ?2, envelope_hash = ?3, updated_at = ?4 "
                           "WHERE rowid = ?1",
                           row->rowid, destination_mailbox_hash, placed_as, now);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(missing_message_error(envelope_hash, account_id));
  if (!already_there) {
    if (auto indexed = insert_fts_row(connection, row->rowid); !indexed) return indexed;
  }
  if (auto counted = adjust_counters(connection, account_id, source_mailbox_hash, -1, -row->unseen_weight(), now);
      !counted) {
    return counted;
  }
  if (!already_there) {
    if (auto counted = adjust_counters(connection, account_id, destination_mailbox_hash, 1, row->unseen_weight(), now);
        !counted) {
      return counted;
    }
  }
  if (auto followed = follow_to_new_place(connection, account_id, source_mailbox_hash, envelope_hash,
                                         destination_mailbox_hash, placed_as, now);
      !followed) {
    return followed;
  }
  return {};
}

// One message's row copied to the destination, keyed there by placed_as, within the
// caller's transaction.
Status copy_row(DurableConnection& connection, std::string_view account_id, std::string_view source_mailbox_hash,
                std::string_view envelope_hash, std::string_view destination_mailbox_hash, std::string_view placed_as,
                int64_t now) {
  auto transfer = find_transfer(connection, account_id, source_mailbox_hash, envelope_hash, destination_mailbox_hash,
                                placed_as);
  if (!transfer) return fail(std::move(transfer.error()));
  const CachedRow* row = &transfer->source;
  if (auto followed = follow_to_new_place(connection, account_id, source_mailbox_hash, envelope_hash,
                                         destination_mailbox_hash, placed_as, now);
      !followed) {
    return followed;
  }
  if (transfer->destination_has_it) return {};
  auto inserted = connection.run(
      "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, in_reply_to, references_json, "
      "parent_message_id, thread_id, subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, "
      "has_attachments, thread_hash, raw_path, headers_json, body_text, size, updated_at, server_message_id, "
      "server_size, server_internal_date) "
      "SELECT account_id, ?2, ?4, message_id, in_reply_to, references_json, parent_message_id, thread_id, "
      "subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, "
      "raw_path, headers_json, body_text, size, ?3, server_message_id, server_size, server_internal_date "
      "FROM messages WHERE rowid = ?1",
      row->rowid, destination_mailbox_hash, now, placed_as);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 0) return fail(missing_message_error(envelope_hash, account_id));
  if (auto indexed = insert_fts_row(connection, connection.last_insert_rowid()); !indexed) return indexed;
  return adjust_counters(connection, account_id, destination_mailbox_hash, 1, row->unseen_weight(), now);
}

}  // namespace

Result<bool> raw_path_still_named(sqlite::Connection& connection, std::string_view raw_path) {
  auto query = connection.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE raw_path = ?1)");
  if (!query) return fail(std::move(query.error()));
  query->bind(1, raw_path);
  if (auto stepped = query->step(); !stepped) return fail(std::move(stepped.error()));
  auto named = query->column_int64(0);
  if (!named) return fail(std::move(named.error()));
  return *named != 0;
}

Result<std::optional<std::string>> MessageCache::followed_key_with_conn(sqlite::Connection& connection,
                                                                      std::string_view account_id,
                                                                      std::string_view mailbox_hash,
                                                                      std::string_view envelope_hash) {
  // The key is a UID of the mailbox the copy was placed in: once that mailbox is numbered
  // afresh it names another message, or none.
  auto query = connection.prepare(
      "SELECT f.followed_to FROM followed_keys AS f WHERE f.account_id = ?1 AND f.mailbox_hash = ?2 "
      "AND f.envelope_hash = ?3 AND f.placed_uidvalidity IS (SELECT u.uidvalidity FROM mailbox_uidvalidity AS u "
      "WHERE u.account_id = ?1 AND u.mailbox_hash = f.placed_in)");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash, envelope_hash);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto followed = query->column_text(0);
  if (!followed) return fail(std::move(followed.error()));
  return std::optional<std::string>(std::move(*followed));
}

uint32_t apply_flag_changes(uint32_t flags, const FlagChanges& changes) {
  const auto apply = [&](std::optional<bool> change, uint32_t bit) {
    if (change) flags = *change ? (flags | bit) : (flags & ~bit);
  };
  apply(changes.seen, kFlagSeen);
  apply(changes.flagged, kFlagFlagged);
  return flags;
}

Status MessageCache::update_flags(std::string_view account_id, std::string_view mailbox_hash,
                                  std::string_view envelope_hash, const FlagChanges& changes) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto row = require_row(*connection, account_id, mailbox_hash, envelope_hash);
  if (!row) return fail(std::move(row.error()));
  const int64_t now = unix_now();
  const uint32_t flags = apply_flag_changes(row->flags, changes);
  auto written = connection->run("UPDATE messages SET flags = ?2, updated_at = ?3 WHERE rowid = ?1", row->rowid,
                                 static_cast<int64_t>(flags), now);
  if (!written) return fail(std::move(written.error()));
  if ((flags & kFlagSeen) != (row->flags & kFlagSeen)) {
    const int64_t unseen_delta = (flags & kFlagSeen) ? -1 : 1;
    if (auto counted = adjust_counters(*connection, account_id, mailbox_hash, 0, unseen_delta, now); !counted) {
      return counted;
    }
  }
  return transaction->commit();
}

Status MessageCache::move_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                         std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                                         std::string_view destination_envelope_hash) const {
  return transfer_cached_messages(account_id, source_mailbox_hash, destination_mailbox_hash,
                                  {{std::string(envelope_hash), std::string(destination_envelope_hash)}}, true);
}

Status MessageCache::copy_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                         std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                                         std::string_view destination_envelope_hash) const {
  return transfer_cached_messages(account_id, source_mailbox_hash, destination_mailbox_hash,
                                  {{std::string(envelope_hash), std::string(destination_envelope_hash)}}, false);
}

Status MessageCache::transfer_cached_messages(std::string_view account_id, std::string_view source_mailbox_hash,
                                              std::string_view destination_mailbox_hash,
                                              const std::vector<std::pair<std::string, std::string>>& placed,
                                              bool move) const {
  auto connection = connections_.connect_durable();  // may rewrite the queued changes that follow the messages
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  for (const auto& [envelope_hash, destination_envelope_hash] : placed) {
    const std::string_view placed_as = destination_envelope_hash.empty() ? envelope_hash : destination_envelope_hash;
    auto done = move ? move_row(*connection, account_id, source_mailbox_hash, envelope_hash, destination_mailbox_hash,
                                placed_as, now)
                     : copy_row(*connection, account_id, source_mailbox_hash, envelope_hash, destination_mailbox_hash,
                                placed_as, now);
    if (!done) return done;
  }
  return transaction->commit();
}

Status MessageCache::delete_cached_message(std::string_view account_id, std::string_view mailbox_hash,
                                           std::string_view envelope_hash) const {
  return delete_cached_messages(account_id, mailbox_hash, {std::string(envelope_hash)});
}

Status MessageCache::delete_cached_messages(std::string_view account_id, std::string_view mailbox_hash,
                                            const std::vector<std::string>& envelope_hashes) const {
  return delete_cached_rows(account_id, mailbox_hash, envelope_hashes, false, std::nullopt);
}

Status MessageCache::forget_message_gone_from_server(std::string_view account_id, std::string_view mailbox_hash,
                                                     std::string_view envelope_hash) const {
  return delete_cached_rows(account_id, mailbox_hash, {std::string(envelope_hash)}, true, std::nullopt);
}

Status MessageCache::drop_replaced_message(std::string_view account_id, std::string_view mailbox_hash,
                                           std::string_view envelope_hash) const {
  return delete_cached_rows(account_id, mailbox_hash, {std::string(envelope_hash)}, false,
                            std::string(kReplacedText));
}

// Deletes the messages' cached rows and their full-text rows in one transaction, keeps
// the mailbox counters in step, fails the rows' queued changes when given a reason, and
// removes each raw file no other row names. A row that is not there is an error, unless
// gone_is_done.
Status MessageCache::delete_cached_rows(std::string_view account_id, std::string_view mailbox_hash,
                                        const std::vector<std::string>& envelope_hashes, bool gone_is_done,
                                        const std::optional<std::string>& fail_changes_with) const {
  auto connection = connections_.connect_durable();  // may fail the queued changes of the rows
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  std::vector<std::string> unnamed_raw_paths;
  for (const auto& envelope_hash : envelope_hashes) {
    auto found = find_row(*connection, account_id, mailbox_hash, envelope_hash);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      if (gone_is_done) continue;
      return fail(missing_message_error(envelope_hash, account_id));
    }
    const CachedRow& row = **found;
    if (auto cleared = delete_fts_row(*connection, row.rowid); !cleared) return cleared;
    auto deleted = connection->run("DELETE FROM messages WHERE rowid = ?1", row.rowid);
    if (!deleted) return fail(std::move(deleted.error()));
    if (*deleted == 0) return fail(missing_message_error(envelope_hash, account_id));
    if (auto counted = adjust_counters(*connection, account_id, mailbox_hash, -1, -row.unseen_weight(), now);
        !counted) {
      return counted;
    }
    if (fail_changes_with) {
      auto failed = fail_changes_of_dropped_rows(*connection, account_id, std::string(mailbox_hash), envelope_hash,
                                                 *fail_changes_with);
      if (!failed) return fail(std::move(failed.error()));
    }
    auto named = raw_path_still_named(*connection, row.raw_path);
    if (!named) return fail(std::move(named.error()));
    if (!*named) unnamed_raw_paths.push_back(row.raw_path);
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  for (const auto& raw_path : unnamed_raw_paths) remove_unreferenced_raw_file(raw_path, "Unable to remove raw message");
  return {};
}

}  // namespace wrenbox_core::mail_store
