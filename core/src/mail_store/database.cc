// Connections, schema, one-time migrations and row readers of the mail store.
#include <fmt/format.h>
#include <sqlite3.h>

#include <ctime>
#include <tuple>

#include "connections.h"
#include "raw_files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/waiting_copies.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kLog = "db";

// Bumped when the file's layout needs a one-time repair that the schema batch cannot
// express. 1: every message_fts row has the rowid of its messages row. 2: message_fts
// indexes the text of messages and keeps no copy of its own (an external-content table).
constexpr int kLayoutVersion = 2;

constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS mailboxes (
  account_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  parent_hash TEXT,
  special_usage TEXT NOT NULL,
  subscribed INTEGER NOT NULL,
  total INTEGER NOT NULL,
  unseen INTEGER NOT NULL,
  permissions_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  selectable INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (account_id, hash)
);
CREATE TABLE IF NOT EXISTS messages (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  envelope_hash TEXT NOT NULL,
  message_id TEXT NOT NULL,
  in_reply_to TEXT NOT NULL DEFAULT '',
  references_json TEXT NOT NULL DEFAULT '[]',
  parent_message_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  from_addr TEXT NOT NULL,
  to_addr TEXT NOT NULL,
  cc_addr TEXT NOT NULL,
  bcc_addr TEXT NOT NULL,
  date_header TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  has_attachments INTEGER NOT NULL,
  thread_hash TEXT NOT NULL,
  raw_path TEXT NOT NULL,
  headers_json TEXT NOT NULL,
  body_text TEXT NOT NULL,
  size INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_message_id TEXT,
  server_size INTEGER,
  server_internal_date INTEGER,
  PRIMARY KEY (account_id, mailbox_hash, envelope_hash),
  FOREIGN KEY (account_id, mailbox_hash) REFERENCES mailboxes(account_id, hash)
);
CREATE INDEX IF NOT EXISTS messages_mailbox_timestamp ON messages(account_id, mailbox_hash, timestamp DESC);
CREATE INDEX IF NOT EXISTS messages_message_id ON messages(account_id, message_id);
CREATE INDEX IF NOT EXISTS messages_raw_path ON messages(raw_path);
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
  account_id UNINDEXED,
  mailbox_hash UNINDEXED,
  envelope_hash UNINDEXED,
  subject,
  from_addr,
  to_addr,
  body_text,
  content='messages'
);
CREATE TABLE IF NOT EXISTS sync_state (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  last_synced_at INTEGER NOT NULL,
  behind_listing INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, mailbox_hash)
);
CREATE TABLE IF NOT EXISTS mailbox_uidvalidity (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  uidvalidity INTEGER NOT NULL,
  PRIMARY KEY (account_id, mailbox_hash)
);
CREATE TABLE IF NOT EXISTS mailbox_sync_points (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  uidvalidity INTEGER NOT NULL,
  uidnext INTEGER NOT NULL,
  highest_modseq INTEGER NOT NULL,
  message_count INTEGER NOT NULL,
  PRIMARY KEY (account_id, mailbox_hash)
);
CREATE TABLE IF NOT EXISTS account_origins (
  account_id TEXT PRIMARY KEY,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  username TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  raw_message TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  sent_at INTEGER,
  sent_copy_pending INTEGER NOT NULL DEFAULT 0,
  delivery_progress TEXT,
  sender_login TEXT,
  sender_address TEXT
);
CREATE INDEX IF NOT EXISTS outbox_status ON outbox(account_id, status, created_at);
CREATE TABLE IF NOT EXISTS pending_operations (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  source_mailbox_hash TEXT NOT NULL,
  destination_mailbox TEXT NOT NULL DEFAULT '',
  destination_mailbox_hash TEXT NOT NULL DEFAULT '',
  envelope_hash TEXT NOT NULL,
  seen INTEGER,
  flagged INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL,
  completed_at INTEGER,
  unreachable_waits INTEGER NOT NULL DEFAULT 0,
  copy_mark TEXT,
  addressed_origin TEXT,
  addressed_uidvalidity INTEGER,
  addressed_message_id TEXT,
  addressed_size INTEGER,
  addressed_server_message_id TEXT,
  addressed_server_size INTEGER,
  addressed_internal_date INTEGER,
  final_failure INTEGER NOT NULL DEFAULT 0,
  outcome_unknown INTEGER NOT NULL DEFAULT 0,
  copy_key TEXT
);
CREATE INDEX IF NOT EXISTS pending_operations_queue ON pending_operations(status, next_attempt_at, account_id);
CREATE INDEX IF NOT EXISTS pending_operations_message
  ON pending_operations(account_id, source_mailbox_hash, envelope_hash, status);
