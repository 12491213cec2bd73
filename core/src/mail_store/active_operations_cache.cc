/*
 * Answers an account's active operations from memory as long as the version stored in the database
 * equals the one they were read at, and otherwise reads them through ChangeQueue and keeps the new
 * result.
 */
#include "active_operations_cache.h"

#include <memory>
#include <utility>

#include "wrenbox_core/mail_store/change_queue.h"

namespace wrenbox_core::mail_store {

Result<ActiveOperations> ActiveOperationsCache::read(sqlite::Connection& connection, std::string_view account_id) {
  auto query = connection.prepare("SELECT version FROM pending_operations_version");
  if (!query) return fail(std::move(query.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("The change queue's version row is missing");
  auto version = query->column_int64(0);
  if (!version) return fail(std::move(version.error()));
  {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(account_id);
    // Tests for equality, not order: a reader on an older snapshot must not get newer operations.
    if (found != kept_.end() && found->second.version == *version) return found->second.operations;
  }
  auto operations = ChangeQueue::active_pending_operations_with_conn(connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  auto changes = ActiveChanges::of(std::move(*operations));
  // The lock was free during the query, so two threads may both read and the last one stays; its
  // version goes with it, so a mismatch only costs another read.
  std::lock_guard lock(mutex_);
  kept_.insert_or_assign(std::string(account_id), Kept{*version, changes});
  return changes;
}

}  // namespace wrenbox_core::mail_store
