// Reads of cached mailboxes and messages, with the account's queued changes laid over
// them so a client sees its changes before the server has them.
#include "wrenbox_core/mail_store/reads.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "read_queries.h"
#include "wrenbox_core/files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

// Room reserved up front for at most this many rows: a page is at most this long, and
// growing a vector of whole records step by step costs as much as reading them.
constexpr size_t kReservedRows = 5000;

}  // namespace

Result<MessageRecord> row_to_key_record(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  MessageRecord record;
  record.account_id = read.text(0);
  record.mailbox_hash = read.text(1);
  record.envelope_hash = read.text(2);
  record.message_id = read.text(3);
  record.thread_id = read.text(4);
  record.timestamp = read.integer(5);
  record.flags = static_cast<uint32_t>(static_cast<uint64_t>(read.integer(6)));
  record.has_attachments = read.integer(7) != 0;
  record.size = static_cast<uint64_t>(read.integer(8));
  if (read.error()) return fail(*read.error());
  return record;
}

namespace {

// The columns a listing selects and the reader of its rows.
struct Selection {
  std::string_view columns;
  Result<MessageRecord> (*read_row)(const sqlite::Statement&);
};

Selection selection(ListColumns columns) {
  if (columns == ListColumns::keys) return {kKeyMessageColumns, &row_to_key_record};
  return {kListMessageColumns, &MessageCache::row_to_message};
}

}  // namespace

std::string_view listed_condition(sqlite::Connection& connection, std::string_view account_id) {
  static constexpr std::string_view kListed =
      " AND NOT EXISTS (SELECT 1 FROM unlisted_mailboxes AS u WHERE u.account_id = m.account_id "
      "AND u.mailbox_hash = m.mailbox_hash)";
  auto query = connection.prepare("SELECT 1 FROM unlisted_mailboxes WHERE account_id = ?1 LIMIT 1");
  if (!query) return kListed;
  query->bind_all(account_id);
  auto row = query->step();
  return row && !*row ? std::string_view() : kListed;
}

Result<sqlite::Statement> prepare_plain_page(sqlite::Connection& connection, std::string_view account_id,
                                             const std::optional<std::string>& mailbox_hash, int64_t limit,
                                             int64_t offset, std::string_view columns) {
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM messages AS m WHERE m.account_id = ?1{}{} ORDER BY m.timestamp DESC LIMIT ?{} OFFSET ?{}",
      columns, mailbox_hash ? " AND m.mailbox_hash = ?2" : listed_condition(connection, account_id), kWindowCondition,
      mailbox_hash ? 3 : 2, mailbox_hash ? 4 : 3));
  if (!statement) return statement;
  statement->bind(1, account_id);
  if (mailbox_hash) statement->bind(2, *mailbox_hash);
  statement->bind(mailbox_hash ? 3 : 2, limit).bind(mailbox_hash ? 4 : 3, offset);
  return statement;
}

