// Mailbox selectors: a user's way of naming a mailbox (its hash, path or name).
#include <fmt/format.h>

#include <algorithm>

#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mailbox_selector.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

Result<std::optional<std::string>> first_hash(sqlite::Statement& query) {
  auto row = query.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return query.column_text(0);
}

// A cached mailbox that a selector might name.
struct CandidateRow {
  std::string hash, path, name;
  bool inbox_use = false;
  std::string personal_path;  // empty when the row has none
  bool unlisted = false;      // the server's last listing lacked it
};

Result<CandidateRow> candidate_row(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  CandidateRow candidate{read.text(0), read.text(1), read.text(2), read.integer(3) != 0,
                         read.optional_text(4).value_or(""), read.integer(5) != 0};
  if (read.error()) return fail(*read.error());
  return candidate;
}

}  // namespace

Result<std::string> MessageCache::resolve_mailbox_hash_with_conn(sqlite::Connection& connection,
                                                                 std::string_view account_id,
                                                                 std::string_view selector) {
  if (is_blank(selector)) {
    // The account's inbox: by path, then by special use, else the first by path.
    auto query = connection.prepare(
        "SELECT hash FROM mailboxes WHERE account_id = ?1 ORDER BY CASE WHEN lower(path) = 'inbox' THEN 0 "
        "WHEN special_usage = 'Inbox' THEN 1 ELSE 2 END, lower(path) LIMIT 1");
    if (!query) return fail(std::move(query.error()));
    query->bind(1, account_id);
    auto hash = first_hash(*query);
    if (!hash) return fail(std::move(hash.error()));
    if (!*hash) return fail(fmt::format("No mailboxes cached for account `{}`", account_id));
    return std::move(**hash);
  }
  // Only the mailboxes some rule could pick are read; the rule itself is the one every
  // selector of the system follows.
  auto query = connection.prepare(
      "SELECT hash, path, name, COALESCE(special_usage = 'Inbox', 0), personal_path, EXISTS (SELECT 1 FROM "
      "unlisted_mailboxes AS u WHERE u.account_id = b.account_id AND u.mailbox_hash = b.hash) FROM mailboxes AS b "
      "WHERE account_id = ?1 AND (hash = ?2 OR lower(path) = ?3 OR lower(name) = ?3 OR personal_path = ?2 OR "
      "(?3 = 'inbox' AND special_usage = 'Inbox'))");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, selector, ascii_lower(selector));
  auto rows = read_all_rows(*query, &candidate_row);
  if (!rows) return fail(std::move(rows.error()));
  // A folder the server's last listing lacked yields to one it listed: after the server
  // moved the folders under another namespace, "Archive/Sent" is the new layout's folder,
  // not the old one's path. Alone, a hidden folder is still found by its name.
  if (std::any_of(rows->begin(), rows->end(), [](const CandidateRow& row) { return !row.unlisted; }))
    std::erase_if(*rows, [](const CandidateRow& row) { return row.unlisted; });
  std::vector<SelectableMailbox> candidates;
  for (const auto& row : *rows)
    candidates.push_back({row.hash, row.path, row.name, row.inbox_use, row.personal_path});
  auto picked = pick_mailbox(selector, candidates);
  if (!picked) return fail(std::move(picked.error()));
  if (!*picked) {
    return fail(
        Error(fmt::format("No mailbox `{}` is cached for account `{}`", selector, account_id), Error::Kind::kNotFound));
  }
  return std::move((*rows)[**picked].hash);
}

}  // namespace wrenbox_core::mail_store
