/*
 * Checks what initialising a store does to its SQLite file, from a fresh database to files shaped
 * by several older layouts. Most migration tests write the old layout with raw SQL, run
 * initialize(), then look at the outcome both with plain queries and through the store's own
 * calls. Several initialise once more, since a migrated file must not be migrated again. Other
 * tests cover file modes, failed starts that must leave the old tables intact, path errors, and
 * how result rows become records. The queue tests at the end replay a list of changes whose order
 * decides which copy a later change means.
 */
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/waiting_copies.h"

namespace wrenbox_core::mail_store::testing {
namespace {

using logging::LogCapture;

// Adds schema helpers to the shared fixture, whose store_, data_dir_ and root_ the tests use
// directly. initialize_over() replaces store_, so references taken from the earlier store must not
// be kept across it.
class MailStoreSchemaTest : public MailStoreTest {
 protected:
  // Every object of the schema as "type name", sorted.
  std::vector<std::string> objects() const {
    auto connection = open();
    // The filters drop SQLite's own objects and the shadow tables FTS5 creates beside message_fts.
    // The table message_fts itself stays, because the second pattern needs at least one more
    // character after that name. ifnull() matters because joining text with NULL would make the
    // whole line NULL.
    auto query = connection.prepare(
        "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'message_fts_%' ORDER BY type, name");
    // A failed step ends the loop just as the last row does, so an error shows up as a list that
    // is too short.
    std::vector<std::string> out;
    while (query->step().value_or(false)) out.push_back(*query->column_text(0));
    return out;
  }

  std::vector<std::string> object_names() const {
    std::vector<std::string> names;
    // Cuts at the second space: in "table messages CREATE TABLE ..." the spaces are at 5 and 14,
    // so the first 14 characters, "table messages", remain. An object without SQL still has that
    // second space, as the query adds it.
    for (const auto& object : objects()) names.push_back(object.substr(0, object.find(' ', object.find(' ') + 1)));
    return names;
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed first, so that a failed stat() yields mode 0 as well as the recorded failure. The
    // mask on return drops the file type bits and keeps the permissions.
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }

  // A store whose database was first shaped by the given SQL, then initialised.
  Status initialize_over(std::string_view setup_sql) {
    // The order matters: the old files go first, then the new store opens a bare database and runs
    // the setup, and only then does initialize() see it.
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
    // A new store: the old one keeps connections open on the file just removed.
    store_ = make_store();
    {
      // The inner scope closes this connection before initialize() runs, so the setup connection
      // cannot hold a lock on the file or an outdated view of its schema.
      auto connection = store_.connect();
      EXPECT_TRUE(connection);
      auto made = connection->execute(setup_sql);
      EXPECT_TRUE(made) << made.error().message();
    }
    // The status is returned unchecked, because one caller expects the migration to fail.
    return store_.initialize();
  }
};

TEST_F(MailStoreSchemaTest, FreshInitializeCreatesEveryObjectPrivatelyWithWal) {
  // The order must be that of the query, type first and then name, and the comparison is exact. An
  // object added to the schema, or removed from it, must be changed here too, at its sorted place.
  const std::vector<std::string> expected = {
      "index messages_account_window",     "index messages_mailbox_timestamp", "index messages_mailbox_window",
      "index messages_message_id",         "index messages_raw_path",
      "index messages_thread_id",          "index outbox_status",           "index pending_operations_copy_key",
      "index pending_operations_envelope", "index pending_operations_into",  "index pending_operations_message",
      "index pending_operations_queue",
      "index pending_operations_turn",     "table account_origins",         "table followed_keys",
      "table mailbox_sync_points",         "table mailbox_uidvalidity",
      "table mailboxes",
      "table message_fts",
      "table messages",                    "table outbox",                  "table pending_operations",
      "table pending_operations_version",  "table sync_state",              "table unlisted_mailboxes",
      "trigger pending_operation_changed_for_reads", "trigger pending_operations_deleted",
      "trigger pending_operations_inserted", "trigger unlisted_mailboxes_deleted",
      "trigger unlisted_mailboxes_inserted", "trigger waiting_message_deleted",
      "trigger waiting_message_updated",
  };
  EXPECT_EQ(object_names(), expected);
  // The journal mode is stored in the database file, whereas the three settings after it belong to
  // a connection. Those three therefore hold only if the connection used for the check was itself
  // set up with them.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar("PRAGMA synchronous"), 1);  // NORMAL
  // In milliseconds: a connection waits up to five seconds for a lock before it reports the
  // database as busy.
  EXPECT_EQ(scalar("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(mode_of(data_dir_), 0700u);
  EXPECT_EQ(mode_of(data_dir_ / "mail"), 0700u);
  EXPECT_EQ(mode_of(store_.database_file()), 0600u);
  auto reader = open();  // the WAL file lives while a connection is open
  // SQLite opens its files lazily, so a real read is needed before the mode of the WAL file can be
  // checked.
  ASSERT_TRUE(reader.execute("SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(mode_of(data_dir_.string() + "/wrenbox.sqlite3-wal"), 0600u);
}

TEST_F(MailStoreSchemaTest, SecondInitializeChangesNothing) {
  const auto before = objects();
  // SQLite raises this number at each schema change. It would reveal an object dropped and created
  // again with the same SQL, which the comparison of objects() cannot see.
  const int64_t schema_version = scalar("PRAGMA schema_version");
  const int64_t data_version = scalar("SELECT total_changes()");
  // Capturing starts just before the second call, so a record found below comes from that call and
  // not from the fixture's own start.
  LogCapture capture;
  ASSERT_TRUE(store_.initialize());
  EXPECT_EQ(objects(), before);
  EXPECT_EQ(scalar("PRAGMA schema_version"), schema_version);
  EXPECT_EQ(scalar("SELECT total_changes()"), data_version);
  EXPECT_TRUE(capture.records().empty());
}

// The single-mailbox layout of old databases, with two valid rows, one row whose mailbox
// is not cached, and full-text rows keyed the old way.
constexpr const char* kLegacyDatabase = R"sql(
CREATE TABLE mailboxes (account_id TEXT NOT NULL, hash TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,
  parent_hash TEXT, special_usage TEXT NOT NULL, subscribed INTEGER NOT NULL, total INTEGER NOT NULL,
  unseen INTEGER NOT NULL, permissions_json TEXT NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, hash));
CREATE TABLE messages (account_id TEXT NOT NULL, mailbox_hash TEXT NOT NULL, envelope_hash TEXT NOT NULL,
  message_id TEXT NOT NULL, subject TEXT NOT NULL, from_addr TEXT NOT NULL, to_addr TEXT NOT NULL,
  cc_addr TEXT NOT NULL, bcc_addr TEXT NOT NULL, date_header TEXT NOT NULL, timestamp INTEGER NOT NULL,
  flags INTEGER NOT NULL, has_attachments INTEGER NOT NULL, thread_hash TEXT NOT NULL, raw_path TEXT NOT NULL,
  headers_json TEXT NOT NULL, body_text TEXT NOT NULL, size INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, envelope_hash));
CREATE INDEX messages_mailbox_timestamp ON messages(account_id, mailbox_hash, timestamp DESC);
CREATE INDEX messages_message_id ON messages(account_id, message_id);
CREATE VIRTUAL TABLE message_fts USING fts5(account_id UNINDEXED, mailbox_hash UNINDEXED,
  envelope_hash UNINDEXED, subject, from_addr, to_addr, body_text);
INSERT INTO mailboxes VALUES ('work', '1', 'INBOX', 'INBOX', NULL, 'Inbox', 1, 2, 1, '{}', 0);
INSERT INTO messages VALUES
  ('work', '1', '10', '<root@x>', 'Root', 'a', 'b', '', '', 'd', 100, 4, 0, 't', '/nonexistent/10.eml', '{}',
   'root body', 5, 0),
  ('work', '1', '11', '<reply@x>', 'Re: Root', 'a', 'b', '', '', 'd', 200, 0, 0, 't', '/nonexistent/11.eml', '{}',
   'reply body', 5, 0),
  ('work', '99', '12', '<orphan@x>', 'Orphan', 'a', 'b', '', '', 'd', 300, 0, 0, 't', '/nonexistent/12.eml', '{}',
   'orphan body', 5, 0);
INSERT INTO message_fts VALUES ('work', '1', '10', 'Root', 'a', 'b', 'root body');
)sql";

TEST_F(MailStoreSchemaTest, LegacyLayoutMigratesInOneGoAndDropsOrphans) {
  LogCapture capture;
  auto initialized = initialize_over(kLegacyDatabase);
  ASSERT_TRUE(initialized) << initialized.error().chain_text();

  // Of the three old rows, 12 names mailbox 99, which has no mailbox row, so only 10 and 11 are
  // carried over.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
  // The old file had a full-text row for message 10 only. Two rows here mean the index was filled
  // from the migrated messages and not copied across.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  // Full-text rows find their message by rowid alone. The envelope hash is compared as well, so
  // that two rows with swapped rowids would not count as a match.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages JOIN message_fts ON message_fts.rowid = messages.rowid "
                   "AND message_fts.envelope_hash = messages.envelope_hash"),
            2);
  // Only message 11 contains the word, and it had no full-text row before the migration.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'reply'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_legacy_single_mailbox'"), 0);
  // Index names are unique within a database, and an index follows its table through a rename. Two
  // of these names were already taken by the old table, so filtering on tbl_name proves that they
  // now belong to the new one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'messages' AND name IN "
                   "('messages_mailbox_timestamp', 'messages_message_id', 'messages_thread_id', 'messages_raw_path')"),
            4);
  EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'messages'")
                .find("PRIMARY KEY (account_id, mailbox_hash, envelope_hash)"),
            std::string::npos);
  // The raw files are gone, so the stored ids become the threads.
  EXPECT_EQ(text("SELECT message_id || ' ' || thread_id FROM messages WHERE envelope_hash = '11'"),
            "reply@x reply@x");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE thread_id = '' OR message_id = ''"), 0);
  // Mailboxes cached before levels without mail were told apart read as selectable until
  // the next sync lists them again.
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes) << mailboxes.error().chain_text();
  ASSERT_EQ(mailboxes->size(), 1u);
  EXPECT_TRUE(mailboxes->front().selectable);

  // Counted rather than just searched for, so that a migration that ran twice would fail the test.
  // Each comparison adds 0 or 1.
  int migration_lines = 0;
  for (const auto& record : capture.records()) {
    migration_lines += record.message == "Migrating legacy messages schema to mailbox-scoped message keys";
  }
  EXPECT_EQ(migration_lines, 1);
  EXPECT_TRUE(capture.contains("Dropped 1 legacy cached messages whose mailbox is not cached", "db"));
  EXPECT_TRUE(capture.contains("Backfilling thread metadata for 2 cached messages", "db"));

  // A silent second start shows that the migrated file is no longer taken for a legacy one and
  // that no backfill is left to do.
  LogCapture second;
  ASSERT_TRUE(store_.initialize());
  EXPECT_TRUE(second.records().empty());
}

