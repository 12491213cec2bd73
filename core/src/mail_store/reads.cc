// Reads of cached mailboxes and messages, with the account's queued changes laid over
// them so a client sees its changes before the server has them.
#include "wrenbox_core/mail_store/reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "read_queries.h"
#include "wrenbox_core/files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

// The row sources of list_messages, by (mailbox given, full-text query given). The
// full-text variants drive the join from the index so that only matches are looked up.
constexpr std::string_view kListByAccount = "FROM messages AS m WHERE m.account_id = ?1";
constexpr std::string_view kListByAccountFts =
    "FROM message_fts CROSS JOIN messages AS m ON m.account_id = message_fts.account_id "
    "AND m.mailbox_hash = message_fts.mailbox_hash AND m.envelope_hash = message_fts.envelope_hash "
    "WHERE m.account_id = ?1 AND message_fts MATCH ?2";
constexpr std::string_view kListByMailbox = "FROM messages AS m WHERE m.account_id = ?1 AND m.mailbox_hash = ?2";
constexpr std::string_view kListByMailboxFts =
    "FROM message_fts CROSS JOIN messages AS m ON m.account_id = message_fts.account_id "
    "AND m.mailbox_hash = message_fts.mailbox_hash AND m.envelope_hash = message_fts.envelope_hash "
    "WHERE m.account_id = ?1 AND m.mailbox_hash = ?2 AND message_fts MATCH ?3";

// One page of a listing. A mailbox's own listing reads the timestamp index in order
// and stops after the page. Every other variant must sort its candidates, and it does
// so in two steps: the page's rows are chosen by time alone, and only they are read
// whole. Sorting whole rows would read every candidate's record to its end (past the
// body text, often on overflow pages) just to throw most of them away; this way a common
// search word, or the account-wide window of the in-memory listing, sorts only row ids
// and times.
std::string page_query(std::string_view source, int limit_parameter) {
  if (source == kListByMailbox) {
    return fmt::format("SELECT {} {} ORDER BY m.timestamp DESC LIMIT ?{} OFFSET ?{}", kListMessageColumns, source,
                       limit_parameter, limit_parameter + 1);
  }
  return fmt::format(
      "SELECT {} FROM messages AS m WHERE m.rowid IN (SELECT m.rowid {} ORDER BY m.timestamp DESC LIMIT ?{} "
      "OFFSET ?{}) ORDER BY m.timestamp DESC",
      kListMessageColumns, source, limit_parameter, limit_parameter + 1);
}

Result<std::vector<MessageRecord>> query_message_page(sqlite::Connection& connection, std::string_view account_id,
                                                      const std::optional<std::string>& mailbox_hash,
                                                      const std::optional<std::string>& query, int64_t limit,
                                                      int64_t offset) {
  const std::string_view source =
      mailbox_hash ? (query ? kListByMailboxFts : kListByMailbox) : (query ? kListByAccountFts : kListByAccount);
  auto statement = connection.prepare(page_query(source, 2 + (mailbox_hash ? 1 : 0) + (query ? 1 : 0)));
  if (!statement) return fail(std::move(statement.error()));
  int index = 0;
  statement->bind(++index, account_id);
  if (mailbox_hash) statement->bind(++index, *mailbox_hash);
  if (query) statement->bind(++index, *query);
  statement->bind(++index, limit);
  statement->bind(++index, offset);
  return read_messages(*statement);
}

bool changes_placement(const std::vector<PendingOperation>& operations) {
  return std::any_of(operations.begin(), operations.end(), [](const PendingOperation& operation) {
    return operation.kind != PendingOperationKind::set_flags;
  });
}

// Newest first; equal times by envelope hash, so the in-memory order is stable.
void sort_newest_first(std::vector<MessageRecord>& messages) {
  std::sort(messages.begin(), messages.end(), [](const MessageRecord& a, const MessageRecord& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.envelope_hash < b.envelope_hash;
  });
}

// One page of an in-memory list: `offset` records skipped, at most `limit` kept.
void take_page(std::vector<MessageRecord>& messages, size_t offset, size_t limit) {
  if (offset >= messages.size()) {
    messages.clear();
    return;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(offset));
  if (messages.size() > limit) messages.resize(limit);
}

}  // namespace

std::optional<std::string> present_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

Result<std::vector<MessageRecord>> read_messages(sqlite::Statement& statement) {
  return read_all_rows(statement, &MailStore::row_to_message);
}

