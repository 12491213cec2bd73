#pragma once

// The change queue's statements that a write runs once for each change it names.
#include <cstdint>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// The statements a write runs once for each change it names (a batch's claim, its outcome):
// an update of the change and the read of it back, held for the whole write, which holds
// the writer's turn that callers queueing changes wait for. The writer's connection keeps
// them compiled from one write to the next (sqlite::Connection::prepare).
//
// Thread safety: one thread at a time, that of the connection it was prepared on, which
// must outlive it.
class PerChange {
 public:
  // `update` changes the change whose id is ?1.
  static Result<PerChange> prepare(sqlite::Connection& connection, std::string_view update);

  // Runs the update with these values for ?1 ..; the rows it changed.
  template <typename... Args>
  Result<int64_t> update(const Args&... args) {
    update_.reset();
    update_.bind_all(args...);
    if (auto done = update_.run(); !done) return fail(std::move(done.error()));
    return connection_->changes();
  }

  // The change as the write has it now.
  Result<PendingOperation> read(std::string_view id);

 private:
  PerChange(sqlite::Connection& connection, sqlite::Statement update, sqlite::Statement select)
      : connection_(&connection), update_(std::move(update)), select_(std::move(select)) {}

  sqlite::Connection* connection_;
  sqlite::Statement update_;
  sqlite::Statement select_;
};

}  // namespace wrenbox_core::mail_store