CREATE INDEX IF NOT EXISTS pending_operations_turn ON pending_operations(status, account_id);
CREATE INDEX IF NOT EXISTS pending_operations_envelope ON pending_operations(account_id, envelope_hash, status);
CREATE INDEX IF NOT EXISTS pending_operations_into
  ON pending_operations(account_id, destination_mailbox_hash, kind, status);
-- Where a key the lists gave a message under in a mailbox while a move or copy of it
-- waited leads once it ran: followed_to, the key of the message's place in placed_in,
-- valid while placed_in keeps the numbering placed_uidvalidity (NULL: none recorded).
CREATE TABLE IF NOT EXISTS followed_keys (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  envelope_hash TEXT NOT NULL,
  followed_to TEXT NOT NULL,
  placed_in TEXT NOT NULL,
  placed_uidvalidity INTEGER,
  followed_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, mailbox_hash, envelope_hash)
) WITHOUT ROWID;
-- A value that every write of pending_operations changing what the reads make of the
-- queue changes (and every write of unlisted_mailboxes, below), so that what the reads
-- keep of the queued changes between reads is known to be current
-- (ActiveOperationsCache). An update counts when it opens or closes a change
-- (queued and running are both open) or changes what it does to which message; one that
-- only counts an attempt, a wait or an error does not: while the server is away the
-- workers rewrite every waiting change at each try, and the lists stay as they were.
CREATE TABLE IF NOT EXISTS pending_operations_version (version INTEGER NOT NULL);
INSERT INTO pending_operations_version (version)
  SELECT random() WHERE NOT EXISTS (SELECT 1 FROM pending_operations_version);
CREATE TRIGGER IF NOT EXISTS pending_operations_inserted AFTER INSERT ON pending_operations
  BEGIN UPDATE pending_operations_version SET version = random(); END;
DROP TRIGGER IF EXISTS pending_operations_updated;
CREATE TRIGGER IF NOT EXISTS pending_operation_changed_for_reads AFTER UPDATE ON pending_operations
  WHEN (OLD.status IN ('queued', 'running')) IS NOT (NEW.status IN ('queued', 'running'))
    OR OLD.account_id IS NOT NEW.account_id OR OLD.kind IS NOT NEW.kind
    OR OLD.source_mailbox_hash IS NOT NEW.source_mailbox_hash
    OR OLD.destination_mailbox_hash IS NOT NEW.destination_mailbox_hash
    OR OLD.envelope_hash IS NOT NEW.envelope_hash OR OLD.seen IS NOT NEW.seen OR OLD.flagged IS NOT NEW.flagged
  BEGIN UPDATE pending_operations_version SET version = random(); END;
CREATE TRIGGER IF NOT EXISTS pending_operations_deleted AFTER DELETE ON pending_operations
  BEGIN UPDATE pending_operations_version SET version = random(); END;
