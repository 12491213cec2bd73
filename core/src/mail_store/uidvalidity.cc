/*
 * Keeps two per-mailbox records in SQLite, both keyed by account and mailbox hash: a UIDVALIDITY
 * on its own, and a sync point made of four numbers. The two live in separate tables, and no
 * statement here carries a value from one to the other, so a caller that wants them to agree must
 * write both. Each MessageCache method obtains its own connection, a writer for changes, so two
 * calls do not share one transaction. A missing record is a normal result, an empty optional or
 * map, while a database failure comes back as an error.
 */
#include "wrenbox_core/mail_store/change_address.h"
#include "wrenbox_core/mail_store/mail_store.h"

#include <optional>
#include <string>

namespace wrenbox_core::mail_store {

// Reads through the caller's connection, so code that already holds one, such as the naming of a
// waiting copy, need not open another.
Result<std::optional<uint64_t>> recorded_uidvalidity(sqlite::Connection& connection, std::string_view account_id,
                                                     std::string_view mailbox_hash) {
  auto query =
      connection.prepare("SELECT uidvalidity FROM mailbox_uidvalidity WHERE account_id = ?1 AND mailbox_hash = ?2");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  // The step succeeded but found no row: nothing is recorded for this mailbox, which callers can
  // tell apart from a recorded 0.
  if (!*row) return std::optional<uint64_t>();
  auto value = query->column_int64(0);
  if (!value) return fail(std::move(value.error()));
  // Undoes the signed cast made when storing; the largest 32-bit value, 4294967295, comes back
  // unchanged.
  return std::optional<uint64_t>(static_cast<uint64_t>(*value));
}

Result<std::optional<uint64_t>> MessageCache::mailbox_uidvalidity(std::string_view account_id,
                                                                  std::string_view mailbox_hash) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  return recorded_uidvalidity(*connection, account_id, mailbox_hash);
}

// Inserts the first value for a mailbox and overwrites it on later calls, so one row per mailbox
// remains and the earlier number is not kept.
Status MessageCache::set_mailbox_uidvalidity(std::string_view account_id, std::string_view mailbox_hash,
                                             uint64_t uidvalidity) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  // UIDVALIDITY is a 32-bit number, so it always fits SQLite's signed integer.
  auto written = connection->run(
      "INSERT INTO mailbox_uidvalidity (account_id, mailbox_hash, uidvalidity) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(account_id, mailbox_hash) DO UPDATE SET uidvalidity = excluded.uidvalidity",
      account_id, mailbox_hash, static_cast<int64_t>(uidvalidity));
  if (!written) return fail(std::move(written.error()));
  return {};
}

namespace {

// The account's recorded points, of one mailbox or (with none named) of all of them,
// keyed by mailbox hash.
Result<std::map<std::string, MailboxSyncPoint>> read_sync_points(const StoreConnections& store,
                                                                 std::string_view account_id,
                                                                 const std::optional<std::string>& mailbox_hash) {
  auto connection = store.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      "SELECT mailbox_hash, uidvalidity, uidnext, highest_modseq, message_count FROM mailbox_sync_points "
      "WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)");
  if (!query) return fail(std::move(query.error()));
  // An empty optional has to arrive as NULL: that makes the first half of the OR true for every
  // row of the account, so the mailbox test drops out.
  query->bind_all(account_id, mailbox_hash);
  std::map<std::string, MailboxSyncPoint> points;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    // The only successful way out of the loop. A failure on a later row discards the points
    // gathered so far, so callers never get a partial map.
    if (!*row) return points;
    sqlite::RowReader read(*query);
    // Column numbers follow the SELECT list, 0 for the hash up to 4 for message_count, so the two
    // must change together.
    std::string mailbox = read.text(0);
    MailboxSyncPoint point;
    point.uidvalidity = static_cast<uint64_t>(read.integer(1));
    point.uidnext = static_cast<uint64_t>(read.integer(2));
    point.highest_modseq = static_cast<uint64_t>(read.integer(3));
    point.exists = static_cast<uint64_t>(read.integer(4));
    // The reads above hand back plain values, so a failed one shows only here; checking before the
    // emplace keeps a badly read row out of the map.
    if (read.error()) return fail(*read.error());
    points.emplace(std::move(mailbox), point);
  }
}

}  // namespace

Result<std::optional<MailboxSyncPoint>> MessageCache::mailbox_sync_point(std::string_view account_id,
                                                                         std::string_view mailbox_hash) const {
  // Passing a filled optional limits the query to this mailbox; std::nullopt would select the
  // whole account.
  auto points = read_sync_points(connections_, account_id, std::string(mailbox_hash));
  if (!points) return fail(std::move(points.error()));
  if (points->empty()) return std::optional<MailboxSyncPoint>();
  // Every row matched the same hash, which is the map's key, so the first entry is the only one.
  return std::optional<MailboxSyncPoint>(points->begin()->second);
}

Result<std::map<std::string, MailboxSyncPoint>> MessageCache::mailbox_sync_points(std::string_view account_id) const {
  return read_sync_points(connections_, account_id, std::nullopt);
}

// Replaces the whole row rather than merging, so the caller must fill in all four numbers,
// including those that did not change.
Status MessageCache::set_mailbox_sync_point(std::string_view account_id, std::string_view mailbox_hash,
                                            const MailboxSyncPoint& point) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  // UIDVALIDITY and UIDNEXT are 32-bit numbers and a mod-sequence has at most 63 bits, so
  // all fit SQLite's signed integer.
  auto written = connection->run(
      "INSERT OR REPLACE INTO mailbox_sync_points "
      "(account_id, mailbox_hash, uidvalidity, uidnext, highest_modseq, message_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      account_id, mailbox_hash, static_cast<int64_t>(point.uidvalidity), static_cast<int64_t>(point.uidnext),
      static_cast<int64_t>(point.highest_modseq), static_cast<int64_t>(point.exists));
  if (!written) return fail(std::move(written.error()));
  return {};
}

// Afterwards mailbox_sync_point returns an empty optional for the mailbox, while its row in
// mailbox_uidvalidity is not touched by this statement. Deleting a point that was never stored
// matches no row, which SQLite does not treat as an error.
Status MessageCache::forget_mailbox_sync_point(std::string_view account_id, std::string_view mailbox_hash) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto deleted = connection->run("DELETE FROM mailbox_sync_points WHERE account_id = ?1 AND mailbox_hash = ?2",
                                 account_id, mailbox_hash);
  if (!deleted) return fail(std::move(deleted.error()));
  return {};
}

}  // namespace wrenbox_core::mail_store