namespace {

// A listing without a full-text query: the time index of the mailbox, or of the account,
// read in order and stopped after the page.
Result<std::vector<MessageRecord>> query_plain_page(sqlite::Connection& connection, std::string_view account_id,
                                                    const std::optional<std::string>& mailbox_hash, int64_t limit,
                                                    int64_t offset, Selection selected) {
  auto statement = prepare_plain_page(connection, account_id, mailbox_hash, limit, offset, selected.columns);
  if (!statement) return fail(std::move(statement.error()));
  return read_all_rows(*statement, selected.read_row, std::min<size_t>(static_cast<size_t>(limit), kReservedRows));
}

// Steps a statement whose only column is a rowid and collects them.
Result<std::vector<int64_t>> read_rowids(sqlite::Statement& statement) {
  std::vector<int64_t> rowids;
  while (true) {
    auto row = statement.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return rowids;
    auto rowid = statement.column_int64(0);
    if (!rowid) return fail(std::move(rowid.error()));
    rowids.push_back(*rowid);
  }
}

// The rowids of the full-text rows that match, ascending. Every full-text row carries
// the rowid of the message row it was copied from, with the same account, mailbox and
// envelope hash (the writes keep the two tied), so a hit names its message row.
// *not_a_query is set when SQLite refused the text as a query (FTS5 reports its syntax
// errors, unknown columns included, as a plain SQLITE_ERROR when the statement steps).
Result<std::vector<int64_t>> full_text_hits(sqlite::Connection& connection, std::string_view query,
                                            bool* not_a_query = nullptr) {
  auto statement = connection.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1");
  if (!statement) return fail(std::move(statement.error()));
  statement->bind(1, query);
  auto hits = read_rowids(*statement);
  if (!hits && not_a_query != nullptr) *not_a_query = sqlite3_errcode(connection.handle()) == SQLITE_ERROR;
  if (hits && !std::is_sorted(hits->begin(), hits->end())) std::sort(hits->begin(), hits->end());
  return hits;
}

// The FTS5 query that looks for the words of everyday text: each white-space separated
// token becomes an FTS5 string (its quotes doubled), so the tokenizer splits it into a
// word sequence ("alice@example.com" finds "alice example com"), and the tokens are ANDed.
std::string words_query(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\r\n\f\v";
  std::string query;
  size_t pos = text.find_first_not_of(kSpaces);
  while (pos != std::string_view::npos) {
    size_t end = std::min(text.find_first_of(kSpaces, pos), text.size());
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char c : text.substr(pos, end - pos)) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
    pos = text.find_first_not_of(kSpaces, end);
  }
  return query;
}

}  // namespace

Result<std::pair<std::vector<int64_t>, std::string>> search_hits(sqlite::Connection& connection,
                                                                 const std::string& text) {
  bool not_a_query = false;
  auto hits = full_text_hits(connection, text, &not_a_query);
  if (hits) return std::pair(std::move(*hits), text);
  if (!not_a_query) return fail(std::move(hits.error()));
  std::string words = words_query(text);
  auto word_hits = full_text_hits(connection, words);
  if (!word_hits) return fail(std::move(word_hits.error()));
  return std::pair(std::move(*word_hits), std::move(words));
}

Result<sqlite::Statement> prepare_hits_page(sqlite::Connection& connection, std::string_view account_id,
                                            const std::optional<std::string>& mailbox_hash, std::string_view query,
                                            int64_t limit, int64_t offset, std::string_view columns) {
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM message_fts CROSS JOIN messages AS m ON m.rowid = message_fts.rowid "
      "WHERE message_fts MATCH ?1 AND m.account_id = ?2{} ORDER BY m.timestamp DESC, m.mailbox_hash, m.envelope_hash "
      "LIMIT ?{} OFFSET ?{}",
      columns, mailbox_hash ? " AND m.mailbox_hash = ?3" : listed_condition(connection, account_id),
      mailbox_hash ? 4 : 3, mailbox_hash ? 5 : 4));
  if (!statement) return statement;
  statement->bind(1, query).bind(2, account_id);
  if (mailbox_hash) statement->bind(3, *mailbox_hash);
  statement->bind(mailbox_hash ? 4 : 3, limit).bind(mailbox_hash ? 5 : 4, offset);
  return statement;
}