void keep_mailbox(std::vector<MessageRecord>& messages, const std::optional<std::string>& mailbox_hash) {
  if (!mailbox_hash) return;
  std::erase_if(messages, [&](const MessageRecord& message) { return message.mailbox_hash != *mailbox_hash; });
}

Result<std::optional<std::string>> resolve_optional_mailbox(sqlite::Connection& connection, std::string_view account_id,
                                                            const std::optional<std::string>& mailbox) {
  if (!present_text(mailbox)) return std::optional<std::string>();
  auto hash = MailStore::resolve_mailbox_hash_with_conn(connection, account_id, *mailbox);
  if (!hash) return fail(std::move(hash.error()));
  return std::optional<std::string>(std::move(*hash));
}

Result<std::vector<MailboxRecord>> MailStore::list_mailboxes(std::string_view account_id) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto statement = connection->prepare(
      "SELECT account_id, hash, path, name, parent_hash, special_usage, subscribed, total, unseen, permissions_json "
      "FROM mailboxes WHERE account_id = ?1 ORDER BY lower(path)");
  if (!statement) return fail(std::move(statement.error()));
  statement->bind(1, account_id);
  auto mailboxes = read_all_rows(*statement, &MailStore::row_to_mailbox);
  if (!mailboxes) return mailboxes;
  auto operations = active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  if (operations->empty()) return mailboxes;
  if (auto counted = apply_pending_operations_to_mailboxes(*connection, account_id, *mailboxes, *operations);
      !counted) {
    return fail(std::move(counted.error()));
  }
  return mailboxes;
}

Result<std::vector<MessageRecord>> MailStore::list_messages(std::string_view account_id,
                                                            const std::optional<std::string>& mailbox, uint32_t limit,
                                                            uint32_t offset,
                                                            const std::optional<std::string>& query) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto mailbox_hash = resolve_optional_mailbox(*connection, account_id, mailbox);
  if (!mailbox_hash) return fail(std::move(mailbox_hash.error()));
  const auto fts_query = present_text(query);
  auto operations = active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  const uint32_t page = std::clamp<uint32_t>(limit, 1, kMessagePageMax);

  if (!changes_placement(*operations)) {
    auto messages = query_message_page(*connection, account_id, *mailbox_hash, fts_query, page, offset);
    if (messages) apply_pending_operations_to_messages(*messages, *operations);
    return messages;
  }
  // A queued copy, move or delete changes which mailbox holds a message, which the SQL
  // page cannot know: build the page from the account's newest messages instead.
  auto messages = query_message_page(*connection, account_id, std::nullopt, fts_query, kMessagePageMax, 0);
  if (!messages) return messages;
  apply_pending_operations_to_messages(*messages, *operations);
  keep_mailbox(*messages, *mailbox_hash);
  sort_newest_first(*messages);
  take_page(*messages, offset, page);
  return messages;
}

Result<MessageDetail> MailStore::get_message(std::string_view account_id, std::string_view envelope_hash) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  // Every cached copy, probed per mailbox through the primary key; the lowest mailbox
  // hash first, so the copy returned does not change from call to call.
  auto statement = connection->prepare(fmt::format(
      "SELECT {} FROM mailboxes AS b JOIN messages AS m ON m.account_id = b.account_id AND m.mailbox_hash = b.hash "
      "AND m.envelope_hash = ?2 WHERE b.account_id = ?1 ORDER BY m.mailbox_hash",
      kFullMessageColumns));
  if (!statement) return fail(std::move(statement.error()));
  statement->bind_all(account_id, envelope_hash);
  auto messages = read_messages(*statement);
  if (!messages) return fail(std::move(messages.error()));
  auto operations = active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  apply_pending_operations_to_messages(*messages, *operations);

  auto found = std::find_if(messages->begin(), messages->end(),
                            [&](const MessageRecord& message) { return message.envelope_hash == envelope_hash; });
  if (found == messages->end()) return fail(missing_message_error(envelope_hash, account_id));
  int error_number = 0;
  auto raw = read_whole_file(found->raw_path, error_number);
  if (!raw) return fail(std::move(raw.error()).context("Reading " + found->raw_path));
  std::string html_body = html_body_from_raw(*raw);
  return MessageDetail{.message = std::move(*found), .raw = std::move(*raw), .html_body = std::move(html_body)};
}

std::string html_body_from_raw(std::string_view raw) {
  std::string failure;
  auto parsed = message::parse_message(raw, &failure);
  if (!parsed) {
    logging::debug("db", "Unable to parse raw message for HTML body: {}", failure);
    return {};
  }
  return std::move(parsed->html_text);
}

}  // namespace wrenbox_core::mail_store
