#pragma once

// Pieces that the reads of messages, threads and the two queues share.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// The 22 columns of a message record from the table aliased m. Lists carry no headers or
// body text, which keeps their rows small.
inline constexpr std::string_view kListMessageColumns =
    "m.account_id, m.mailbox_hash, m.envelope_hash, m.message_id, m.in_reply_to, m.references_json, "
    "m.parent_message_id, m.thread_id, m.subject, m.from_addr, m.to_addr, m.cc_addr, m.bcc_addr, m.date_header, "
    "m.timestamp, m.flags, m.has_attachments, m.thread_hash, m.raw_path, '', '', m.size";
inline constexpr std::string_view kFullMessageColumns =
    "m.account_id, m.mailbox_hash, m.envelope_hash, m.message_id, m.in_reply_to, m.references_json, "
    "m.parent_message_id, m.thread_id, m.subject, m.from_addr, m.to_addr, m.cc_addr, m.bcc_addr, m.date_header, "
    "m.timestamp, m.flags, m.has_attachments, m.thread_hash, m.raw_path, m.headers_json, m.body_text, m.size";

// A key record: a message record with only what ordering, grouping and the overlay of
// queued changes use (account, mailbox and envelope hash, message and thread id, time,
// flags, attachments), and the row's rowid in `size`. Key records never leave the reads:
// complete_records turns them into list records. A listing window of thousands of
// messages is read this way, and only the records that are returned are read whole.
inline constexpr std::string_view kKeyMessageColumns =
    "m.account_id, m.mailbox_hash, m.envelope_hash, m.message_id, m.thread_id, m.timestamp, m.flags, "
    "m.has_attachments, m.rowid";

// The condition that lets a listing use the window indexes of the schema; every row meets it.
inline constexpr std::string_view kWindowCondition = " AND m.timestamp IS NOT NULL";

// The condition that leaves out, in a read over the whole account, the messages of the
// mailboxes the server's last listing lacked (MessageCache::unlisted_mailboxes); empty when
// the account has none, so the usual read pays one look-up and no more.
std::string_view listed_condition(sqlite::Connection& connection, std::string_view account_id);

// Reads a row of kKeyMessageColumns.
Result<MessageRecord> row_to_key_record(const sqlite::Statement& row);

// The statement of a listing without a full-text query, bound and ready to step: the
// columns of the mailbox's messages, or of the account's, newest first from the time
// index, from `offset` on and at most `limit`. Rows with equal times come in the order of
// the index: by mailbox hash (account-wide) and envelope hash.
Result<sqlite::Statement> prepare_plain_page(sqlite::Connection& connection, std::string_view account_id,
                                             const std::optional<std::string>& mailbox_hash, int64_t limit,
                                             int64_t offset, std::string_view columns);

// Which records a listing reads: list records or key records.
enum class ListColumns { list, keys };

// The text when it is given and not blank; the text itself is kept untrimmed.
std::optional<std::string> present_text(const std::optional<std::string>& text);

// Reads the first column of a row as text: the row reader of one-column queries.
inline Result<std::string> first_text_column(const sqlite::Statement& row) { return row.column_text(0); }

// Steps the statement to its end and reads every row with read_row (one of the
// MessageCache::row_to_* readers); the first failure ends the read. Room for expected_rows
// is reserved up front.
template <typename Record>
Result<std::vector<Record>> read_all_rows(sqlite::Statement& statement,
                                          Result<Record> (*read_row)(const sqlite::Statement&),
                                          size_t expected_rows = 0) {
  std::vector<Record> records;
  records.reserve(expected_rows);
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return records;
    auto record = read_row(statement);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
}

// Steps the statement to its end and reads every row as a message record.
Result<std::vector<MessageRecord>> read_messages(sqlite::Statement& statement);

// Runs `read` on a new connection of the store inside one read transaction, so that all
// its statements see the database as it was at the first: key records read early still
// find their rows when they are read whole. Nothing is written; the transaction is rolled
// back when the read returns.
template <typename Read>
auto read_in_snapshot(const StoreConnections& store, Read read) -> decltype(read(std::declval<sqlite::Connection&>())) {
  auto connection = store.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto snapshot = sqlite::Transaction::begin(*connection);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return read(*connection);
}

// list_messages on an open connection, with list records or key records. A caller that
// reads key records does so in read_in_snapshot, so that complete_records finds their rows.
Result<std::vector<MessageRecord>> list_messages_with_conn(sqlite::Connection& connection, std::string_view account_id,
                                                           const std::optional<std::string>& mailbox, uint32_t limit,
                                                           uint32_t offset, const std::optional<std::string>& query,
                                                           ListColumns columns);

// Turns key records into list records: each is read again from its row, keeping the
// mailbox hash and flags it has, the only fields the overlay of queued changes sets.
Status complete_records(sqlite::Connection& connection, std::span<MessageRecord> records);

// Drops the records that another mailbox than the given one holds; nothing is dropped
// without a mailbox.
void keep_mailbox(std::vector<MessageRecord>& messages, const std::optional<std::string>& mailbox_hash);

// The hash of the mailbox a selector names, or nothing when the selector is absent or
// blank (no mailbox filter).
Result<std::optional<std::string>> resolve_optional_mailbox(sqlite::Connection& connection, std::string_view account_id,
                                                            const std::optional<std::string>& mailbox);

}  // namespace wrenbox_core::mail_store