namespace {

// The page's rowids for few hits.
Result<std::vector<int64_t>> page_from_hits(sqlite::Connection& connection, std::string_view account_id,
                                            const std::optional<std::string>& mailbox_hash, std::string_view query,
                                            int64_t limit, int64_t offset) {
  auto statement = prepare_hits_page(connection, account_id, mailbox_hash, query, limit, offset, "m.rowid");
  if (!statement) return fail(std::move(statement.error()));
  return read_rowids(*statement);
}

// The page's rowids for many hits: the time index of the mailbox or account is walked
// newest first and the walk stops once the page is full, so a common word touches only
// the rows above the page's end.
Result<std::vector<int64_t>> page_from_time_index(sqlite::Connection& connection, std::string_view account_id,
                                                  const std::optional<std::string>& mailbox_hash,
                                                  const std::vector<int64_t>& hits, int64_t limit, int64_t offset) {
  auto statement = prepare_plain_page(connection, account_id, mailbox_hash, -1, 0, "m.rowid");
  if (!statement) return fail(std::move(statement.error()));
  std::vector<int64_t> page;
  int64_t skipped = 0;
  while (static_cast<int64_t>(page.size()) < limit) {
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto rowid = statement->column_int64(0);
    if (!rowid) return fail(std::move(rowid.error()));
    if (!std::binary_search(hits.begin(), hits.end(), *rowid)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    page.push_back(*rowid);
  }
  return page;
}

// The list rows of the given rowids, in that order.
Result<std::vector<MessageRecord>> rows_by_rowid(sqlite::Connection& connection, const std::vector<int64_t>& rowids,
                                                 Selection selected) {
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM messages AS m WHERE m.rowid = ?1", selected.columns));
  if (!statement) return fail(std::move(statement.error()));
  std::vector<MessageRecord> messages;
  messages.reserve(rowids.size());
  for (int64_t rowid : rowids) {
    statement->reset();
    statement->bind(1, rowid);
    auto rows = read_all_rows(*statement, selected.read_row);
    if (!rows) return fail(std::move(rows.error()));
    for (auto& record : *rows) messages.push_back(std::move(record));
  }
  return messages;
}

// One page of a listing, newest first: the mailbox's messages or the account's, only
// those matching the full-text query when one is given. Rows with equal times come in
// whatever order the index gives.
Result<std::vector<MessageRecord>> query_message_page(sqlite::Connection& connection, std::string_view account_id,
                                                      const std::optional<std::string>& mailbox_hash,
                                                      const std::optional<std::string>& query, int64_t limit,
                                                      int64_t offset, ListColumns columns) {
  const Selection selected = selection(columns);
  if (!query) return query_plain_page(connection, account_id, mailbox_hash, limit, offset, selected);
  auto searched = search_hits(connection, *query);
  if (!searched) return fail(std::move(searched.error()));
  const auto& [hits, fts_query] = *searched;
  if (hits.empty()) return std::vector<MessageRecord>();
  auto page = hits.size() <= kFewHits
                  ? page_from_hits(connection, account_id, mailbox_hash, fts_query, limit, offset)
                  : page_from_time_index(connection, account_id, mailbox_hash, hits, limit, offset);
  if (!page) return fail(std::move(page.error()));
  return rows_by_rowid(connection, *page, selected);
}

bool changes_placement(const std::vector<PendingOperation>& operations) {
  return std::any_of(operations.begin(), operations.end(), [](const PendingOperation& operation) {
    return operation.kind != PendingOperationKind::set_flags;
  });
}

// One page of a listing while copies, moves or deletes wait, as key records: the
// overlaid listing read from the offset to the page's end.
Result<std::vector<MessageRecord>> overlaid_page(sqlite::Connection& connection, std::string_view account_id,
                                                 const std::optional<std::string>& mailbox_hash,
                                                 const std::optional<std::string>& query,
                                                 ActiveOperations operations, size_t offset,
                                                 size_t limit) {
  auto listing = OverlaidListing::open(connection, account_id, mailbox_hash, query, std::move(operations));
  if (!listing) return fail(std::move(listing.error()));
  std::vector<MessageRecord> page;
  page.reserve(std::min(limit, kReservedRows));
  for (size_t position = 0; page.size() < limit; ++position) {
    auto record = listing->next();
    if (!record) return fail(std::move(record.error()));
    if (!*record) break;
    if (position >= offset) page.push_back(std::move(**record));
  }
  return page;
}

// The text a search looks for, when it has any. FTS5 reads a query only up to a NUL, and
// no cached text holds one: a NUL separates words as a space does.
std::optional<std::string> search_text(const std::optional<std::string>& query) {
  if (!query || query->find('\0') == std::string::npos) return present_text(query);
  std::string text = *query;
  std::ranges::replace(text, '\0', ' ');
  return present_text(text);
}

}  // namespace

std::optional<std::string> present_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

Result<std::vector<MessageRecord>> read_messages(sqlite::Statement& statement) {
  return read_all_rows(statement, &MessageCache::row_to_message);
}

void keep_mailbox(std::vector<MessageRecord>& messages, const std::optional<std::string>& mailbox_hash) {
  if (!mailbox_hash) return;
  std::erase_if(messages, [&](const MessageRecord& message) { return message.mailbox_hash != *mailbox_hash; });
}

Result<std::optional<std::string>> resolve_optional_mailbox(sqlite::Connection& connection, std::string_view account_id,
                                                            const std::optional<std::string>& mailbox) {
  if (!present_text(mailbox)) return std::optional<std::string>();
  auto hash = MessageCache::resolve_mailbox_hash_with_conn(connection, account_id, *mailbox);
  if (!hash) return fail(std::move(hash.error()));
  return std::optional<std::string>(std::move(*hash));
}

Result<std::vector<MailboxRecord>> MailStore::list_mailboxes(std::string_view account_id) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  // A mailbox counts as synced once a pass of its own completed (its sync_state row): rows
  // that moves and copies put into a mailbox never synced are not all of its mail. The
  // same row says whether the last listing showed it ahead of that pass (NULL: no row).
  auto statement = connection->prepare(
      "SELECT b.account_id, b.hash, b.path, b.name, b.parent_hash, b.special_usage, b.subscribed, b.total, b.unseen, "
      "b.permissions_json, b.selectable, b.personal_path, b.personal, (SELECT s.behind_listing FROM sync_state AS s "
      "WHERE s.account_id = b.account_id AND s.mailbox_hash = b.hash) FROM mailboxes AS b WHERE b.account_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM unlisted_mailboxes AS u WHERE u.account_id = b.account_id AND u.mailbox_hash = "
      "b.hash) ORDER BY lower(b.path)");
  if (!statement) return fail(std::move(statement.error()));
  statement->bind(1, account_id);
  auto mailboxes = read_all_rows<MailboxRecord>(*statement, [](const sqlite::Statement& row) -> Result<MailboxRecord> {
    auto record = MessageCache::row_to_mailbox(row);
    if (!record) return record;
    auto behind = row.column_optional_int64(13);
    if (!behind) return fail(std::move(behind.error()));
    record->synced = behind->has_value();
    record->behind_listing = behind->value_or(0) != 0;
    return record;
  });
  if (!mailboxes) return mailboxes;
  auto operations = ChangeQueue::active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  if (operations->empty()) return mailboxes;
  if (auto counted = apply_pending_operations_to_mailboxes(*connection, account_id, *mailboxes, *operations);
      !counted) {
    return fail(std::move(counted.error()));
  }
  return mailboxes;
}

