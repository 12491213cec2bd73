/*
 * Prepares an update and a select by id as a pair, so that a write can change a row and then read
 * it back on one connection.
 */
#include "per_change_statements.h"

#include <utility>

#include "pending_operation_rows.h"

namespace wrenbox_core::mail_store {

Result<PerChange> PerChange::prepare(sqlite::Connection& connection, std::string_view update) {
  auto changing = connection.prepare(update);
  if (!changing) return fail(std::move(changing.error()));
  auto reading = connection.prepare(select_operations("WHERE id = ?1"));
  if (!reading) return fail(std::move(reading.error()));
  return PerChange(connection, std::move(*changing), std::move(*reading));
}

Result<PendingOperation> PerChange::read(std::string_view id) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
  // precedes the bind.
  select_.reset();
  select_.bind(1, id);
  auto operations = read_operations(select_);
  if (!operations) return fail(std::move(operations.error()));
  if (operations->empty()) return fail(missing_operation(id));
  return std::move(operations->front());
}

}  // namespace wrenbox_core::mail_store
