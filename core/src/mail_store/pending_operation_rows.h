#pragma once

// Reading the change queue's rows, and the errors and column forms that its claim,
// queueing and outcome units share (pending_operations.cc).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// "SELECT <every column of a change> FROM pending_operations <rest>".
std::string select_operations(std::string_view rest);

// Steps the statement (a select_operations query) to its end and reads every change.
Result<std::vector<PendingOperation>> read_operations(sqlite::Statement& query);

// The error for a change id the queue does not hold.
Error missing_operation(std::string_view id);
// The error for an outcome recorded for a change that is not running.
Error not_running(std::string_view id);

// A flag change as its column stores it: NULL when absent, else 1 or 0.
std::optional<int64_t> stored_flag(std::optional<bool> value);

}  // namespace wrenbox_core::mail_store
