#pragma once

// Queries that several mail-store operations share.
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Write transactions of the cache read before they write. Begun deferred, such a
// transaction would hold a read snapshot, and when another connection (another account's
// synchronisation, a replayed change) commits first, SQLite refuses its upgrade to a
// writer at once with "database is locked" instead of waiting out the busy timeout.
// Taking the write lock at the start makes concurrent writers queue instead.
inline constexpr sqlite::Transaction::Mode kWriteMode = sqlite::Transaction::Mode::immediate;

// Whether any message row, of any account or mailbox, still names the raw file.
Result<bool> raw_path_still_named(sqlite::Connection& connection, std::string_view raw_path);

}  // namespace wrenbox_core::mail_store