TEST_F(MailStoreSchemaTest, FailedLegacyMigrationLeavesTheOldTableInPlace) {
  // A legacy table without thread_hash makes the copy fail after the table was moved.
  std::string setup = kLegacyDatabase;
  // The column text with its comma and trailing space is exactly 27 characters long, so the
  // remaining definition is still valid SQL.
  setup.replace(setup.find("thread_hash TEXT NOT NULL, "), 27, "");
  // Removes the matching value, the five characters "'t', ", from each of the three rows, so that
  // 18 values meet 18 columns and the setup itself succeeds. An erased spot no longer matches the
  // search, which is why the loop ends.
  for (size_t at; (at = setup.find("'t', '/nonexistent")) != std::string::npos;) setup.erase(at, 5);
  auto initialized = initialize_over(setup);
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error().message(), "no such column: thread_hash");
  // The old primary key is back under the old name. SQLite's schema changes are transactional, so
  // undoing the migration also undoes the rename.
  EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'messages'").find("PRIMARY KEY (account_id, envelope_hash)"),
            std::string::npos);
  // All three rows are still there, the orphan 12 included: dropping it belongs to the migration
  // and must not outlive its failure.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_legacy_single_mailbox'"), 0);
}

TEST_F(MailStoreSchemaTest, PreThreadingTableGetsItsColumnsAndIsBackfilledFromRawFiles) {
  // Placed outside data_dir_, because initialize_over() deletes that directory before it runs the
  // setup.
  const std::filesystem::path raw = root_ / "reply.eml";
  // The unnamed stream is flushed and closed at the end of the statement, so the file is complete
  // before the migration reads it. The empty line ends the headers.
  std::ofstream(raw) << "Message-ID: <reply@x>\r\nIn-Reply-To: <root@x>\r\nReferences: <root@x>\r\n\r\nhi\r\n";
  // The messages table already has the mailbox in its key and lacks only the threading columns.
  // Row 11 points to the real file and row 10 to a missing one. The one full-text row has rowid
  // 77, while the two messages get rowids 1 and 2, so it is tied to neither.
  const std::string setup =
      "CREATE TABLE mailboxes (account_id TEXT NOT NULL, hash TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,"
      " parent_hash TEXT, special_usage TEXT NOT NULL, subscribed INTEGER NOT NULL, total INTEGER NOT NULL,"
      " unseen INTEGER NOT NULL, permissions_json TEXT NOT NULL, updated_at INTEGER NOT NULL,"
      " PRIMARY KEY (account_id, hash));"
      "CREATE TABLE messages (account_id TEXT NOT NULL, mailbox_hash TEXT NOT NULL, envelope_hash TEXT NOT NULL,"
      " message_id TEXT NOT NULL, subject TEXT NOT NULL, from_addr TEXT NOT NULL, to_addr TEXT NOT NULL,"
      " cc_addr TEXT NOT NULL, bcc_addr TEXT NOT NULL, date_header TEXT NOT NULL, timestamp INTEGER NOT NULL,"
      " flags INTEGER NOT NULL, has_attachments INTEGER NOT NULL, thread_hash TEXT NOT NULL, raw_path TEXT NOT NULL,"
      " headers_json TEXT NOT NULL, body_text TEXT NOT NULL, size INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
      " PRIMARY KEY (account_id, mailbox_hash, envelope_hash));"
      "CREATE VIRTUAL TABLE message_fts USING fts5(account_id UNINDEXED, mailbox_hash UNINDEXED,"
      " envelope_hash UNINDEXED, subject, from_addr, to_addr, body_text);"
      "INSERT INTO mailboxes VALUES ('work', '1', 'INBOX', 'INBOX', NULL, '', 1, 2, 0, '{}', 0);"
      "INSERT INTO messages VALUES ('work', '1', '11', '<reply@x>', 'Re', 'a', 'b', '', '', 'd', 2, 0, 0, 't', '" +
      raw.string() +
      "', '{}', 'b', 1, 0),"
      " ('work', '1', '10', '<root@x>', 'Root', 'a', 'b', '', '', 'd', 1, 0, 0, 't', '/gone/10.eml', '{}', 'b', 1, 0);"
      "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
      " body_text) VALUES (77, 'work', '1', '10', 'Root', 'a', 'b', 'b');";
  auto initialized = initialize_over(setup);
  ASSERT_TRUE(initialized) << initialized.error().chain_text();
  for (const char* column : {"in_reply_to", "references_json", "parent_message_id", "thread_id"}) {
    // Dereferencing the unique_ptr gives an lvalue to pass on, and the connection lives until the
    // whole expression ends. An error from the lookup counts as a missing column.
    EXPECT_TRUE(table_has_column(*std::make_unique<sqlite::Connection>(open()), column).value_or(false)) << column;
  }
  // These values exist only in the raw file, not in the old row. The reply names root@x as its
  // reference, so that id becomes both its parent and its thread.
  EXPECT_EQ(text("SELECT in_reply_to || '|' || references_json || '|' || parent_message_id || '|' || thread_id "
                 "FROM messages WHERE envelope_hash = '11'"),
            "root@x|[\"root@x\"]|root@x|root@x");
  // Without a raw file the stored id is used, stripped of its brackets. It is its own thread,
  // which is the one the reply joined, so the two messages end up together.
  EXPECT_EQ(text("SELECT message_id || '|' || thread_id FROM messages WHERE envelope_hash = '10'"), "root@x|root@x");
  // Full-text rows written before the rowid tie are rebuilt from the message rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  // The join fails for a full-text row left at rowid 77, so a count of two shows that the stray
  // row was replaced and not just added to.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts JOIN messages ON messages.rowid = message_fts.rowid "
                   "AND messages.envelope_hash = message_fts.envelope_hash"),
            2);
}

