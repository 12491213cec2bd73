// Mailbox selectors: a user's way of naming a mailbox (its hash, path or name).
#include <fmt/format.h>

#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

Result<std::optional<std::string>> first_hash(sqlite::Statement& query) {
  auto row = query.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return query.column_text(0);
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
  // A hash match wins; among path and name matches the lowest hash, so the answer does
  // not depend on how SQLite happens to walk the table.
  auto query = connection.prepare(
      "SELECT hash FROM mailboxes WHERE account_id = ?1 AND (hash = ?2 OR lower(path) = ?3 OR lower(name) = ?3) "
      "ORDER BY CASE WHEN hash = ?2 THEN 0 ELSE 1 END, hash LIMIT 1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, selector, ascii_lower(selector));
  auto hash = first_hash(*query);
  if (!hash) return fail(std::move(hash.error()));
  if (!*hash) return fail(fmt::format("No mailbox `{}` is cached for account `{}`", selector, account_id));
  return std::move(**hash);
}

}  // namespace wrenbox_core::mail_store
