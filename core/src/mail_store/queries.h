#pragma once

// Queries that several mail-store operations share.
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Transactions that read and then write take the write lock at their start. A deferred
// one holds a read snapshot first; when another connection commits before its first
// write (a worker recording an outcome, another account's synchronisation, a change being
// queued), SQLite cannot move that snapshot forward and fails the write at once with
// "database is locked", without waiting for the busy time-out.
inline constexpr auto kReadThenWrite = sqlite::Transaction::Mode::immediate;

// Whether any message row, of any account or mailbox, still names the raw file.
Result<bool> raw_path_still_named(sqlite::Connection& connection, std::string_view raw_path);

}  // namespace wrenbox_core::mail_store