// A store as the last release left it: the full-text table kept a copy of every
// message's text, tied to its row by rowid (layout 1). It opens with an index that reads
// the text from the messages rows, finds what it found before and holds no copy.
TEST_F(MailStoreSchemaTest, AFullTextTableThatCopiedTheTextIsRebuiltToReadItFromMessages) {
  // The words are chosen so that each search below has a known set of hits; the message id is
  // derived from the envelope hash, as in "10@x".
  auto with_text = [](std::string envelope_hash, std::string subject, std::string body) {
    auto record = message("work", "1", envelope_hash, envelope_hash + "@x");
    record.subject = std::move(subject);
    record.body_text = std::move(body);
    return record;
  };
  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX")}));
  store(with_text("10", "anchovy", "supper"));
  store(with_text("11", "walrus", "tea"));
  // Puts the older layout back by hand: a full-text table that holds its own text, filled under
  // the same rowids as the messages. Setting user_version to 1 matters as much as the table, for
  // the file has to look older to initialize() than the one the fixture made.
  ASSERT_TRUE(open().execute(
      "DROP TABLE message_fts;"
      "CREATE VIRTUAL TABLE message_fts USING fts5(account_id UNINDEXED, mailbox_hash UNINDEXED,"
      " envelope_hash UNINDEXED, subject, from_addr, to_addr, body_text);"
      "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr,"
      " body_text) SELECT rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, body_text"
      " FROM messages;"
      "PRAGMA user_version = 1;"));
  // FTS5 keeps its copy of the text in this shadow table and creates none when the content option
  // names another table. Checking it here proves the setup really has the old form, so its absence
  // later means something.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_fts_content'"), 1);

  LogCapture capture;
  ASSERT_TRUE(store_.initialize());
  EXPECT_TRUE(capture.contains("Rebuilding full-text rows for 2 cached messages", "db"));
  EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'message_fts'").find("content='messages'"),
            std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_fts_content'"), 0);
  EXPECT_EQ(scalar("PRAGMA user_version"), 2);
  // SQLite does not keep an index with outside content in step with its table, so the agreement
  // has to be checked and cannot be taken from the table's definition.
  expect_fulltext_index_matches_messages();
  // "anchovy" is in the subject of 10 and "walrus" in that of 11. "supper" and "tea" are in their
  // bodies, so the OR search finds both messages. The last word must give an empty list and not an
  // error.
  for (const auto& [word, found] : std::vector<std::pair<std::string, size_t>>{
           {"anchovy", 1}, {"walrus", 1}, {"supper OR tea", 2}, {"missing", 0}}) {
    auto hits = store_.list_messages("work", std::string("1"), 50, 0, word);
    ASSERT_TRUE(hits) << hits.error().chain_text();
    EXPECT_EQ(hits->size(), found) << word;
  }
  // Later changes keep the index and the rows in step.
  ASSERT_TRUE(store_.cache().delete_cached_message("work", "1", "10"));
  // The new message reuses "supper" from the message just deleted. Removing text from such an
  // index needs the old words, so a careless delete would leave entries behind that the next check
  // finds.
  store(with_text("12", "pelican", "supper"));
  expect_fulltext_index_matches_messages();

  LogCapture second;
  ASSERT_TRUE(store_.initialize());
  EXPECT_TRUE(second.records().empty());
}

TEST_F(MailStoreSchemaTest, FileFromBeforeSyncPointsGainsTheirTableAndPointsReadBack) {
  ASSERT_TRUE(initialize_over(
      "CREATE TABLE sync_state (account_id TEXT NOT NULL, mailbox_hash TEXT NOT NULL, "
      "last_synced_at INTEGER NOT NULL, PRIMARY KEY (account_id, mailbox_hash));"
      "INSERT INTO sync_state VALUES ('work', '7', 1700000000);"));
  // A mailbox without a sync point is a successful answer with an empty value, not a failure.
  auto none = store_.cache().mailbox_sync_point("work", "7");
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_FALSE(*none);

  // The largest numbers a server may send: 32-bit UIDs, a 63-bit mod-sequence.
  const MailboxSyncPoint first{4294967295u, 4294967295u, (uint64_t{1} << 63) - 1, 20000};
  // The second point differs from the first in each number, so a field left unwritten by the
  // overwrite below would show.
  const MailboxSyncPoint second{9, 12, 0, 11};
  ASSERT_TRUE(store_.cache().set_mailbox_sync_point("work", "7", first));
  // The same mailbox hash in another account, which would overwrite the first point if the account
  // were not part of the key.
  ASSERT_TRUE(store_.cache().set_mailbox_sync_point("home", "7", second));
  // 4294967295 would come back as -1 if read as a signed 32-bit number, and 2^63 - 1 is the
  // largest integer SQLite can store.
  EXPECT_EQ(store_.cache().mailbox_sync_point("work", "7").value(), first);
  ASSERT_TRUE(store_.cache().set_mailbox_sync_point("work", "7", second));
  EXPECT_EQ(store_.cache().mailbox_sync_point("work", "7").value(), second);
  EXPECT_FALSE(store_.cache().mailbox_sync_point("work", "8").value());
  // Three writes leave two rows, one for each account: the second write for "work" replaced its
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailbox_sync_points"), 2);
  // All of an account's points at once, and only that account's.
  ASSERT_TRUE(store_.cache().set_mailbox_sync_point("work", "8", first));
  EXPECT_EQ(store_.cache().mailbox_sync_points("work").value(),
            (std::map<std::string, MailboxSyncPoint>{{"7", second}, {"8", first}}));
  // An unknown account gives an empty map, not an error.
  EXPECT_TRUE(store_.cache().mailbox_sync_points("nobody").value().empty());
  ASSERT_TRUE(store_.cache().forget_mailbox_sync_point("work", "8"));
  ASSERT_TRUE(store_.cache().forget_mailbox_sync_point("work", "7"));
  EXPECT_FALSE(store_.cache().mailbox_sync_point("work", "7").value());
  // Forgetting a point must match the account too, or the one of "home" under the same hash would
  // be gone as well.
  EXPECT_EQ(store_.cache().mailbox_sync_point("home", "7").value(), second);
}

