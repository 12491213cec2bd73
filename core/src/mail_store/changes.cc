// Cache changes after an operation succeeded on the server: flags, move, copy and delete,
// each in one transaction that keeps the mailbox counters and full-text rows in step. A
// move, copy or delete may rewrite or fail queued changes of the message in the same
// transaction, so it runs on a durable connection (see DurableConnection).
#include "queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/waiting_copies.h"

namespace wrenbox_core::mail_store {
namespace {

// The cached row of one message: its rowid, flags and raw path.
struct CachedRow {
  // Also the rowid of the message's message_fts row, so one number addresses both tables.
  int64_t rowid = 0;
  uint32_t flags = 0;
  std::string raw_path;

  // What the message adds to its mailbox's unseen counter: callers add it where a row arrives and
  // subtract it where one leaves. An unseen message counts 1, a seen one 0.
  int64_t unseen_weight() const { return (flags & kFlagSeen) ? 0 : 1; }
};

// Tells three outcomes apart: an error when the query fails, an empty optional when no such row is
// cached, and the row otherwise. The three hashes are the primary key of messages, so one step is
// enough to find the row.
Result<std::optional<CachedRow>> find_row(sqlite::Connection& connection, std::string_view account_id,
                                          std::string_view mailbox_hash, std::string_view envelope_hash) {
  auto query = connection.prepare(
      "SELECT rowid, flags, raw_path FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2 AND envelope_hash = ?3");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash, envelope_hash);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  // Absence is left to the caller to judge: require_row makes it an error, find_transfer takes it
  // as a free place in the destination, and delete_cached_rows may skip it.
  if (!*row) return std::optional<CachedRow>();
  auto rowid = query->column_int64(0);
  auto flags = query->column_int64(1);
  auto raw_path = query->column_text(2);
  if (!rowid) return fail(std::move(rowid.error()));
  if (!flags) return fail(std::move(flags.error()));
  if (!raw_path) return fail(std::move(raw_path.error()));
  // SQLite hands integers back as signed 64-bit values; the flags keep their low 32 bits.
  return CachedRow{*rowid, static_cast<uint32_t>(static_cast<uint64_t>(*flags)), std::move(*raw_path)};
}

// find_row for callers that cannot go on without the row: absence becomes the not-found error that
// names the message and the account.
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
  // The deltas are signed: total 5 with -1 becomes 4, while unseen 0 with -1 stays 0. The number
  // of changed rows is not looked at, so a mailbox without a row counts as success.
  auto done = connection.run(
      "UPDATE mailboxes SET total = MAX(0, total + ?3), unseen = MAX(0, unseen + ?4), updated_at = ?5 "
      "WHERE account_id = ?1 AND hash = ?2",
      account_id, mailbox_hash, total_delta, unseen_delta, now);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// Call this while the messages row still holds its indexed text: message_fts keeps no text of its
// own and reads from that row which words to take out. With the row already gone, its words would
// stay in the index.
Status delete_fts_row(sqlite::Connection& connection, int64_t rowid) {
  auto done = connection.run("DELETE FROM message_fts WHERE rowid = ?1", rowid);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The full-text row of a message row, copied from it under the same rowid.
Status insert_fts_row(sqlite::Connection& connection, int64_t rowid) {
  // Call this once the messages row is in its final state, since the values are read from it. A
  // rowid that is not in messages inserts nothing and still returns success.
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

// Only reads, so both answers describe the store before the transfer changes it. The source is
// looked up by envelope_hash and must exist; the destination is looked up by placed_as, since the
// message may have another key there, and may be absent.
Result<Transfer> find_transfer(sqlite::Connection& connection, std::string_view account_id,
                               std::string_view source_mailbox_hash, std::string_view envelope_hash,
                               std::string_view destination_mailbox_hash, std::string_view placed_as) {
  auto source = require_row(connection, account_id, source_mailbox_hash, envelope_hash);
  if (!source) return fail(std::move(source.error()));
  auto destination = find_row(connection, account_id, destination_mailbox_hash, placed_as);
  if (!destination) return fail(std::move(destination.error()));
  return Transfer{std::move(*source), destination->has_value()};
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
  // Comes before both ways of changing the row below, because the deletion needs the row as it was
  // indexed.
  if (auto cleared = delete_fts_row(connection, row->rowid); !cleared) return cleared;

  // With a row already under the destination key, the update would break the primary key, so the
  // source row goes and the destination's row stays as it is. Otherwise the row is re-keyed in
  // place and keeps its rowid, text and raw_path.
  Result<int64_t> changed =
      already_there
          ? connection.run("DELETE FROM messages WHERE rowid = ?1", row->rowid)
          : connection.run("UPDATE messages SET mailbox_hash = ?2, envelope_hash = ?3, updated_at = ?4 "
                           "WHERE rowid = ?1",
                           row->rowid, destination_mailbox_hash, placed_as, now);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(missing_message_error(envelope_hash, account_id));
  if (!already_there) {
    // Indexed again after the update, so that the full-text row carries the new mailbox_hash and
    // envelope_hash. When the destination had its own row, the source's full-text row is simply
    // gone.
    if (auto indexed = insert_fts_row(connection, row->rowid); !indexed) return indexed;
  }
  // The source loses a row in both cases. The weight comes from the copy of the row read at the
  // start, so it is still right after the row was deleted or re-keyed.
  if (auto counted = adjust_counters(connection, account_id, source_mailbox_hash, -1, -row->unseen_weight(), now);
      !counted) {
    return counted;
  }
  if (!already_there) {
    // The destination gains a row only if it had none. Moving an unseen message there gives -1/-1
    // (total/unseen) in the source and +1/+1 here; if it was there already, just the source's
    // -1/-1 applies.
    if (auto counted = adjust_counters(connection, account_id, destination_mailbox_hash, 1, row->unseen_weight(), now);
        !counted) {
      return counted;
    }
  }
  // Passes on the old and new place of the message, whether its row was re-keyed or dropped in
  // favour of the destination's. A failure here is returned before the caller commits, like those
  // above.
  if (auto followed = follow_placed_copy(connection, account_id, source_mailbox_hash, envelope_hash,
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
  // Done before the early return below, so that a copy whose row is already in the destination is
  // followed too.
  if (auto followed = follow_placed_copy(connection, account_id, source_mailbox_hash, envelope_hash,
                                         destination_mailbox_hash, placed_as, now);
      !followed) {
    return followed;
  }
  // The destination's row, its full-text row and its counters stay untouched; a second insert
  // under the same key would break the primary key.
  if (transfer->destination_has_it) return {};
  // Takes over the source row except for mailbox_hash, envelope_hash and updated_at. The copy
  // shares the source's raw_path, which is why a deletion asks raw_path_still_named before it
  // removes a file. A column added to messages must be named in both lists here, or the copy gets
  // its default. Note the numbering: ?3 is the time and ?4 the new key.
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
  // The copy has a rowid of its own, unlike a moved row. It is read right after the insert into
  // messages, before the full-text insert can replace the connection's last rowid.
  if (auto indexed = insert_fts_row(connection, connection.last_insert_rowid()); !indexed) return indexed;
  // The source keeps its row, so its counters stay: copying an unseen message adds 1 to total and
  // 1 to unseen in the destination, a seen one 1 and 0.
  return adjust_counters(connection, account_id, destination_mailbox_hash, 1, row->unseen_weight(), now);
}

}  // namespace

// Looks across accounts and mailboxes, since copies share a file. Asked on the connection that
// deleted a row, it no longer counts that row, even before the commit. SELECT EXISTS yields one
// row holding 0 or 1, so the absence of a row needs no branch.
Result<bool> raw_path_still_named(sqlite::Connection& connection, std::string_view raw_path) {
  auto query = connection.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE raw_path = ?1)");
  if (!query) return fail(std::move(query.error()));
  query->bind(1, raw_path);
  if (auto stepped = query->step(); !stepped) return fail(std::move(stepped.error()));
  auto named = query->column_int64(0);
  if (!named) return fail(std::move(named.error()));
  return *named != 0;
}

// Looks up where an old key leads after its message was placed elsewhere. IS is used because
// either numbering may be NULL: recorded 7 matches a current 7 but not 8, and a recorded NULL
// matches a mailbox with no numbering stored, which = would reject.
Result<std::optional<MessageKey>> MessageCache::followed_key_with_conn(sqlite::Connection& connection,
                                                                     std::string_view account_id,
                                                                     std::string_view mailbox_hash,
                                                                     std::string_view envelope_hash) {
  // The key is a UID of the mailbox the copy was placed in: once that mailbox is numbered
  // afresh it names another message, or none.
  auto query = connection.prepare(
      "SELECT f.placed_in, f.followed_to FROM followed_keys AS f WHERE f.account_id = ?1 AND f.mailbox_hash = ?2 "
      "AND f.envelope_hash = ?3 AND f.placed_uidvalidity IS (SELECT u.uidvalidity FROM mailbox_uidvalidity AS u "
      "WHERE u.account_id = ?1 AND u.mailbox_hash = f.placed_in)");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash, envelope_hash);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  // Empty both when nothing was recorded for the key and when placed_in has been renumbered since.
  if (!*row) return std::optional<MessageKey>();
  sqlite::RowReader read(*query);
  // Mailbox first, then the key within it. The reader's error is checked once after both columns,
  // before the key is handed out.
  MessageKey followed{read.text(0), read.text(1)};
  if (read.error()) return fail(*read.error());
  return std::optional<MessageKey>(std::move(followed));
}

// Each change has three states: unset keeps the bit, true sets it, false clears it. A flagged
// message given seen = true and flagged unset ends with both bits; bits other than these two pass
// through unchanged.
uint32_t apply_flag_changes(uint32_t flags, const FlagChanges& changes) {
  const auto apply = [&](std::optional<bool> change, uint32_t bit) {
    if (change) flags = *change ? (flags | bit) : (flags & ~bit);
  };
  apply(changes.seen, kFlagSeen);
  apply(changes.flagged, kFlagFlagged);
  return flags;
}

// Writes no queue table, so the plain writer connection does. The full-text index has no flags
// column and needs no update.
Status MessageCache::update_flags(std::string_view account_id, std::string_view mailbox_hash,
                                  std::string_view envelope_hash, const FlagChanges& changes) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  // Read inside the transaction that writes it, so the counter step below is worked out from the
  // flags being replaced.
  auto row = require_row(*connection, account_id, mailbox_hash, envelope_hash);
  if (!row) return fail(std::move(row.error()));
  const int64_t now = unix_now();
  const uint32_t flags = apply_flag_changes(row->flags, changes);
  auto written = connection->run("UPDATE messages SET flags = ?2, updated_at = ?3 WHERE rowid = ?1", row->rowid,
                                 static_cast<int64_t>(flags), now);
  if (!written) return fail(std::move(written.error()));
  // Unseen moves only when the seen bit flips: unseen to seen is -1, seen to unseen +1. Marking a
  // seen message seen again, or changing just the flagged bit, would otherwise skew the count. The
  // total is unaffected.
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
  // A batch of one pair, so single and batched moves follow the same rules; the last argument
  // chooses the move.
  return transfer_cached_messages(account_id, source_mailbox_hash, destination_mailbox_hash,
                                  {{std::string(envelope_hash), std::string(destination_envelope_hash)}}, true);
}

Status MessageCache::copy_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                         std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                                         std::string_view destination_envelope_hash) const {
  return transfer_cached_messages(account_id, source_mailbox_hash, destination_mailbox_hash,
                                  {{std::string(envelope_hash), std::string(destination_envelope_hash)}}, false);
}