-- The reads keep with the queued changes what they bring into each folder, read from the
-- cached rows of their messages (ListingOverlays): a change or removal of such a row (a
-- message a queued or running change names) moves the version too. A row of any other
-- message costs one probe of pending_operations_envelope. A new row needs none: a sync
-- never numbers a new message as one a change waits for, and the row a replayed copy
-- adds is followed by its change's end, which moves the version (and until then the
-- listing stands for it by what the copy brings in).
DROP TRIGGER IF EXISTS waiting_message_inserted;
CREATE TRIGGER IF NOT EXISTS waiting_message_updated
  AFTER UPDATE OF account_id, mailbox_hash, envelope_hash, message_id, thread_id, timestamp, flags, has_attachments
  ON messages
  WHEN EXISTS (SELECT 1 FROM pending_operations AS p WHERE p.account_id = OLD.account_id
    AND p.envelope_hash = OLD.envelope_hash AND p.status IN ('queued', 'running'))
    OR EXISTS (SELECT 1 FROM pending_operations AS p WHERE p.account_id = NEW.account_id
    AND p.envelope_hash = NEW.envelope_hash AND p.status IN ('queued', 'running'))
  BEGIN UPDATE pending_operations_version SET version = random(); END;
CREATE TRIGGER IF NOT EXISTS waiting_message_deleted AFTER DELETE ON messages
  WHEN EXISTS (SELECT 1 FROM pending_operations AS p WHERE p.account_id = OLD.account_id
    AND p.envelope_hash = OLD.envelope_hash AND p.status IN ('queued', 'running'))
  BEGIN UPDATE pending_operations_version SET version = random(); END;
)sql";