// An outbox of the first release, with a row waiting: its row reads back as it was, with
// no progress of a delivery in part, and such progress can be recorded for it.
TEST_F(MailStoreSchemaTest, OutboxOfAnOlderFileGainsItsColumnsAndItsRowsReadBack) {
  // The row is inserted without column names, so its nine values follow the order of the old
  // table. The columns added later have to take values that suit a row written before they
  // existed.
  ASSERT_TRUE(initialize_over(
      "CREATE TABLE outbox (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, raw_message TEXT NOT NULL, "
      "status TEXT NOT NULL, attempts INTEGER NOT NULL, last_error TEXT, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, sent_at INTEGER);"
      "INSERT INTO outbox VALUES ('old', 'work', 'To: a@example.org\r\n\r\nhi\r\n', 'failed', 2, '421 later', "
      "1700000000, 1700000001, NULL);"));
  auto waiting = store_.outbox().pending_outbox(std::nullopt);
  ASSERT_TRUE(waiting) << waiting.error().chain_text();
  ASSERT_EQ(waiting->size(), 1u);
  const auto& old = waiting->front();
  EXPECT_EQ(old.id, "old");
  // A failed message still counts as waiting, and its attempts and last error survive unchanged.
  EXPECT_EQ(old.status, "failed");
  EXPECT_EQ(old.attempts, 2u);
  EXPECT_EQ(old.last_error, "421 later");
  EXPECT_FALSE(old.sent_copy_pending);
  EXPECT_TRUE(old.delivery_progress.empty());
  EXPECT_EQ(old.sender, std::nullopt);  // the daemon's first start records its account's
  // A row from the older file can be claimed like a new one, even with the status "failed".
  ASSERT_EQ(store_.outbox().claim_for_sending("old"), true);
  const smtp::DeliveryProgress progress{{"a@example.org"}, {}};
  ASSERT_TRUE(store_.outbox().record_delivery_progress("old", progress));
  // Read back from the database, which shows that the added column can be written and not just
  // read with its default.
  EXPECT_EQ(store_.outbox().outbox_message("old").value()->delivery_progress, progress);
}

TEST_F(MailStoreSchemaTest, ColumnNamesAreComparedExactly) {
  auto connection = open();
  EXPECT_TRUE(table_has_column(connection, "thread_id").value());
  // SQLite itself ignores case in column names, so this answer has to come from comparing the
  // names as text. The next check makes sure that a mere prefix is not accepted.
  EXPECT_FALSE(table_has_column(connection, "Thread_ID").value());
  EXPECT_FALSE(table_has_column(connection, "thread").value());
}

TEST_F(MailStoreSchemaTest, UnopenableDatabaseNamesThePath) {
  // SQLite creates a missing file but not missing directories. Constructing the store does not
  // fail the test; the error appears at connect().
  MailStore bad(root_ / "no-such-dir" / "x" / "db.sqlite3", root_ / "mail");
  auto connection = bad.connect();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Opening " + (root_ / "no-such-dir" / "x" / "db.sqlite3").string());

  // The length is needed to keep the NUL: "/tmp/a", the NUL and "b" make 8 characters, while a
  // plain literal would end after six.
  MailStore with_nul(std::string("/tmp/a\0b", 8), root_ / "mail");
  auto nul = with_nul.connect();
  ASSERT_FALSE(nul);
  // A C string stops at the NUL, so without this refusal SQLite would open "/tmp/a" instead. The
  // cause stands last in the error chain, behind the outer message.
  EXPECT_EQ(nul.error().chain().back(), "the path contains a NUL byte");
}

TEST_F(MailStoreSchemaTest, RowReadersFollowTheColumnRules) {
  auto connection = open();
  // The readers go by column position, so literals without a table are enough, provided they stand
  // in the order of the 22 columns the reader expects.
  auto message = connection.prepare(
      "SELECT 'a', '1', '2', 'm', '', '{\"not\": \"a list\"}', '', 't', 's', 'f', 'to', 'cc', 'bcc', 'd', 5, "
      "4294967300, 2, 'th', 'p', 'h', 'b', 9");
  ASSERT_TRUE(message->step().value());
  auto record = MessageCache::row_to_message(*message);
  ASSERT_TRUE(record) << record.error().message();
  // Valid JSON that is not a list reads as no references, so one odd cell does not make the
  // message unreadable.
  EXPECT_TRUE(record->references.empty());
  // Only the low 32 bits are kept, and of 4294967300 that leaves 4.
  EXPECT_EQ(record->flags, kFlagSeen);  // 2^32 + 4
  EXPECT_TRUE(record->has_attachments);
  // The row has no column for the depth, so it keeps its starting value.
  EXPECT_EQ(record->thread_depth, 0u);
  EXPECT_EQ(record->size, 9u);

  auto not_json = connection.prepare(
      "SELECT 'a', '1', '2', 'm', '', 'garbage', '', 't', 's', 'f', 'to', 'cc', 'bcc', 'd', 5, 0, 0, 'th', 'p', "
      "'h', 'b', 9");
  ASSERT_TRUE(not_json->step().value());
  // Text that is not JSON at all is treated the same way as JSON of the wrong shape.
  EXPECT_TRUE(MessageCache::row_to_message(*not_json)->references.empty());

  // Unlike the references, a number column holding text is an error. The alias gives the literal a
  // name for the message, and the position is counted from zero, which makes the timestamp column
  // 14.
  auto wrong_type = connection.prepare(
      "SELECT 'a', '1', '2', 'm', '', '[]', '', 't', 's', 'f', 'to', 'cc', 'bcc', 'd', 'soon' AS timestamp, 0, 0, "
      "'th', 'p', 'h', 'b', 9");
  ASSERT_TRUE(wrong_type->step().value());
  auto failed = MessageCache::row_to_message(*wrong_type);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Column 14 (`timestamp`) holds text where an integer is expected");

  auto too_few = connection.prepare("SELECT 'a', '1', '2'");
  ASSERT_TRUE(too_few->step().value());
  // A row that is too short must be reported as an error, not read past its end.
  EXPECT_FALSE(MessageCache::row_to_message(*too_few));

  // The 2 tests that any value but zero means subscribed. The last three columns are selectable,
  // the personal path and personal; NULL in the path has to stay distinct from an empty text.
  auto mailbox = connection.prepare("SELECT 'a', 'h', 'INBOX', 'INBOX', NULL, '', 2, 3, 1, '{}', 1, NULL, 1");
  ASSERT_TRUE(mailbox->step().value());
  auto mailbox_record = MessageCache::row_to_mailbox(*mailbox);
  ASSERT_TRUE(mailbox_record);
  EXPECT_EQ(mailbox_record->parent_hash, std::nullopt);
  EXPECT_TRUE(mailbox_record->subscribed);
  EXPECT_EQ(mailbox_record->total, 3u);
  EXPECT_TRUE(mailbox_record->selectable);
  EXPECT_EQ(mailbox_record->personal_path, std::nullopt);
  EXPECT_TRUE(mailbox_record->personal);

  // A level that only holds other mailboxes: selectable is 0, while its personal path "Projects"
  // is shorter than its full path.
  auto level = connection.prepare("SELECT 'a', 'p', 'INBOX/Projects', 'Projects', NULL, '', 1, 0, 0, '{}', 0, "
                                  "'Projects', 1");
  ASSERT_TRUE(level->step().value());
  auto level_record = MessageCache::row_to_mailbox(*level);
  ASSERT_TRUE(level_record);
  EXPECT_FALSE(level_record->selectable);
  EXPECT_EQ(level_record->personal_path, "Projects");
  EXPECT_TRUE(level_record->personal);

  auto shared = connection.prepare("SELECT 'a', 's', 'Public/Sent', 'Sent', NULL, 'Sent', 1, 0, 0, '{}', 1, NULL, 0");
  ASSERT_TRUE(shared->step().value());
  auto shared_record = MessageCache::row_to_mailbox(*shared);
  ASSERT_TRUE(shared_record);
  EXPECT_FALSE(shared_record->personal);
}