// Pairs are (key in the source, key in the destination). They succeed together or not at all, as
// the first failure returns before the commit; an empty list commits nothing and succeeds. Between
// two different mailboxes, a key listed twice fails a move, whose source row is gone by then,
// while a repeated copy finds its row in place and passes.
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
    // An empty destination key means the message keeps its key: ("12", "40") goes to 40, ("12",
    // "") to 12. The view points into placed, which outlives it.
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

// A message that is not cached fails the whole batch, and the rows' queued changes are not failed
// here.
Status MessageCache::delete_cached_messages(std::string_view account_id, std::string_view mailbox_hash,
                                            const std::vector<std::string>& envelope_hashes) const {
  return delete_cached_rows(account_id, mailbox_hash, envelope_hashes, false, std::nullopt);
}

// A row already gone counts as done, so repeating the call succeeds.
Status MessageCache::forget_message_gone_from_server(std::string_view account_id, std::string_view mailbox_hash,
                                                     std::string_view envelope_hash) const {
  return delete_cached_rows(account_id, mailbox_hash, {std::string(envelope_hash)}, true, std::nullopt);
}

// Besides dropping the row, fails its queued changes with kReplacedText as the reason. A row that
// is not cached is an error here.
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
  // Files are removed only after the commit: a file deleted earlier could not be brought back if a
  // later message failed and the rows stayed.
  std::vector<std::string> unnamed_raw_paths;
  for (const auto& envelope_hash : envelope_hashes) {
    auto found = find_row(*connection, account_id, mailbox_hash, envelope_hash);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      // Skips the counters and the queued changes too, so a hash listed twice is counted once.
      // Without gone_is_done, the second one fails the batch.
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
    // Asked after this row's deletion, so it does not count itself. If two messages of the batch
    // share a file, the first still finds the second's row and the second finds none, so the path
    // is listed once.
    auto named = raw_path_still_named(*connection, row.raw_path);
    if (!named) return fail(std::move(named.error()));
    if (!*named) unnamed_raw_paths.push_back(row.raw_path);
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  // The rows are committed by now, so the method reports success whatever becomes of the files.
  // Files left behind by a stop at this point fall to the orphan sweep in MailStore::initialize.
  for (const auto& raw_path : unnamed_raw_paths) remove_unreferenced_raw_file(raw_path, "Unable to remove raw message");
  return {};
}

}  // namespace wrenbox_core::mail_store