// The thread columns a pre-threading messages table lacks, with their definitions.
constexpr std::pair<const char*, const char*> kThreadColumns[] = {
    {"in_reply_to", "TEXT NOT NULL DEFAULT ''"},
    {"references_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"parent_message_id", "TEXT NOT NULL DEFAULT ''"},
    {"thread_id", "TEXT NOT NULL DEFAULT ''"},
};

// Columns added to the queues and the mailboxes after their first release: (table, column,
// definition).
// sent_copy_pending: the server accepted the message, its Sent copy is still to be filed.
// delivery_progress: what the transactions a server accepted covered when it took the
// message in part (JSON); NULL for none, as on every older row.
// unreachable_waits: consecutive waits of a queued change for a server out of reach.
// copy_mark: what identifies the result of a running copy or move on the server.
// final_failure: 1 when the operation failed for a reason no retry can mend.
// outcome_unknown: 1 when an earlier try may have carried the change out (see
// PendingOperation::outcome_unknown); filled once from last_error, which said so before.
// copy_key: the key of the copy a copy or move puts in its destination (PendingOperation::
// copy_key); NULL for other kinds. The open copies and moves an older version queued get
// theirs at the next start (key_copies_queued_without_keys); ended ones keep NULL.
// selectable: 0 for a level of the hierarchy without mail; older rows count as selectable
// until the next sync lists them again.
// personal_path: the path relative to the server's personal namespace (MailboxRecord);
// NULL on older rows until the next sync lists them again.
// personal: 0 for a mailbox of another user's or a shared namespace; older rows count as
// the user's own until the next sync lists them again.
// addressed_*: what the change's message was named under when it was queued; the
// addressed_server_* and addressed_internal_date columns its identity (MessageIdentity),
// NULL for a change queued before identities were recorded.
// sender_login, sender_address: whom the message was written to be sent as (OutboxSender);
// NULL on a row queued before they were recorded. The store does not know the accounts'
// SMTP settings: such rows take their account's sender as the accounts file has it at the
// first start (send_queue::SendQueue::start), and keep it from then on.
// server_*: the message's identity as the server listed it (MessageIdentity); NULL
// server_size on a row made before they were recorded, which takes them at its mailbox's
// next full pass. server_message_id is NULL too for a message without a Message-ID.
constexpr std::tuple<const char*, const char*, const char*> kAddedColumns[] = {
    {"outbox", "sent_copy_pending", "INTEGER NOT NULL DEFAULT 0"},
    {"outbox", "delivery_progress", "TEXT"},
    {"pending_operations", "unreachable_waits", "INTEGER NOT NULL DEFAULT 0"},
    {"pending_operations", "copy_mark", "TEXT"},
    {"mailboxes", "selectable", "INTEGER NOT NULL DEFAULT 1"},
    {"mailboxes", "personal_path", "TEXT"},
    {"mailboxes", "personal", "INTEGER NOT NULL DEFAULT 1"},
    {"pending_operations", "addressed_origin", "TEXT"},
    {"pending_operations", "addressed_uidvalidity", "INTEGER"},
    {"pending_operations", "addressed_message_id", "TEXT"},
    {"pending_operations", "addressed_size", "INTEGER"},
    {"pending_operations", "addressed_server_message_id", "TEXT"},
    {"pending_operations", "addressed_server_size", "INTEGER"},
    {"pending_operations", "addressed_internal_date", "INTEGER"},
    {"pending_operations", "final_failure", "INTEGER NOT NULL DEFAULT 0"},
    {"pending_operations", "outcome_unknown", "INTEGER NOT NULL DEFAULT 0"},
    {"pending_operations", "copy_key", "TEXT"},
    {"messages", "server_message_id", "TEXT"},
    {"messages", "server_size", "INTEGER"},
    {"messages", "server_internal_date", "INTEGER"},
    {"sync_state", "behind_listing", "INTEGER NOT NULL DEFAULT 0"},
    {"outbox", "sender_login", "TEXT"},
    {"outbox", "sender_address", "TEXT"},
};

// Changes queued before their address was stored get the one the store records when the
// columns arrive: nothing since can have been more faithful to what the user saw. A
// change whose message or mailbox is no longer cached keeps an unknown part, which checks
// nothing.
constexpr const char* kAddressBackfill[] = {
    "UPDATE pending_operations SET addressed_uidvalidity = (SELECT uidvalidity FROM mailbox_uidvalidity AS u "
    "WHERE u.account_id = pending_operations.account_id AND u.mailbox_hash = pending_operations.source_mailbox_hash) "
    "WHERE status <> 'succeeded'",
    "UPDATE pending_operations SET (addressed_message_id, addressed_size) = (SELECT NULLIF(message_id, ''), size "
    "FROM messages AS m WHERE m.account_id = pending_operations.account_id "
    "AND m.mailbox_hash = pending_operations.source_mailbox_hash "
    "AND m.envelope_hash = pending_operations.envelope_hash) WHERE status <> 'succeeded'",
};

// Before outcome_unknown, an error text on an unfinished change was what said an earlier
// try may have carried it out; such changes keep that meaning when the column arrives.
constexpr const char* kOutcomeUnknownBackfill =
    "UPDATE pending_operations SET outcome_unknown = 1 WHERE status <> 'succeeded' AND last_error IS NOT NULL";

// Whether an open copy or move lacks the key of the copy it makes: only a version before
// the keys writes one so.
constexpr const char* kOpenTransfersWithoutKeys =
    "SELECT EXISTS (SELECT 1 FROM pending_operations WHERE status IN ('queued', 'running') "
    "AND kind IN ('copy_message', 'move_message') AND copy_key IS NULL)";

// The waiting copies' keys, which older files get only by add_missing_columns: the claim
// finds the change that makes the waiting copy a change names, and queueing finds what a
// waiting key is a copy of, each by one seek.
constexpr const char* kCopyKeyIndex =
    "CREATE INDEX IF NOT EXISTS pending_operations_copy_key ON pending_operations(account_id, copy_key)";

// Indexes over the thread columns, which older files get only by add_missing_thread_columns.
// The two window indexes order a mailbox's and an account's messages by time and hold all
// that a listing window needs to order, group and overlay a message, so a window of
// thousands of messages is read from an index alone and not from the large rows. They are
// partial indexes over every row (timestamp is never NULL) so that only queries stating
// "timestamp IS NOT NULL" can use them: without that, SQLite takes them, being covering,
// for the look-ups of one message id or thread id and walks a whole account.
constexpr const char* kThreadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS messages_thread_id ON messages(account_id, thread_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS messages_mailbox_window
  ON messages(account_id, mailbox_hash, timestamp DESC, envelope_hash, message_id, thread_id, flags, has_attachments)
  WHERE timestamp IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_account_window
  ON messages(account_id, timestamp DESC, mailbox_hash, envelope_hash, message_id, thread_id, flags, has_attachments)
  WHERE timestamp IS NOT NULL;
)sql";

// Cached mailboxes the server's last listing lacked (MessageCache::unlisted_mailboxes). A
// table of its own, made in any file that lacks it: the mailboxes table stays as it was.
constexpr const char* kUnlistedMailboxesSchema = R"sql(
CREATE TABLE IF NOT EXISTS unlisted_mailboxes (
  account_id TEXT NOT NULL,
  mailbox_hash TEXT NOT NULL,
  absent_since INTEGER,
  PRIMARY KEY (account_id, mailbox_hash)
);
-- The lists leave out the copies and moves into these mailboxes (ActiveOperationsCache).
CREATE TRIGGER IF NOT EXISTS unlisted_mailboxes_inserted AFTER INSERT ON unlisted_mailboxes
  BEGIN UPDATE pending_operations_version SET version = random(); END;
CREATE TRIGGER IF NOT EXISTS unlisted_mailboxes_deleted AFTER DELETE ON unlisted_mailboxes
  BEGIN UPDATE pending_operations_version SET version = random(); END;
)sql";