// A file of the layout before changes kept what their message was named under: an
// account whose origin was written with a capital, a trailing dot and a port, one cached
// message, and a queued, a failed and a succeeded change.
constexpr const char* kQueueWithoutAddresses = R"sql(
CREATE TABLE mailboxes (account_id TEXT NOT NULL, hash TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,
  parent_hash TEXT, special_usage TEXT NOT NULL, subscribed INTEGER NOT NULL, total INTEGER NOT NULL,
  unseen INTEGER NOT NULL, permissions_json TEXT NOT NULL, updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, hash));
CREATE TABLE messages (account_id TEXT NOT NULL, mailbox_hash TEXT NOT NULL, envelope_hash TEXT NOT NULL,
  message_id TEXT NOT NULL, in_reply_to TEXT NOT NULL DEFAULT '', references_json TEXT NOT NULL DEFAULT '[]',
  parent_message_id TEXT NOT NULL DEFAULT '', thread_id TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL,
  from_addr TEXT NOT NULL, to_addr TEXT NOT NULL, cc_addr TEXT NOT NULL, bcc_addr TEXT NOT NULL,
  date_header TEXT NOT NULL, timestamp INTEGER NOT NULL, flags INTEGER NOT NULL, has_attachments INTEGER NOT NULL,
  thread_hash TEXT NOT NULL, raw_path TEXT NOT NULL, headers_json TEXT NOT NULL, body_text TEXT NOT NULL,
  size INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (account_id, mailbox_hash, envelope_hash),
  FOREIGN KEY (account_id, mailbox_hash) REFERENCES mailboxes(account_id, hash));
CREATE TABLE mailbox_uidvalidity (account_id TEXT NOT NULL, mailbox_hash TEXT NOT NULL,
  uidvalidity INTEGER NOT NULL, PRIMARY KEY (account_id, mailbox_hash));
CREATE TABLE account_origins (account_id TEXT PRIMARY KEY, host TEXT NOT NULL, port INTEGER NOT NULL,
  username TEXT NOT NULL);
CREATE TABLE pending_operations (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, kind TEXT NOT NULL,
  status TEXT NOT NULL, source_mailbox_hash TEXT NOT NULL, destination_mailbox TEXT NOT NULL DEFAULT '',
  destination_mailbox_hash TEXT NOT NULL DEFAULT '', envelope_hash TEXT NOT NULL, seen INTEGER, flagged INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL, last_error TEXT, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, next_attempt_at INTEGER NOT NULL, completed_at INTEGER,
  unreachable_waits INTEGER NOT NULL DEFAULT 0, copy_mark TEXT);
INSERT INTO mailboxes VALUES ('work', '1', 'INBOX', 'INBOX', NULL, 'Inbox', 1, 1, 0, '{}', 0);
INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, to_addr,
  cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, headers_json, body_text,
  size, updated_at) VALUES ('work', '1', '10', 'kept@x', 'kept@x', 'Kept', 'a', 'b', '', '', 'd', 100, 4, 0, 't',
  '/nonexistent/10.eml', '{}', 'body', 1234, 0);
INSERT INTO mailbox_uidvalidity VALUES ('work', '1', 1700000000);
INSERT INTO account_origins VALUES ('work', 'IMAP.Example.org.', 993, 'ann');
INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, envelope_hash, flagged,
  max_attempts, last_error, created_at, updated_at, next_attempt_at, completed_at) VALUES
  ('queued-1', 'work', 'set_flags', 'queued', '1', '10', 1, 3, NULL, 5, 5, 5, NULL),
  ('tried-1', 'work', 'delete_message', 'queued', '1', '10', NULL, 3, 'Connection closed', 5, 6, 7, NULL),
  ('failed-1', 'work', 'delete_message', 'failed', '1', '11', NULL, 3, 'gone', 5, 6, 5, 6),
  ('done-1', 'work', 'set_flags', 'succeeded', '1', '10', 1, 3, NULL, 5, 6, 5, 6);
)sql";

