#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/durable_connection.h"
#include "wrenbox_core/mail_store/store_writer.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

class ActiveOperationsCache;

// The connections of one mail store: its two paths, the writer every write goes through
// (StoreWriter) and the kept read connections (ReaderPool). The store (MailStore) and its
// parts (ChangeQueue, Outbox, MessageCache) each hold a copy, so all of them write in the
// one writer's order; each part chooses, write by write, between a durable connection
// (connect_durable) and the writer's ordinary one (connect_writer).
//
// Thread safety: a shared pointer to paths that never change and to the writer and the
// reader pool, which are safe from any number of threads. Copies are interchangeable
// and may be used from any number of threads at once.
class StoreConnections {
 public:
  StoreConnections(std::filesystem::path database_file, std::filesystem::path mail_dir);

  const std::filesystem::path& database_file() const { return shared_->database_file; }
  const std::filesystem::path& mail_dir() const { return shared_->mail_dir; }

  // A connection for reads, kept open among the store's readers (ReaderPool) and given
  // back when the returned handle goes: read-write, created when missing, busy timeout
  // 5000 ms, synchronous NORMAL, foreign keys on. Writes go through the writer below.
  Result<sqlite::Connection> connect() const;
  // Read connections opened since the store was made (copies share the count).
  uint64_t connections_opened() const;
  // The store's writer connection, lent for as long as the returned handle lives, with
  // synchronous NORMAL: for what a sync writes and can fetch again. It waits for the
  // write under way and for every user write that waits.
  Result<sqlite::Connection> connect_writer() const;
  // The same with synchronous FULL: its commits survive a power cut. For every write to
  // the change queue and the outbox, and the only way to a DurableConnection, which the
  // functions that write them on a caller's connection take. It goes before every sync
  // write that waits, after the write under way.
  Result<DurableConnection> connect_durable() const;
  // Whether a user's write waits for the writer: a long sync write gives way at its next
  // chance.
  bool user_write_waiting() const;
  // Whether a user's write waits, or ended less than `within` ago: a sync then keeps its
  // writes short, since the user is likely to write again.
  bool user_writing(std::chrono::steady_clock::duration within) const;
  // How many times the store's writer (shared by copies) slept in SQLite's busy loop
  // waiting for a lock: what the one writer is there to keep at zero inside the process.
  uint64_t busy_waits() const;
  // Writes waiting for the writer's turn now, for tests that must know a write is in line.
  size_t writes_waiting() const;
  // The writer itself, for a write made ready now and run later (StoreWriter::prepare).
  StoreWriter& writer() const { return *shared_->writer; }
  // What the store's reads keep of each account's queued changes between reads
  // (ChangeQueue::active_operations).
  ActiveOperationsCache& active_operations_cache() const { return *shared_->active_operations; }

 private:
  struct Shared {
    std::filesystem::path database_file;
    std::filesystem::path mail_dir;
    std::shared_ptr<StoreWriter> writer;
    std::shared_ptr<ReaderPool> readers;
    std::shared_ptr<ActiveOperationsCache> active_operations;
  };
  std::shared_ptr<const Shared> shared_;
};

}  // namespace wrenbox_core::mail_store