// The full-text index made anew from the messages rows it reads its text from.
constexpr const char* kRebuildFulltext = "INSERT INTO message_fts (message_fts) VALUES ('rebuild')";

Result<bool> has_legacy_layout(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  if (!query) return fail(std::move(query.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  auto sql = query->column_optional_text(0);
  if (!sql) return fail(std::move(sql.error()));
  return sql->value_or("").find("PRIMARY KEY (account_id, envelope_hash)") != std::string::npos;
}

Result<int64_t> count(sqlite::Connection& connection, std::string_view sql) {
  auto query = connection.prepare(sql);
  if (!query) return fail(std::move(query.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return 0;
  return query->column_int64(0);
}

// Moves the single-mailbox message table of old databases to the mailbox-scoped key,
// all in one transaction: either every valid row is copied or the old table stays as it
// was. Rows whose mailbox is not cached would break the foreign key and stop every
// start, so they are left behind, counted and reported.
Status migrate_legacy_messages(sqlite::Connection& connection) {
  logging::info(kLog, "Migrating legacy messages schema to mailbox-scoped message keys");
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto moved = connection.execute("ALTER TABLE messages RENAME TO messages_legacy_single_mailbox;"
                                      "DROP TABLE IF EXISTS message_fts;");
      !moved) {
    return moved;
  }
  if (auto created = connection.execute(kSchemaBatch); !created) return created;
  auto orphans = count(connection,
                       "SELECT COUNT(*) FROM messages_legacy_single_mailbox AS l WHERE NOT EXISTS "
                       "(SELECT 1 FROM mailboxes AS m WHERE m.account_id = l.account_id AND m.hash = l.mailbox_hash)");
  if (!orphans) return fail(std::move(orphans.error()));
  auto copied = connection.run(
      "INSERT OR IGNORE INTO messages (account_id, mailbox_hash, envelope_hash, message_id, in_reply_to, "
      "references_json, parent_message_id, thread_id, subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, "
      "timestamp, flags, has_attachments, thread_hash, raw_path, headers_json, body_text, size, updated_at) "
      "SELECT account_id, mailbox_hash, envelope_hash, message_id, '', '[]', '', '', subject, from_addr, to_addr, "
      "cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, headers_json, "
      "body_text, size, updated_at FROM messages_legacy_single_mailbox AS l WHERE EXISTS "
      "(SELECT 1 FROM mailboxes AS m WHERE m.account_id = l.account_id AND m.hash = l.mailbox_hash)");
  if (!copied) return fail(std::move(copied.error()));
  if (auto indexed = connection.execute(kRebuildFulltext); !indexed) return indexed;
  if (auto dropped = connection.execute("DROP TABLE messages_legacy_single_mailbox;"
                                        "PRAGMA user_version = " + std::to_string(kLayoutVersion));
      !dropped) {
    return dropped;
  }
  if (*orphans > 0) {
    logging::warn(kLog, "Dropped {} legacy cached messages whose mailbox is not cached; they are fetched again",
                  *orphans);
  }
  return transaction->commit();
}

Status add_missing_column(sqlite::Connection& connection, std::string_view table, std::string_view column,
                          std::string_view definition) {
  auto present = table_has_column(connection, table, column);
  if (!present) return fail(std::move(present.error()));
  if (*present) return {};
  return connection.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status backfill_addressed_origins(sqlite::Connection& connection) {
  std::vector<std::pair<std::string, std::string>> origins;  // account id, origin_key()
  {
    auto query = connection.prepare("SELECT account_id, host, username FROM account_origins");
    if (!query) return fail(std::move(query.error()));
    while (true) {
      auto row = query->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      sqlite::RowReader read(*query);
      std::string account_id = read.text(0), host = read.text(1), username = read.text(2);
      if (read.error()) return fail(*read.error());
      origins.emplace_back(std::move(account_id), origin_key(host, username));
    }
  }
  for (const auto& [account_id, origin] : origins) {
    auto filled = connection.run(
        "UPDATE pending_operations SET addressed_origin = ?2 WHERE account_id = ?1 AND status <> 'succeeded'",
        account_id, origin);
    if (!filled) return fail(std::move(filled.error()));
  }
  return {};
}

Status add_missing_columns(DurableConnection& connection) {
  for (const auto& [column, definition] : kThreadColumns) {
    if (auto added = add_missing_column(connection, "messages", column, definition); !added) return added;
  }
  auto addressed = table_has_column(connection, "pending_operations", "addressed_origin");
  if (!addressed) return fail(std::move(addressed.error()));
  auto outcome_column = table_has_column(connection, "pending_operations", "outcome_unknown");
  if (!outcome_column) return fail(std::move(outcome_column.error()));
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction.error()));
  for (const auto& [table, column, definition] : kAddedColumns) {
    if (auto added = add_missing_column(connection, table, column, definition); !added) return added;
  }
  if (!*addressed) {
    for (const char* sql : kAddressBackfill) {
      if (auto filled = connection.execute(sql); !filled) return filled;
    }
    if (auto filled = backfill_addressed_origins(connection); !filled) return filled;
  }
  if (!*outcome_column) {
    if (auto filled = connection.execute(kOutcomeUnknownBackfill); !filled) return filled;
  }
  // A queue written by a version before waiting copies had keys of their own gets them at
  // the first start that finds one of its open copies or moves without a key, whatever the
  // file's columns: that version may have run on a file a later one had made, and queued
  // there. In the columns' transaction: a start that stops before the commit finds the
  // queue as it was and keys it then.
  auto unkeyed = count(connection, kOpenTransfersWithoutKeys);
  if (!unkeyed) return fail(std::move(unkeyed.error()));
  if (*unkeyed > 0) {
    if (auto keyed = key_copies_queued_without_keys(connection); !keyed)
      return fail(std::move(keyed.error()).context("Giving the copies an older queue waits to make keys of their own"));
  }
  return transaction->commit();
}

// The full-text index reads each message's text from its messages row (same rowid)
// rather than holding a second copy of every body: a first sync wrote each body twice,
// and a store held it twice. Files made before get their index rebuilt once, from their
// messages rows. Because the index reads its text from messages, its entries for a row
// are removed before the row changes or goes (DELETE FROM message_fts WHERE rowid = ?
// reads the text being removed from that row).
Status index_messages_in_place(sqlite::Connection& connection) {
  auto version = count(connection, "PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  if (*version >= kLayoutVersion) return {};
  auto messages = count(connection, "SELECT COUNT(*) FROM messages");
  if (!messages) return fail(std::move(messages.error()));
  if (*messages > 0) logging::info(kLog, "Rebuilding full-text rows for {} cached messages", *messages);
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction.error()));
  // Made anew as it is now: an older file's table holds the copy (a new file's is empty).
  if (auto dropped = connection.execute("DROP TABLE message_fts"); !dropped) return dropped;
  if (auto made = connection.execute(kSchemaBatch); !made) return made;
  if (auto filled = connection.execute(kRebuildFulltext); !filled) return filled;
  if (auto marked = connection.execute("PRAGMA user_version = " + std::to_string(kLayoutVersion)); !marked) {
    return marked;
  }
  return transaction->commit();
}

}  // namespace

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