TEST_F(MailStoreSchemaTest, QueuedChangesOfAnOlderFileAreAddressedAsTheStoreRecordsThem) {
  ASSERT_TRUE(initialize_over(kQueueWithoutAddresses));
  // Shows the four address columns in one line. Each needs its own ifnull(), since a single NULL
  // would turn the whole line into NULL and hide the other three.
  const auto addressed = [&](const std::string& id) {
    return text("SELECT ifnull(addressed_origin, '-') || '|' || ifnull(addressed_uidvalidity, '-') || '|' || "
                "ifnull(addressed_message_id, '-') || '|' || ifnull(addressed_size, '-') FROM pending_operations "
                "WHERE id = '" + id + "'");
  };
  // The stored host "IMAP.Example.org." is lower-cased, loses its trailing dot and is joined to
  // the user name without the port. The second number comes from mailbox_uidvalidity, the id and
  // the size from the cached message.
  const std::map<std::string, std::string> expected = {
      {"queued-1", "ann@imap.example.org|1700000000|kept@x|1234"},
      {"tried-1", "ann@imap.example.org|1700000000|kept@x|1234"},
      // Its message is no longer cached: what it was cannot be told.
      {"failed-1", "ann@imap.example.org|1700000000|-|-"},
      // Done: nothing will ever be checked.
      {"done-1", "-|-|-|-"},
  };
  for (const auto& [id, want] : expected) EXPECT_EQ(addressed(id), want) << id;
  // The records read back with it, and the queue still works on the migrated file.
  auto queued = store_.changes().list_pending_operations("work", true, 10);
  ASSERT_TRUE(queued) << queued.error().chain_text();
  for (const auto& operation : *queued) {
    EXPECT_FALSE(operation.final_failure) << operation.id;  // an older failure is not claimed final
    // An error on an unfinished change said an earlier try may have made it; it still does.
    EXPECT_EQ(operation.outcome_unknown, operation.id == "tried-1" || operation.id == "failed-1") << operation.id;
    // Only this change is compared as a whole record; the others are covered by the text
    // comparison above.
    if (operation.id != "queued-1") continue;
    EXPECT_EQ(operation.addressed, (ChangeAddress{"ann@imap.example.org", 1700000000u, "kept@x", 1234u, std::nullopt}));
  }
  // Its mailbox row counts as selectable and as the user's own until a sync lists it again.
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes) << mailboxes.error().chain_text();
  ASSERT_EQ(mailboxes->size(), 1u);
  EXPECT_TRUE((*mailboxes)[0].selectable);
  EXPECT_TRUE((*mailboxes)[0].personal);
  auto fresh = store_.changes().enqueue_delete_operation("work", "1", "10");
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  // A change queued now for the same message gets the same address as the migrated one, so old and
  // new changes can be checked by the same rule.
  EXPECT_EQ(fresh->addressed, (ChangeAddress{"ann@imap.example.org", 1700000000u, "kept@x", 1234u, std::nullopt}));
  // A second start adds and rewrites nothing.
  const int64_t schema_version = scalar("PRAGMA schema_version");
  ASSERT_TRUE(store_.initialize());
  EXPECT_EQ(scalar("PRAGMA schema_version"), schema_version);
  // The gaps of this change are still there: a later start does not take them for work left
  // undone.
  EXPECT_EQ(addressed("failed-1"), "ann@imap.example.org|1700000000|-|-");
}

// A queue the version before waiting copies had keys of their own wrote: every copy of
// message 11 (in INBOX, 1; Archive is 2, Later 3) named by its first key, and a change on
// a key a folder held several times made on the copy put there last, which its lists
// showed it made on. Account home has a message 11 of its own.
struct OlderChange {
  // Also the input from which waiting_copy_key() derives the key of the copy a change makes, so
  // renaming an id changes the expected keys.
  const char* id;
  const char* kind;
  const char* source;
  // Empty for changes that leave the message in its folder or delete it.
  const char* destination = "";
  const char* status = "queued";
  const char* account = "work";
};
// The order is part of the data: rows are inserted from top to bottom, and a later change means
// whatever the earlier ones left in its folder. Moving an entry can change the expected key of
// those after it.
const std::vector<OlderChange> kOlderQueue = {
    {"copy-1", "copy_message", "1", "3"},
    {"home-copy", "copy_message", "1", "3", "queued", "home"},
    {"copy-2", "copy_message", "1", "3"},
    {"move", "move_message", "1", "3", "running"},  // Later: copy-1's copy, copy-2's, the message
    {"star-later", "set_flags", "3"},               // the message
    {"home-star", "set_flags", "3", "", "queued", "home"},
    {"archive", "move_message", "3", "2"},   // the message, to Archive
    {"star-later-again", "set_flags", "3"},  // copy-2's copy, put there last of those left
    {"delete-archived", "delete_message", "2"},
    {"star-inbox", "set_flags", "1"},  // the INBOX holds no copy any more: it keeps its key
    {"copied-before", "copy_message", "1", "2", "succeeded"},
    {"failed-copy", "copy_message", "1", "2", "failed"},
    {"failed-star", "set_flags", "2", "", "failed"},
};

