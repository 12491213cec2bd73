#pragma once

// Pieces that the reads of messages, threads and the two queues share.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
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

// The mailboxes of the account that the server's last listing lacked, on an open connection.
Result<std::set<std::string>> unlisted_mailboxes_with_conn(sqlite::Connection& connection,
                                                           std::string_view account_id);

// Reads a row of kKeyMessageColumns.
Result<MessageRecord> row_to_key_record(const sqlite::Statement& row);

// The statement of a listing without a full-text query, bound and ready to step: the
// columns of the mailbox's messages, or of the account's, newest first from the time
// index, from `offset` on and at most `limit`. Rows with equal times come in the order of
// the index: by mailbox hash (account-wide) and envelope hash.
Result<sqlite::Statement> prepare_plain_page(sqlite::Connection& connection, std::string_view account_id,
                                             const std::optional<std::string>& mailbox_hash, int64_t limit,
                                             int64_t offset, std::string_view columns);

// A full-text search with at most this many hits is driven from its hits: each hit's
// message row is looked up and the hits are sorted by time. With more hits, walking the
// time index and keeping the hits is cheaper, since a page fills after a few steps.
inline constexpr size_t kFewHits = 1000;

// The hits of a search text (full-text rowids, which are the rowids of their message
// rows, ascending) and the FTS5 query that found them: the text itself when FTS5 takes it
// as a query, else the query for its words.
Result<std::pair<std::vector<int64_t>, std::string>> search_hits(sqlite::Connection& connection,
                                                                 const std::string& text);

// The statement of a search's listing driven from its hits, bound and ready to step: each
// hit's row is looked up and the rows sorted by time, then mailbox and envelope hash (the
// order of the time indexes), from `offset` on and at most `limit` (-1: all).
Result<sqlite::Statement> prepare_hits_page(sqlite::Connection& connection, std::string_view account_id,
                                            const std::optional<std::string>& mailbox_hash, std::string_view query,
                                            int64_t limit, int64_t offset, std::string_view columns);

// The rows of a listing (a mailbox's messages or the account's, searched or not) as key
// records in listing order, one at a time: newest first, equal times by mailbox hash and
// then envelope hash, the order of the time indexes. A search keeps its hits: rows read
// from the time index are kept only when they are among them, and a copy read beside the
// walk matches when it is.
//
// Thread safety: none; a value of one read on one connection.
class ListingWalk {
 public:
  static Result<ListingWalk> open(sqlite::Connection& connection, std::string_view account_id,
                                  const std::optional<std::string>& mailbox_hash,
                                  const std::optional<std::string>& query);

  // The next row, or nothing at the listing's end.
  Result<std::optional<MessageRecord>> next();

  // Whether a key record is one the search found (every record without a search).
  bool matches(const MessageRecord& key) const;

 private:
  ListingWalk(sqlite::Statement rows, std::optional<std::vector<int64_t>> hits, bool filter);

  sqlite::Statement rows_;
  std::optional<std::vector<int64_t>> hits_;  // sorted
  bool filter_;                               // whether the rows need the hits' test
  bool ended_ = false;
};

// A listing with the account's active operations laid over it, read as key records one
// at a time in listing order: the listing's walk, each row it meets laid over
// (ListingOverlay), and the records the operations bring in merged by date. What is read
// is the listing the cache would give with the operations done; the walk goes only as
// far as the reader reads.
//
// Thread safety: none; a value of one read on one connection.
class OverlaidListing {
 public:
  static Result<OverlaidListing> open(sqlite::Connection& connection, std::string_view account_id,
                                      const std::optional<std::string>& mailbox_hash,
                                      const std::optional<std::string>& query, ActiveOperations operations);

  // The next record, or nothing at the listing's end.
  Result<std::optional<MessageRecord>> next();

  const ListingOverlay& overlay() const { return *overlay_; }

 private:
  OverlaidListing(ListingWalk walk, ActiveOperations operations, std::shared_ptr<const ListingOverlay> overlay);

  ListingWalk walk_;
  ActiveOperations operations_;  // what overlay_ keeps views into
  std::shared_ptr<const ListingOverlay> overlay_;
  size_t next_arrival_ = 0;              // in overlay_.arriving(), sorted in listing order
  std::optional<MessageRecord> waiting_;  // the walk's next shown row, once read
};

// The order of a listing: newest first, equal times by mailbox hash and then envelope
// hash, as the time indexes hold them.
bool listed_first(const MessageRecord& a, const MessageRecord& b);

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
                                                           ListColumns columns, const ActiveOperations& operations);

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
