#pragma once

// Queries that several mail-store operations share.
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Whether any message row, of any account or mailbox, still names the raw file.
Result<bool> raw_path_still_named(sqlite::Connection& connection, std::string_view raw_path);

}  // namespace wrenbox_core::mail_store
