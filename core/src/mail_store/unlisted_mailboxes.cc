// Cached mailboxes that the server's last listing lacked, though the server did not say
// they are gone (a folder renamed or deleted by another client, a passing gap in the
// listing). They leave the folder list and the account's listings and searches at once,
// while their rows and queued changes are kept, until a later listing shows them again (a
// full pass brings them back into view) or they are found gone (dropped, their changes
// failed): the rule is sync::judge_presence, which reads the time kept with each.
#include <fmt/format.h>

#include <iterator>

#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {

Result<std::set<std::string>> unlisted_mailboxes_with_conn(sqlite::Connection& connection,
                                                           std::string_view account_id) {
  auto query = connection.prepare("SELECT mailbox_hash FROM unlisted_mailboxes WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id);
  auto hashes = read_all_rows(*query, &first_text_column);
  if (!hashes) return fail(std::move(hashes.error()));
  return std::set<std::string>(std::make_move_iterator(hashes->begin()), std::make_move_iterator(hashes->end()));
}

Result<std::set<std::string>> MessageCache::unlisted_mailboxes(std::string_view account_id) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  return unlisted_mailboxes_with_conn(*connection, account_id);
}

Result<std::map<std::string, std::optional<int64_t>>> MessageCache::unlisted_mailbox_marks(
    std::string_view account_id) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare("SELECT mailbox_hash, absent_since FROM unlisted_mailboxes WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id);
  std::map<std::string, std::optional<int64_t>> marks;
  for (;;) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return marks;
    auto hash = query->column_text(0);
    if (!hash) return fail(std::move(hash.error()));
    auto since = query->column_optional_int64(1);
    if (!since) return fail(std::move(since.error()));
    marks.emplace(std::move(*hash), *since);
  }
}

Status MessageCache::hide_mailboxes(std::string_view account_id,
                                    const std::map<std::string, std::optional<int64_t>>& absent_since) const {
  if (absent_since.empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection);
  if (!transaction) return fail(std::move(transaction.error()));
  // Only a cached mailbox can be hidden (see set_mailboxes_unlisted). A mailbox hidden
  // already keeps its row, so the lists that leave it out are not told of a change.
  constexpr const char* kHide =
      "INSERT INTO unlisted_mailboxes (account_id, mailbox_hash, absent_since) SELECT ?1, ?2, ?3 "
      "WHERE EXISTS (SELECT 1 FROM mailboxes WHERE account_id = ?1 AND hash = ?2) "
      "ON CONFLICT (account_id, mailbox_hash) DO UPDATE SET absent_since = excluded.absent_since "
      "WHERE absent_since IS NOT excluded.absent_since";
  for (const auto& [hash, since] : absent_since)
    if (auto done = connection->run(kHide, account_id, hash, since); !done) return fail(std::move(done.error()));
  return transaction->commit();
}

Status MessageCache::set_mailboxes_unlisted(std::string_view account_id, const std::set<std::string>& hashes,
                                            bool unlisted) const {
  if (hashes.empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection);
  if (!transaction) return fail(std::move(transaction.error()));
  // Only a cached mailbox can be hidden: a row for anything else would hide nothing and
  // outlive it.
  const char* sql = unlisted ? "INSERT OR IGNORE INTO unlisted_mailboxes (account_id, mailbox_hash) SELECT ?1, ?2 "
                               "WHERE EXISTS (SELECT 1 FROM mailboxes WHERE account_id = ?1 AND hash = ?2)"
                             : "DELETE FROM unlisted_mailboxes WHERE account_id = ?1 AND mailbox_hash = ?2";
  for (const auto& hash : hashes)
    if (auto done = connection->run(sql, account_id, hash); !done) return fail(std::move(done.error()));
  return transaction->commit();
}

}  // namespace wrenbox_core::mail_store