Error missing_message_error(std::string_view envelope_hash, std::string_view account_id) {
  return Error(fmt::format("No message `{}` for account `{}`", envelope_hash, account_id), Error::Kind::kNotFound);
}

// Durability policy. The file runs in WAL mode. What a sync writes (mailboxes, messages,
// full-text rows, sync points) commits with synchronous = NORMAL: a power cut may take
// back the last commits, and the next sync fetches them again. What only the user's word
// created and no server can give back, the change queue and the outbox, commits with
// synchronous = FULL: a committed queued change, a "sent" mark or a filed Sent copy
// survives a power cut, so a change is never lost and a message never sent twice. Every
// write to pending_operations or outbox goes through connect_durable(), whose type
// (DurableConnection) the functions that write them on a caller's connection demand.
// Both kinds of write are made on the store's one writer connection (StoreWriter), in
// its order.
Result<sqlite::Connection> open_store_connection(const std::filesystem::path& database_file,
                                                 const char* synchronous,
                                                 const std::shared_ptr<sqlite::BusyWaits>& waits, const char* vfs) {
  auto connection = sqlite::Connection::open(
      database_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs);
  if (!connection) return connection;
  if (auto timeout = waits ? connection->set_busy_timeout(kBusyTimeoutMs, waits)
                           : connection->set_busy_timeout(kBusyTimeoutMs);
      !timeout)
    return fail(std::move(timeout.error()));
  if (auto pragmas = connection->execute(fmt::format("PRAGMA synchronous = {}; PRAGMA foreign_keys = ON", synchronous));
      !pragmas) {
    return fail(std::move(pragmas.error()));
  }
  return connection;
}

