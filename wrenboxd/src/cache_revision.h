#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "wrenbox_core/error.h"
#include "wrenbox_core/sqlite.h"

namespace wrenboxd {

// The mail cache's revision as Health gives it: "<start>.<data version>". The data version
// is SQLite's mark on a connection of this class's own that never writes: it moves with
// every commit made on any other connection to the file (the store's writer, another
// process) and with nothing else, not with reads nor with copies of the log into the file.
// The daemon's start time (microseconds since the epoch) keeps a restarted daemon from
// giving a revision of its last run again. A client compares revisions to learn whether
// anything changed without reading its lists again.
//
// Thread safety: current() may be called from any thread; mutex_ guards the connection.
class CacheRevision {
 public:
  explicit CacheRevision(std::filesystem::path database_file);

  // The revision now; the connection is opened on the first call (and again after a
  // failure).
  wrenbox_core::Result<std::string> current();

 private:
  const std::filesystem::path database_file_;
  const int64_t started_us_;
  std::mutex mutex_;
  std::optional<wrenbox_core::sqlite::Connection> connection_;
};

}  // namespace wrenboxd
