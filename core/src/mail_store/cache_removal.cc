// Dropping cached mail the server no longer stands behind: mailboxes that are gone from it,
// and a whole account whose server or login changed. Rows, full-text rows, sync points
// and raw files go together; the queued changes addressed to them fail with a text that
// says why, since their envelope hashes would name other messages (or nothing) now, and
// so do the running changes of a mailbox gone from the server (see DroppedChanges).
#include <fmt/format.h>

#include <map>
#include <system_error>

#include "queries.h"
#include "raw_files.h"
#include "read_queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

// The cached state of one mailbox (?2) of the account (?1), or of every mailbox of the
// account when ?2 is NULL, messages before their mailbox (the foreign key).
constexpr const char* kCacheDeletes[] = {
    "DELETE FROM message_fts WHERE rowid IN (SELECT rowid FROM messages WHERE account_id = ?1 "
    "AND (?2 IS NULL OR mailbox_hash = ?2))",
    "DELETE FROM messages WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
    "DELETE FROM sync_state WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
    "DELETE FROM mailbox_uidvalidity WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
    "DELETE FROM mailbox_sync_points WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
    "DELETE FROM unlisted_mailboxes WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
    "DELETE FROM mailboxes WHERE account_id = ?1 AND (?2 IS NULL OR hash = ?2)",
};

// Runs a query whose ?1 is the account and ?2 the mailbox, and collects the first column of its
// rows. No mailbox binds NULL, which the queries here take as the whole account.
Result<std::vector<std::string>> texts(sqlite::Connection& connection, std::string_view sql,
                                       std::string_view account_id, const std::optional<std::string>& mailbox_hash) {
  auto query = connection.prepare(sql);
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash);
  return read_all_rows(*query, &first_text_column);
}

// Deletes the cached state (only the messages and their full-text rows when
// messages_only) and returns the raw paths its rows named.
Result<std::vector<std::string>> delete_cached_state(sqlite::Connection& connection, std::string_view account_id,
                                                     const std::optional<std::string>& mailbox_hash,
                                                     bool messages_only = false) {
  // The paths must be read before the deletes, which remove the rows that name them. No file is
  // touched here: the caller deals with the files once its transaction is committed.
  auto raw_paths = texts(connection,
                         "SELECT raw_path FROM messages WHERE account_id = ?1 AND (?2 IS NULL OR mailbox_hash = ?2)",
                         account_id, mailbox_hash);
  if (!raw_paths) return fail(std::move(raw_paths.error()));
  // messages_only counts on the first two entries of kCacheDeletes being the full-text rows and
  // the messages. Their order matters too, because the full-text delete finds its rowids through
  // the messages table.
  const size_t statements = messages_only ? 2 : std::size(kCacheDeletes);
  for (size_t i = 0; i < statements; ++i) {
    if (auto done = connection.run(kCacheDeletes[i], account_id, mailbox_hash); !done)
      return fail(std::move(done.error()));
  }
  return raw_paths;
}

// The open changes `which` names end failed with the reason (see DroppedChanges).
Status fail_open_changes(DurableConnection& connection, std::string_view account_id,
                         const std::optional<std::string>& mailbox_hash, std::string_view reason,
                         DroppedChanges which = DroppedChanges::queued) {
  // Runs on the caller's connection and so within its open transaction: the failed changes are
  // committed together with the deletes or not at all.
  auto done = fail_changes_of_dropped_rows(connection, account_id, mailbox_hash, std::nullopt, reason, which);
  if (!done) return fail(std::move(done.error()));
  // The common case of no waiting changes leaves no line in the log.
  if (*done > 0)
    logging::info(kLog, "Failed {} {} changes account={}: {}", *done,
                  which == DroppedChanges::queued ? "queued" : "open", account_id, reason);
  return {};
}

// The account's cached mailboxes: hash to path.
Result<std::map<std::string, std::string>> mailbox_paths(sqlite::Connection& connection, std::string_view account_id) {
  auto query = connection.prepare("SELECT hash, path FROM mailboxes WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id);
  std::map<std::string, std::string> paths;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    // A step without a row is the normal end of the list; an account without cached mailboxes
    // gives an empty map.
    if (!*row) return paths;
    sqlite::RowReader read(*query);
    std::string hash = read.text(0), path = read.text(1);
    // Checked before the pair is stored, so a column that could not be read does not enter the map
    // as a mailbox.
    if (read.error()) return fail(*read.error());
    paths.emplace(std::move(hash), std::move(path));
  }
}

