// The connections one mail store and its parts share.
#include "wrenbox_core/mail_store/store_connections.h"

#include <utility>

#include "active_operations_cache.h"

namespace wrenbox_core::mail_store {

// Opens no connection yet: the writer and the readers each open the database at their first lend.
StoreConnections::StoreConnections(std::filesystem::path database_file, std::filesystem::path mail_dir) {
  // Held by shared_ptr because a lent connection keeps its writer or pool alive until it is given
  // back. Both copy the path before it is moved from below.
  auto writer = std::make_shared<StoreWriter>(database_file);
  auto readers = std::make_shared<ReaderPool>(database_file);
  shared_ = std::make_shared<const Shared>(Shared{std::move(database_file), std::move(mail_dir), std::move(writer),
                                                  std::move(readers), std::make_shared<ActiveOperationsCache>()});
}

Result<sqlite::Connection> StoreConnections::connect() const { return shared_->readers->lend(); }

uint64_t StoreConnections::connections_opened() const { return shared_->readers->opened(); }

// Waits until no user or first write is waiting, unless this thread already holds the turn, which
// then only nests deeper.
Result<sqlite::Connection> StoreConnections::connect_writer() const {
  return shared_->writer->lend(StoreWriter::Kind::sync);
}

// Goes ahead of waiting sync writes and commits with synchronous = FULL; inside an open
// transaction the outer write's setting stays.
Result<DurableConnection> StoreConnections::connect_durable() const {
  auto lent = shared_->writer->lend(StoreWriter::Kind::user);
  if (!lent) return fail(std::move(lent.error()));
  return DurableConnection(std::move(*lent));
}

bool StoreConnections::user_write_waiting() const { return shared_->writer->user_waiting(); }

bool StoreConnections::user_writing(std::chrono::steady_clock::duration within) const {
  return shared_->writer->user_writing(within);
}

uint64_t StoreConnections::busy_waits() const { return shared_->writer->busy_waits()->count.load(); }

// Counts waiters of all three kinds, the log copier's included, but not the turn's holder.
size_t StoreConnections::writes_waiting() const { return shared_->writer->waiting(); }

}  // namespace wrenbox_core::mail_store