Result<std::vector<MessageRecord>> list_messages_with_conn(sqlite::Connection& connection, std::string_view account_id,
                                                           const std::optional<std::string>& mailbox, uint32_t limit,
                                                           uint32_t offset, const std::optional<std::string>& query,
                                                           ListColumns columns, const ActiveOperations& operations) {
  auto mailbox_hash = resolve_optional_mailbox(connection, account_id, mailbox);
  if (!mailbox_hash) return fail(std::move(mailbox_hash.error()));
  const auto fts_query = search_text(query);
  const uint32_t page = std::clamp<uint32_t>(limit, 1, kMessagePageMax);

  if (!changes_placement(operations->operations())) {
    auto messages = query_message_page(connection, account_id, *mailbox_hash, fts_query, page, offset, columns);
    if (messages) apply_pending_operations_to_messages(*messages, operations->operations());
    return messages;
  }
  // A queued copy, move or delete changes which mailbox holds a message, which the SQL
  // page cannot know: the page is walked with the operations laid over it. Only the
  // page's records are read whole.
  auto messages = overlaid_page(connection, account_id, *mailbox_hash, fts_query, operations, offset, page);
  if (!messages || columns == ListColumns::keys) return messages;
  if (auto completed = complete_records(connection, *messages); !completed) return fail(std::move(completed.error()));
  return messages;
}

Status complete_records(sqlite::Connection& connection, std::span<MessageRecord> records) {
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM messages AS m WHERE m.rowid = ?1", kListMessageColumns));
  if (!statement) return fail(std::move(statement.error()));
  for (auto& record : records) {
    statement->reset();
    statement->bind(1, static_cast<int64_t>(record.size));
    auto row = statement->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(missing_message_error(record.envelope_hash, record.account_id));
    auto whole = MessageCache::row_to_message(*statement);
    if (!whole) return fail(std::move(whole.error()));
    // Where the changes put the copy and under which key (a waiting copy's own), and its flags.
    whole->mailbox_hash = std::move(record.mailbox_hash);
    whole->envelope_hash = std::move(record.envelope_hash);
    whole->flags = record.flags;
    record = std::move(*whole);
  }
  return {};
}