// The key is made from host and username only, so two origins that differ just in the port count
// as the same.
bool same_origin(const AccountOrigin& a, const AccountOrigin& b) { return a.key() == b.key(); }

// The two layers mean different things: a failed Result is a database error, an empty optional is
// an account whose origin was never recorded.
Result<std::optional<AccountOrigin>> recorded_origin(sqlite::Connection& connection, std::string_view account_id) {
  auto query = connection.prepare("SELECT host, port, username FROM account_origins WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id);
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<AccountOrigin>();
  sqlite::RowReader read(*query);
  AccountOrigin origin{read.text(0), static_cast<uint16_t>(read.integer(1)), read.text(2)};
  if (read.error()) return fail(*read.error());
  return std::optional<AccountOrigin>(std::move(origin));
}

}  // namespace

std::string mailbox_gone_text(const std::optional<std::string>& path) {
  if (!path) return "The mailbox is no longer on the server";
  return fmt::format("Mailbox `{}` is no longer on the server", *path);
}

std::string mailbox_gone_change_text(const std::optional<std::string>& path) {
  return mailbox_gone_text(path) + "; the change was not applied";
}

std::string AccountOrigin::key() const { return origin_key(host, username); }

// Call this after the commit. Earlier, a transaction that then failed would leave rows naming
// files that are gone. A path that another row still names is kept.
void MessageCache::remove_raw_files_unless_named(sqlite::Connection& connection,
                                                 const std::vector<std::string>& raw_paths) const {
  for (const auto& raw_path : raw_paths) {
    auto named = raw_path_still_named(connection, raw_path);
    if (!named) {
      // When the check itself fails the file stays: a leftover file only takes up space, while
      // deleting one in use would lose a message.
      logging::warn(kLog, "Leaving raw message whose use could not be checked path={}: {}", raw_path,
                    named.error().chain_text());
      continue;
    }
    if (!*named) remove_unreferenced_raw_file(raw_path, "Unable to remove raw message of a dropped mailbox");
  }
}

Result<std::map<std::string, std::string>> MessageCache::cached_mailbox_paths(std::string_view account_id) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  return mailbox_paths(*connection, account_id);
}

// Drops those of the given mailboxes that are cached and returns their paths; hashes the cache
// does not know are ignored. Rows and queued changes go in one transaction, and files and folders
// follow after it.
Result<std::vector<std::string>> MessageCache::remove_mailboxes(std::string_view account_id,
                                                                const std::unordered_set<std::string>& hashes) const {
  // Returns before opening a connection, so a call with nothing to drop does not take the write
  // transaction.
  if (hashes.empty()) return std::vector<std::string>();
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto cached = mailbox_paths(*connection, account_id);
  if (!cached) return fail(std::move(cached.error()));
  // Keeps the paths aside, because the deletes remove the mailbox rows and the path is still
  // needed for the failure text, the log and the result.
  std::vector<std::pair<std::string, std::string>> gone;  // hash, path
  for (const auto& [hash, path] : *cached)
    if (hashes.contains(hash)) gone.emplace_back(hash, path);
  std::vector<std::string> raw_paths, removed;
  for (const auto& [hash, path] : gone) {
    auto paths = delete_cached_state(*connection, account_id, hash);
    if (!paths) return fail(std::move(paths.error()));
    raw_paths.insert(raw_paths.end(), paths->begin(), paths->end());
    const std::string reason = mailbox_gone_change_text(path);
    // Unlike the other two callers, this one also fails running changes.
    if (auto failed = fail_open_changes(*connection, account_id, hash, reason, DroppedChanges::queued_and_running);
        !failed)
      return fail(failed.error());
    logging::info(kLog, "Dropped mailbox gone from the server account={} mailbox={} hash={}", account_id, path,
                  hash);
    removed.push_back(path);
  }
  // Nothing was written for hashes that are not cached, so there is nothing to commit.
  if (gone.empty()) return removed;
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  // The connection now sees the committed state, so a path is found in use only if a remaining row
  // names it.
  remove_raw_files_unless_named(*connection, raw_paths);
  for (const auto& [hash, path] : gone) {
    std::error_code ignored;  // the folder goes only when nothing is left in it
    // The "0" merely fills the last part of a path whose parent is the mailbox's folder.
    // std::filesystem::remove refuses a folder that is not empty, and that error is the one
    // ignored.
    if (auto folder = raw_path(account_id, hash, "0"); folder) std::filesystem::remove(folder->parent_path(), ignored);
  }
  return removed;
}

