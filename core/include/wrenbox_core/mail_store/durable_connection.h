#pragma once

#include <utility>

#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

class StoreConnections;

// A connection of the mail store whose commits survive a power cut (synchronous FULL),
// made only by StoreConnections::connect_durable. The change queue and the outbox hold
// what only the user's word created and no server can give back: they are written on
// such connections alone, and the functions that write them on a caller's connection
// (failing or re-addressing queued changes with a cache write) take this type, so a queue
// write on an ordinary connection does not compile.
//
// Thread safety: that of sqlite::Connection.
class DurableConnection : public sqlite::Connection {
 private:
  friend class StoreConnections;
  explicit DurableConnection(sqlite::Connection connection) : sqlite::Connection(std::move(connection)) {}
};

}  // namespace wrenbox_core::mail_store