Status MailStore::initialize() const {
  if (database_file().has_parent_path()) {
    if (auto made = create_private_directories(database_file().parent_path()); !made) return made;
  }
  if (auto made = create_private_directories(mail_dir()); !made) return made;
  // Named as the SQLite open names it: "Is a directory" alone does not say what was opened.
  if (auto created = create_private_file(database_file()); !created) {
    return fail(std::move(created.error()).context(fmt::format("Opening {}", database_file().string())));
  }

  auto connection = connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  if (auto wal = connection->execute("PRAGMA journal_mode = WAL"); !wal) return wal;

  auto legacy = has_legacy_layout(*connection);
  if (!legacy) return fail(std::move(legacy.error()));
  if (*legacy) {
    if (auto migrated = migrate_legacy_messages(*connection); !migrated) return migrated;
  }
  if (auto schema = connection->execute(kSchemaBatch); !schema) return schema;
  {
    // The columns' transaction may rewrite queued changes (an older queue's waiting copies
    // get their keys): it commits as every write of the queue does. The writer is this
    // thread's already; lent again, it counts as no user's write.
    auto durable = connect_durable();
    if (!durable) return fail(std::move(durable.error()));
    if (auto columns = add_missing_columns(*durable); !columns) return columns;
  }
  if (auto index = connection->execute(kThreadIndexes); !index) return index;
  if (auto index = connection->execute(kCopyKeyIndex); !index) return index;
  if (auto unlisted = connection->execute(kUnlistedMailboxesSchema); !unlisted) return unlisted;
  // absent_since: since when the listings lacked a hidden mailbox without a word of its
  // name (MessageCache::unlisted_mailbox_marks); NULL on the rows of a file that hid
  // mailboxes before it was kept, whose absence is then seen anew.
  if (auto added = add_missing_column(*connection, "unlisted_mailboxes", "absent_since", "INTEGER"); !added)
    return added;
  if (auto indexed = index_messages_in_place(*connection); !indexed) return indexed;
  if (auto backfilled = backfill_thread_metadata(*connection); !backfilled) return backfilled;
  auto swept = cache_.remove_orphan_raw_files();
  if (!swept) return fail(std::move(swept.error()).context("Removing orphaned raw message files"));
  return {};
}

