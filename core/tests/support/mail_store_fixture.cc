/*
 * Gives mail store tests a real store on disk, plus short ways to fill it and look inside. SetUp
 * makes a temporary directory, points the store at paths below it and initialises it; TearDown
 * deletes the directory again. The record builders fill in fixed values so that a test states only
 * what it cares about, and the records reach the store through its cache. The query helpers open a
 * connection of their own per call, so they see what has been committed.
 */
#include "support/mail_store_fixture.h"

#include <stdlib.h>

namespace wrenbox_core::mail_store::testing {

namespace {

// The queue's table and indexes as that version created them.
constexpr const char* kQueueWithoutCopyKeys = R"sql(
DROP TABLE pending_operations;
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
  outcome_unknown INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS pending_operations_queue ON pending_operations(status, next_attempt_at, account_id);
CREATE INDEX IF NOT EXISTS pending_operations_message
  ON pending_operations(account_id, source_mailbox_hash, envelope_hash, status);
CREATE INDEX IF NOT EXISTS pending_operations_turn ON pending_operations(status, account_id);
CREATE INDEX IF NOT EXISTS pending_operations_envelope ON pending_operations(account_id, envelope_hash, status);
CREATE INDEX IF NOT EXISTS pending_operations_into
  ON pending_operations(account_id, destination_mailbox_hash, kind, status);
)sql";

}  // namespace

// The script drops the table before creating it, because IF NOT EXISTS would otherwise keep the
// present table and leave the old layout out without any error. In SQLite the drop takes the
// table's indexes along, which frees their names for the CREATE INDEX lines.
Status lay_out_queue_without_copy_keys(sqlite::Connection& connection) {
  return connection.execute(kQueueWithoutCopyKeys);
}

void MailStoreTest::SetUp() {
  // mkdtemp writes the final name over the six X's in place, so the string must be writable and
  // holds the real directory afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  data_dir_ = root_ / "data" / "wrenbox";
  // make_store reads data_dir_, so both paths have to be set before this.
  store_ = make_store();
  auto initialized = store_.initialize();
  ASSERT_TRUE(initialized) << initialized.error().chain_text();
}

void MailStoreTest::TearDown() {
  // The overload with an error code keeps a failed removal from throwing out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

sqlite::Connection MailStoreTest::open() const {
  auto connection = store_.connect();
  if (!connection) ADD_FAILURE() << connection.error().chain_text();
  return std::move(*connection);
}

// A query that cannot be prepared or gives no row records a test failure and returns -1, so the
// calling test runs on with that value.
int64_t MailStoreTest::scalar(std::string_view sql) const {
  auto connection = open();
  auto query = connection.prepare(sql);
  if (!query) {
    ADD_FAILURE() << query.error().message() << " in " << sql;
    return -1;
  }
  // Two things can be missing here: the step itself may fail, or it may succeed and report that
  // there is no row.
  auto row = query->step();
  if (!row || !*row) {
    ADD_FAILURE() << "no row for " << sql;
    return -1;
  }
  return query->column_int64(0).value_or(-1);
}

std::string MailStoreTest::text(std::string_view sql) const {
  auto connection = open();
  auto query = connection.prepare(sql);
  if (!query) {
    ADD_FAILURE() << query.error().message() << " in " << sql;
    return {};
  }
  auto row = query->step();
  if (!row || !*row) {
    ADD_FAILURE() << "no row for " << sql;
    return {};
  }
  // The marker keeps a value that could not be read as text apart from an empty string.
  return query->column_text(0).value_or("<not text>");
}

MailboxRecord MailStoreTest::mailbox(std::string account, std::string hash, std::string path, uint64_t total,
                                     uint64_t unseen) {
  MailboxRecord record;
  record.account_id = std::move(account);
  record.hash = std::move(hash);
  // The name is the last part of the path: "Archive/Sent" gives "Sent". Without a slash rfind
  // gives npos, and npos + 1 wraps to 0, so the whole path is the name. This must come before path
  // is moved from.
  record.name = path.substr(path.rfind('/') + 1);
  record.path = std::move(path);
  record.total = total;
  record.unseen = unseen;
  record.subscribed = true;
  record.permissions_json = "{}";
  return record;
}

void MailStoreTest::expect_fulltext_index_matches_messages() const {
  // For FTS5 this insert is a command and adds no row. The rank of 1 makes the check also compare
  // the index with an external content table, and a difference comes back as an error of the
  // statement.
  auto checked = open().execute("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(checked) << checked.error().message();
}

MessageRecord MailStoreTest::message(std::string account, std::string mailbox_hash, std::string envelope_hash,
                                     std::string message_id) {
  MessageRecord record;
  record.account_id = std::move(account);
  record.mailbox_hash = std::move(mailbox_hash);
  record.envelope_hash = std::move(envelope_hash);
  // Copied, not moved, since the thread id, subject and body below are built from it too. Messages
  // with different ids thus get different thread ids, while thread_hash is the same for all
  // records built here.
  record.message_id = message_id;
  record.thread_id = message_id;
  record.subject = "Subject of " + message_id;
  record.from_addr = "alice@example.org";
  record.to_addr = "bob@example.org";
  record.body_text = "body of " + message_id;
  record.timestamp = 1700000000;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  record.size = 20;
  return record;
}

std::string MailStoreTest::raw_message(std::string_view message_id, std::string_view subject) {
  std::string raw;
  // An empty id leaves the header out altogether, for a message without a Message-ID.
  if (!message_id.empty()) raw += "Message-ID: " + std::string(message_id) + "\r\n";
  raw += "Subject: " + std::string(subject) + "\r\nFrom: a@example.org\r\n\r\nbody\r\n";
  return raw;
}

void MailStoreTest::store(const MessageRecord& record, std::string_view raw) {
  auto stored = store_.cache().store_message(record, raw);
  // A failed assertion returns from this helper only; the test that called it goes on.
  ASSERT_TRUE(stored) << stored.error().chain_text();
}

std::optional<PendingOperation> find_pending_operation(const MailStore& store, std::string_view id) {
  auto listed = store.changes().list_pending_operations(std::nullopt, true, 500);
  if (!listed) return std::nullopt;
  // The loop takes its elements by mutable reference so that the match can be moved out of the
  // local list.
  for (auto& operation : *listed)
    if (operation.id == id) return std::move(operation);
  return std::nullopt;
}

}  // namespace wrenbox_core::mail_store::testing