Result<std::vector<MessageRecord>> MailStore::list_messages(std::string_view account_id,
                                                            const std::optional<std::string>& mailbox, uint32_t limit,
                                                            uint32_t offset,
                                                            const std::optional<std::string>& query) const {
  return read_in_snapshot(*this, [&](sqlite::Connection& connection) -> Result<std::vector<MessageRecord>> {
    auto operations = changes().active_operations(connection, account_id);
    if (!operations) return fail(std::move(operations.error()));
    return list_messages_with_conn(connection, account_id, mailbox, limit, offset, query, ListColumns::list,
                                   *operations);
  });
}

Result<std::vector<MessageRecord>> MailStore::shown_copies_with_conn(sqlite::Connection& connection,
                                                                     std::string_view account_id,
                                                                     std::string_view envelope_hash,
                                                                     bool with_bodies) {
  // A waiting copy's key names a copy of the message whose rows it comes from.
  auto operations = ChangeQueue::active_pending_operations_with_conn(connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  const std::string_view root = CopyRoots(*operations).root_of(envelope_hash);
  // Every cached copy, probed per mailbox through the primary key; the lowest mailbox
  // hash first, so the copy a caller takes does not change from call to call. CROSS JOIN
  // keeps the mailboxes outside: left to itself SQLite walks all of the account's
  // messages looking for the envelope hash.
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM mailboxes AS b CROSS JOIN messages AS m ON m.account_id = b.account_id AND m.mailbox_hash = b.hash "
      "AND m.envelope_hash = ?2 WHERE b.account_id = ?1 ORDER BY m.mailbox_hash",
      with_bodies ? kFullMessageColumns : kListMessageColumns));
  if (!statement) return fail(std::move(statement.error()));
  statement->bind_all(account_id, root);
  auto messages = read_messages(*statement);
  if (!messages) return fail(std::move(messages.error()));
  apply_pending_operations_to_messages(*messages, *operations);
  // A key a list gave before a waiting move took its copy on leads to the moved copy.
  const auto shown = [&](std::string_view key) {
    return std::any_of(messages->begin(), messages->end(),
                       [&](const MessageRecord& message) { return message.envelope_hash == key; });
  };
  std::string wanted(envelope_hash);
  for (const auto& operation : *operations)
    if (operation.kind == PendingOperationKind::move_message && operation.envelope_hash == wanted && !shown(wanted))
      wanted = placed_key(operation);
  std::erase_if(*messages, [&](const MessageRecord& message) { return message.envelope_hash != wanted; });
  return messages;
}

Result<MessageDetail> MailStore::get_message(std::string_view account_id, std::string_view envelope_hash,
                                             const std::function<bool()>& given_up) const {
  auto stopped = [&given_up] { return given_up && given_up(); };
  const auto gave_up = [] { return fail(Error("The read was given up")); };
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto messages = shown_copies_with_conn(*connection, account_id, envelope_hash, true);
  if (!messages) return fail(std::move(messages.error()));
  if (messages->empty()) return fail(missing_message_error(envelope_hash, account_id));
  auto found = messages->begin();
  if (stopped()) return gave_up();
  int error_number = 0;
  auto raw = read_whole_file(found->raw_path, error_number);
  if (!raw) return fail(std::move(raw.error()).context("Reading " + found->raw_path));
  if (stopped()) return gave_up();
  std::string html_body = html_body_from_raw(*raw);
  return MessageDetail{.message = std::move(*found), .raw = std::move(*raw), .html_body = std::move(html_body)};
}

std::string html_body_from_raw(std::string_view raw) {
  std::string failure;
  auto html = message::parse_html_text(raw, &failure);
  if (!html) {
    logging::debug("db", "Unable to parse raw message for HTML body: {}", failure);
    return {};
  }
  return std::move(*html);
}

}  // namespace wrenbox_core::mail_store