Result<bool> table_has_column(sqlite::Connection& connection, std::string_view column) {
  return table_has_column(connection, "messages", column);
}

Result<bool> table_has_column(sqlite::Connection& connection, std::string_view table, std::string_view column) {
  auto query = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!query) return fail(std::move(query.error()));
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    auto name = query->column_text(1);
    if (!name) return fail(std::move(name.error()));
    if (*name == column) return true;
  }
}

// Columns: account_id, hash, path, name, parent_hash, special_usage, subscribed, total,
// unseen, permissions_json, selectable, personal_path, personal.
Result<MailboxRecord> MessageCache::row_to_mailbox(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  MailboxRecord record;
  record.account_id = read.text(0);
  record.hash = read.text(1);
  record.path = read.text(2);
  record.name = read.text(3);
  record.parent_hash = read.optional_text(4);
  record.special_usage = read.text(5);
  record.subscribed = read.integer(6) != 0;
  record.total = static_cast<uint64_t>(read.integer(7));
  record.unseen = static_cast<uint64_t>(read.integer(8));
  record.permissions_json = read.text(9);
  record.selectable = read.integer(10) != 0;
  record.personal_path = read.optional_text(11);
  record.personal = read.integer(12) != 0;
  if (read.error()) return fail(*read.error());
  return record;
}

// Columns: account_id, mailbox_hash, envelope_hash, message_id, in_reply_to,
// references_json, parent_message_id, thread_id, subject, from_addr, to_addr, cc_addr,
// bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path,
// headers_json, body_text, size.
Result<MessageRecord> MessageCache::row_to_message(const sqlite::Statement& row) {
  MessageRecord record;
  // Malformed references are no error: they read as no references.
  if (auto json = row.column_text(5)) {
    record.references = parse_references_json(*json).value_or(std::vector<std::string>{});
  }
  sqlite::RowReader read(row);
  record.account_id = read.text(0);
  record.mailbox_hash = read.text(1);
  record.envelope_hash = read.text(2);
  record.message_id = read.text(3);
  record.in_reply_to = read.text(4);
  record.parent_message_id = read.text(6);
  record.thread_id = read.text(7);
  record.subject = read.text(8);
  record.from_addr = read.text(9);
  record.to_addr = read.text(10);
  record.cc_addr = read.text(11);
  record.bcc_addr = read.text(12);
  record.date_header = read.text(13);
  record.timestamp = read.integer(14);
  record.flags = static_cast<uint32_t>(static_cast<uint64_t>(read.integer(15)));
  record.has_attachments = read.integer(16) != 0;
  record.thread_hash = read.text(17);
  record.raw_path = read.text(18);
  record.headers_json = read.text(19);
  record.body_text = read.text(20);
  record.size = static_cast<uint64_t>(read.integer(21));
  if (read.error()) return fail(*read.error());
  return record;
}

}  // namespace wrenbox_core::mail_store
