#include "cache_revision.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

namespace wrenboxd {

using wrenbox_core::Result;

namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CacheRevision::CacheRevision(std::filesystem::path database_file)
    : database_file_(std::move(database_file)), started_us_(now_us()) {}

Result<std::string> CacheRevision::current() {
  std::lock_guard lock(mutex_);
  if (!connection_) {
    // Read-write without creating: the store made the file, and a WAL database is read
    // through its shared index, which a read-only handle may not be allowed to set up.
    auto opened = wrenbox_core::sqlite::Connection::open(database_file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection_ = std::move(*opened);
  }
  auto version = [this]() -> Result<int64_t> {
    auto statement = connection_->prepare("PRAGMA data_version");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return statement->column_int64(0);
  }();
  if (!version) {
    connection_.reset();
    return std::unexpected(std::move(version.error()).context("Reading the mail cache's revision failed"));
  }
  return fmt::format("{}.{}", started_us_, *version);
}

}  // namespace wrenboxd
