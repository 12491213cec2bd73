// Cached mailboxes that the server's last listing lacked, though the server did not say
// they are gone (a folder renamed or deleted by another client). They leave the folder
// list and the account's listings and searches at once, while their rows and queued
// changes are kept: the next listing either lacks them too (they are dropped, their
// changes failed) or shows them again (a full pass brings them back into view).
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