class OlderQueueTest : public MailStoreSchemaTest {
 protected:
  void SetUp() override {
    // The base has to run first, as it provides the store_ that the rest of this method fills.
    MailStoreSchemaTest::SetUp();
    // Both accounts use the same mailbox hashes and the same envelope hash 11, so a migration that
    // forgot the account would mix up their copies.
    for (const char* account : {"work", "home"}) {
      ASSERT_TRUE(store_.cache().upsert_mailboxes(
          {mailbox(account, "1", "INBOX", 1, 1), mailbox(account, "2", "Archive"), mailbox(account, "3", "Later")}));
      store(message(account, "1", "11", std::string(account) + "@example.org"));
    }
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection);
    // Has to come before the inserts, which fill the table in its form without copy_key.
    ASSERT_TRUE(lay_out_queue_without_copy_keys(*connection));
    for (const auto& change : kOlderQueue) {
      // Written with SQL so that the rows look as the older layout held them, without passing
      // through the store's own queueing. The destination fills both the name and the hash column,
      // and a change other than set_flags gets NULL in flagged because the CASE has no ELSE.
      ASSERT_TRUE(connection->run(
          "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
          "destination_mailbox_hash, envelope_hash, flagged, max_attempts, created_at, updated_at, next_attempt_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, '11', CASE WHEN ?3 = 'set_flags' THEN 1 END, 3, 1, 1, 1)",
          change.id, change.account, change.kind, change.status, change.source, change.destination));
    }
  }

  // "id=envelope hash/copy key" of every change, in queue order.
  std::string keys() const {
    // Reads copy_key, so it works only after the migration has added that column. The inner query
    // sorts by rowid, which here is the order of insertion.
    return text(
        "SELECT group_concat(id || '=' || envelope_hash || '/' || ifnull(copy_key, '-'), ' ') FROM "
        "(SELECT id, envelope_hash, copy_key FROM pending_operations ORDER BY rowid)");
  }
};

TEST_F(OlderQueueTest, TheCopiesItWaitsToMakeGetKeysOfTheirOwnAtTheFirstStartAndEveryChangeNamesItsCopy) {
  const auto key = [](const char* id) { return waiting_copy_key(id); };
  // Before the slash stands the copy a change acts on, after it the copy it makes. "move" puts
  // key(move) into Later last, so "star-later" means that one; "archive" then takes it away as
  // key(archive), which leaves key(copy-2) as the last for "star-later-again". Finished and failed
  // changes keep 11.
  const std::string expected = fmt::format(
      "copy-1=11/{} home-copy=11/{} copy-2=11/{} move=11/{} star-later={} home-star={} archive={}/{} "
      "star-later-again={} delete-archived={} star-inbox=11/- copied-before=11/- failed-copy=11/- failed-star=11/-",
      key("copy-1"), key("home-copy"), key("copy-2"), key("move"), key("move") + "/-", key("home-copy") + "/-",
      key("move"), key("archive"), key("copy-2") + "/-", key("archive") + "/-");
  LogCapture capture;
  store_ = make_store();  // a start of the new version over the file
  auto started = store_.initialize();
  ASSERT_TRUE(started) << started.error().chain_text();
  EXPECT_EQ(keys(), expected);
  // Nine of the 13 changes are rewritten: the four copies and moves out of the INBOX, and the five
  // that act on what those made. The other four are "star-inbox" and the three already finished or
  // failed.
  EXPECT_TRUE(capture.contains("Gave 9 queued changes of an older queue the keys of the copies they name", "db"));
  // The lists show each copy under its own key, with the stars that version showed.
  std::map<std::string, bool> later;
  auto listed = store_.list_messages("work", "Later", 50, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  for (const auto& record : *listed) later[record.envelope_hash] = (record.flags & kFlagFlagged) != 0;
  // The moved message is missing because "archive" took it out of Later, along with the star from
  // "star-later". The star left is the one "star-later-again" set on the copy of copy-2.
  EXPECT_EQ(later, (std::map<std::string, bool>{{key("copy-1"), false}, {key("copy-2"), true}}));
  // A second start changes nothing.
  LogCapture second;
  const int64_t schema_version = scalar("PRAGMA schema_version");
  ASSERT_TRUE(store_.initialize());
  EXPECT_EQ(scalar("PRAGMA schema_version"), schema_version);
  EXPECT_EQ(keys(), expected);
  EXPECT_TRUE(second.records().empty());
}

// The keys come with the column in one transaction: a start the store stops half way
// (scripted by a trigger that refuses the first rewritten change) leaves the queue and
// its table as they were, and the next start gives the keys.
TEST_F(OlderQueueTest, AStartThatStopsHalfWayLeavesTheOlderQueueAsItWasForTheNextStart) {
  // Asked without copy_key, as the column does not exist yet and keys() would fail here.
  const std::string before = text(
      "SELECT group_concat(id || '=' || envelope_hash, ' ') FROM "
      "(SELECT id, envelope_hash FROM pending_operations ORDER BY rowid)");
  {
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection);
    // ABORT undoes only the statement that fired the trigger and leaves the transaction open. The
    // earlier rewrites and the new column therefore disappear only if the store itself rolls back.
    ASSERT_TRUE(
        connection->execute("CREATE TRIGGER refused BEFORE UPDATE OF envelope_hash ON pending_operations "
                            "WHEN NEW.id = 'star-later' BEGIN SELECT RAISE(ABORT, 'refused (scripted)'); END"));
  }
  store_ = make_store();
  auto started = store_.initialize();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain_text(),
            "Giving the copies an older queue waits to make keys of their own: refused (scripted)");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || envelope_hash, ' ') FROM "
                 "(SELECT id, envelope_hash FROM pending_operations ORDER BY rowid)"),
            before);
  // The column has to go with the rewritten rows; the table would otherwise look converted while
  // its changes still carried their old names.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('pending_operations') WHERE name = 'copy_key'"), 0);
  {
    // The trigger is part of the database file and outlives the store, so it has to be dropped or
    // the next start would stop at the same change.
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("DROP TRIGGER refused"));
  }
  store_ = make_store();
  ASSERT_TRUE(store_.initialize());
  // Five unfinished changes make a copy: copy-1, home-copy, copy-2, move and archive. Stars and
  // deletions act on a copy but make none, so their copy_key stays NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations WHERE copy_key IS NOT NULL"), 5);
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
