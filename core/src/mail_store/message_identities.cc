// The identities cached rows record of their messages (see message_identity.h): read for
// the checks that compare them with the server's, written for rows that predate them.
#include <fmt/format.h>

#include <iterator>

#include "queries.h"
#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// Reads one row of kIdentityColumns.
Result<std::pair<std::string, CachedMessageIdentity>> read_identity(sqlite::Statement& query) {
  // The reader takes columns by position, so these indexes must follow the column order of
  // kIdentityColumns.
  sqlite::RowReader read(query);
  std::string envelope = read.text(0);
  CachedMessageIdentity identity;
  identity.size = static_cast<uint64_t>(read.integer(1));
  identity.message_id = read.text(2);
  identity.date_header = read.text(3);
  std::optional<std::string> server_message_id = read.optional_text(4);
  std::optional<int64_t> server_size = read.optional_integer(5);
  std::optional<int64_t> server_internal_date = read.optional_integer(6);
  // The reader keeps a failed read until asked, so this one test stands for the seven reads above
  // and must come before the values are used.
  if (read.error()) return fail(*read.error());
  // A NULL server_size leaves the server identity empty even if the other two server columns hold
  // something. That is how a caller tells a row that predates the identities from one that has
  // them.
  identity.server = recorded_identity(std::move(server_message_id), server_size, server_internal_date);
  return std::pair{std::move(envelope), std::move(identity)};
}

// The text ends inside its WHERE clause so that a further condition can be appended to it.
constexpr std::string_view kIdentityColumns =
    "SELECT envelope_hash, size, message_id, date_header, server_message_id, server_size, server_internal_date "
    "FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2";

}  // namespace

// Maps envelope hashes to identities for the whole mailbox, or for one hash when it is given. A
// hash that no row has gives an empty map, not an error; a failure at a later row drops what was
// gathered before it.
Result<std::unordered_map<std::string, CachedMessageIdentity>> MessageCache::cached_message_identities(
    std::string_view account_id, std::string_view mailbox_hash, std::optional<std::string_view> envelope_hash) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(envelope_hash ? fmt::format("{} AND envelope_hash = ?3", kIdentityColumns)
                                                 : std::string(kIdentityColumns));
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash);
  // Bound apart from the other two because ?3 exists only in the longer statement.
  if (envelope_hash) query->bind(3, *envelope_hash);
  std::unordered_map<std::string, CachedMessageIdentity> identities;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return identities;
    auto identity = read_identity(*query);
    if (!identity) return fail(std::move(identity.error()));
    identities.insert(std::move(*identity));
  }
}

// Fills in server identities for rows that have none. An envelope that matches no row, or whose
// row already has an identity, is passed over without an error.
Status MessageCache::record_message_identities(
    std::string_view account_id, std::string_view mailbox_hash,
    const std::vector<std::pair<std::string, MessageIdentity>>& identities) const {
  // Returns before the writer connection and the write transaction are taken, as there is nothing
  // to write.
  if (identities.empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  // One transaction holds the whole list: commit is reached only after each update has succeeded.
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  // The test on server_size keeps an identity that is already recorded. If the list holds one
  // envelope twice, the first entry fills the row and the second no longer matches. A size of 0 is
  // not NULL, so it counts as recorded.
  auto update = connection->prepare(
      "UPDATE messages SET server_message_id = ?4, server_size = ?5, server_internal_date = ?6 "
      "WHERE account_id = ?1 AND mailbox_hash = ?2 AND envelope_hash = ?3 AND server_size IS NULL");
  if (!update) return fail(std::move(update.error()));
  for (const auto& [envelope, identity] : identities) {
    // The statement is prepared once and run for each entry; SQLite takes new bindings only after
    // a reset.
    update->reset();
    update->bind_all(account_id, mailbox_hash, envelope, identity.message_id, static_cast<int64_t>(identity.size),
                     identity.internal_date);
    if (auto done = update->run(); !done) return done;
  }
  return transaction->commit();
}

// Uses the same test on server_size as record_message_identities, so the rows found here are the
// ones that method can still fill.
Result<std::unordered_set<std::string>> MessageCache::envelopes_without_identity(std::string_view account_id,
                                                                                 std::string_view mailbox_hash) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      "SELECT envelope_hash FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2 AND server_size IS NULL");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash);
  auto envelopes = read_all_rows(*query, &first_text_column);
  if (!envelopes) return fail(std::move(envelopes.error()));
  return std::unordered_set<std::string>(std::make_move_iterator(envelopes->begin()),
                                         std::make_move_iterator(envelopes->end()));
}

Result<std::vector<std::string>> MessageCache::newest_envelope_hashes(std::string_view account_id,
                                                                      std::string_view mailbox_hash,
                                                                      uint32_t limit) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  // Rows without a timestamp are left out, so the result can be shorter than the limit even when
  // the mailbox holds more messages.
  auto query = connection->prepare(
      "SELECT envelope_hash FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2 AND timestamp IS NOT NULL "
      "ORDER BY timestamp DESC LIMIT ?3");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash, int64_t{limit});
  return read_all_rows(*query, &first_text_column, limit);
}

}  // namespace wrenbox_core::mail_store