// Compares the account's origin with the recorded one and brings the cache in line. No record
// gives recorded; the same host and username gives unchanged. A different origin gives readdressed
// when the caller states through same_mail that it holds the same mail, and otherwise replaced,
// which drops the cached state. Dropping, failing changes and writing the record share one
// transaction.
Result<OriginChange> MailStore::adopt_account_origin(std::string_view account_id, const AccountOrigin& origin,
                                                     bool same_mail) const {
  auto connection = connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto recorded = recorded_origin(*connection, account_id);
  if (!recorded) return fail(std::move(recorded.error()));
  // An identical record needs no write, so this leaves without committing.
  if (*recorded && (*recorded)->host == origin.host && (*recorded)->port == origin.port &&
      (*recorded)->username == origin.username)
    return OriginChange::unchanged;
  OriginChange change = OriginChange::recorded;
  if (*recorded && same_origin(**recorded, origin)) {
    // Moving from port 143 to 993 with the same host and username lands here: the mail stays, and
    // only the stored row is brought up to date below.
    change = OriginChange::unchanged;  // spelt or reached otherwise: the record follows the file
  } else if (*recorded && same_mail) {
    // The server behind the new origin holds the cached mail: the changes made for it
    // are changes of this origin's mail.
    if (auto moved = readdress_to_origin(*connection, account_id, origin.key()); !moved)
      return fail(std::move(moved.error()));
    change = OriginChange::readdressed;
  } else if (*recorded) {
    // The whole account's files go in one sweep of its folder afterwards
    // (remove_orphan_raw_files), cheaper than checking each named path.
    if (auto deleted = delete_cached_state(*connection, account_id, std::nullopt); !deleted)
      return fail(std::move(deleted.error()));
    // Built from the keys of both origins, so a failed change can tell which login it was made
    // for.
    const std::string reason = other_login_text(account_id, origin.key(), (*recorded)->key());
    // Uses the default, queued: changes that are already running are not failed here.
    if (auto failed = fail_open_changes(*connection, account_id, std::nullopt, reason); !failed)
      return fail(failed.error());
    change = OriginChange::replaced;
  }
  // Written in the same transaction as the deletes. Otherwise an interruption between them could
  // leave the new origin recorded over the old login's mail, and the next call would report it as
  // unchanged.
  auto written = connection->run(
      "INSERT OR REPLACE INTO account_origins (account_id, host, port, username) VALUES (?1, ?2, ?3, ?4)", account_id,
      origin.host, static_cast<int64_t>(origin.port), origin.username);
  if (!written) return fail(std::move(written.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return change;
}

// For a mailbox whose UIDVALIDITY changed: its messages and their full-text rows go, its queued
// changes fail, and the new value is stored, while the mailbox's own row stays. Returns how many
// messages were dropped.
Result<uint32_t> MessageCache::drop_renumbered_mailbox(std::string_view account_id, std::string_view mailbox_hash,
                                                       uint64_t uidvalidity) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const std::optional<std::string> mailbox{std::string(mailbox_hash)};
  // The last argument is messages_only, which keeps the mailbox in the cached list;
  // remove_mailboxes leaves it out and so drops the mailbox too.
  auto raw_paths = delete_cached_state(*connection, account_id, mailbox, true);
  if (!raw_paths) return fail(std::move(raw_paths.error()));
  // The envelope hash is made from UID and mailbox name, so after a renumbering a queued change
  // could hit a different message; failing it prevents that.
  if (auto failed = fail_open_changes(*connection, account_id, mailbox, kRenumberedText); !failed)
    return fail(failed.error());
  // UIDVALIDITY is a 32-bit number, so it always fits SQLite's signed integer.
  auto written = connection->run(
      "INSERT INTO mailbox_uidvalidity (account_id, mailbox_hash, uidvalidity) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(account_id, mailbox_hash) DO UPDATE SET uidvalidity = excluded.uidvalidity",
      account_id, mailbox_hash, static_cast<int64_t>(uidvalidity));
  if (!written) return fail(std::move(written.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  // Comes after the commit, for files that no remaining row names.
  remove_raw_files_unless_named(*connection, *raw_paths);
  // The query returned one path per message row, so the number of paths is the number of messages
  // dropped.
  return static_cast<uint32_t>(raw_paths->size());
}

// Only reads. An account without a recorded origin matches any, since there is nothing to
// contradict it, and a change of port alone still matches.
Result<bool> MailStore::account_origin_matches(std::string_view account_id, const AccountOrigin& origin) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto recorded = recorded_origin(*connection, account_id);
  if (!recorded) return fail(std::move(recorded.error()));
  return !*recorded || same_origin(**recorded, origin);
}

}  // namespace wrenbox_core::mail_store
