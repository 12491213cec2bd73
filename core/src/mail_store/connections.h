#pragma once

// How the mail store opens its SQLite connections.
#include <filesystem>
#include <memory>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Read-write, created when missing, busy time-out 5000 ms (with `waits`, SQLite's back-off
// done by our handler that counts each wait into it), the given synchronous setting,
// foreign keys on. Reads in WAL mode wait only for a recovery: they are not counted.
// `vfs` names the SQLite VFS to open it through (the default one when null).
Result<sqlite::Connection> open_store_connection(const std::filesystem::path& database_file,
                                                 const char* synchronous,
                                                 const std::shared_ptr<sqlite::BusyWaits>& waits = nullptr,
                                                 const char* vfs = nullptr);

}  // namespace wrenbox_core::mail_store
