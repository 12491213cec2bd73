// Which writes of the mail store survive a power cut. In WAL mode a commit reaches the
// disk before it returns only when its connection runs synchronous = FULL: then SQLite
// flushes the write-ahead log at every commit, under NORMAL only at checkpoints. A
// counting wrapper around SQLite's own file layer (the real one does every read, write
// and flush) counts the flushes of the write-ahead log that each kind of write causes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "support/mail_store_fixture.h"

namespace wrenbox_core::mail_store {
namespace {

// Flushes of any "-wal" file since the wrapper was installed.
std::atomic<int> wal_syncs{0};

struct CountingFile {
  sqlite3_file base;  // must come first: SQLite sees a CountingFile as a sqlite3_file
  bool is_wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_io_methods counting_methods;

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real(); }

int counting_sync(sqlite3_file* file, int flags) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  if (counting->is_wal) ++wal_syncs;
  return counting->real()->pMethods->xSync(counting->real(), flags);
}

// The real file's methods with the flush counted first. Memory-mapped reads (version 3)
// would bypass the wrapper; the store does not use them.
void fill_counting_methods() {
  counting_methods.iVersion = 2;
  counting_methods.xClose = [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); };
  counting_methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
  };
  counting_methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
  };
  counting_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
  };
  counting_methods.xSync = counting_sync;
  counting_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
  };
  counting_methods.xLock = [](sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); };
  counting_methods.xUnlock = [](sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
  };
  counting_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
  };
  counting_methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
  };
  counting_methods.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
  counting_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
  };
  counting_methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
  };
  counting_methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
  };
  counting_methods.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
  counting_methods.xShmUnmap = [](sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
  };
}

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  counting->base.pMethods = nullptr;
  counting->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, counting->real(), flags, out_flags);
  if (rc == SQLITE_OK && counting->real()->pMethods != nullptr) counting->base.pMethods = &counting_methods;
  return rc;
}

// Installs the counting layer as SQLite's default, in front of the real one.
void install_counting_vfs() {
  static sqlite3_vfs counting_vfs;
  if (real_vfs) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  counting_vfs = *real_vfs;
  counting_vfs.zName = "wrenbox-counting";
  counting_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_vfs->szOsFile;
  counting_vfs.xOpen = counting_open;
  fill_counting_methods();
  ASSERT_EQ(sqlite3_vfs_register(&counting_vfs, 1), SQLITE_OK);
}

class MailStoreDurabilityTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    install_counting_vfs();
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("a", "1", "INBOX")}));
    store(message("a", "1", "10", "<m10@x>"));
  }

  // Flushes of the write-ahead log that the write causes.
  template <typename Write>
  int wal_syncs_of(Write write) {
    const int before = wal_syncs.load();
    write();
    return wal_syncs.load() - before;
  }
};

TEST_F(MailStoreDurabilityTest, QueuedChangesAndOutboxCommitToDiskAndSyncWritesDoNot) {
  // The daemon keeps the file open; the last connection to close would checkpoint the log,
  // which flushes it whatever the setting.
  auto held_open = store_.connect();
  ASSERT_TRUE(held_open);
  // What a sync writes can be fetched again: no flush per commit.
  // (A batch of fetched messages is flushed once on its own: its raw files are on disk.)
  store(message("a", "1", "11", "<m11@x>"));
  EXPECT_EQ(wal_syncs_of([&] { ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("a", "1", "INBOX", 2, 1)})); }), 0);
  EXPECT_EQ(wal_syncs_of([&] { ASSERT_TRUE(store_.cache().set_mailbox_sync_point("a", "1", {1, 12, 7, 2})); }), 0);
  EXPECT_EQ(wal_syncs_of([&] { ASSERT_TRUE(store_.cache().update_cached_message_flags("a", "1", "11", 1)); }), 0);
  EXPECT_EQ(wal_syncs_of([&] { ASSERT_TRUE(store_.cache().mark_mailbox_synced("a", "1")); }), 0);

  // What the user asked for is on disk when the call returns.
  std::string operation;
  EXPECT_GE(wal_syncs_of([&] {
              auto queued = store_.changes().enqueue_set_flags_operation("a", "1", "10", true, std::nullopt);
              ASSERT_TRUE(queued) << queued.error().chain_text();
              operation = queued->id;
            }),
            1);
  EXPECT_GE(wal_syncs_of([&] {
              auto claimed = store_.changes().claim_next_pending_operation();
              ASSERT_TRUE(claimed && *claimed);
            }),
            1);
  EXPECT_GE(wal_syncs_of([&] { ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(operation)); }), 1);
  std::string outgoing;
  EXPECT_GE(wal_syncs_of([&] {
              auto queued = store_.outbox().enqueue_raw_message("a", std::nullopt, "Subject: hi\r\n\r\nbody\r\n");
              ASSERT_TRUE(queued);
              outgoing = *queued;
            }),
            1);
  EXPECT_GE(wal_syncs_of([&] { ASSERT_TRUE(store_.outbox().mark_outbox_sent(outgoing, std::nullopt, true)); }), 1);
  EXPECT_GE(wal_syncs_of([&] { ASSERT_TRUE(store_.outbox().mark_outbox_sent_copy_done(outgoing)); }), 1);
}

TEST_F(MailStoreDurabilityTest, DurableConnectionsRunSynchronousFullAndOthersNormal) {
  auto durable = store_.connect_durable();
  auto plain = store_.connect();
  ASSERT_TRUE(durable && plain);
  auto level = [](sqlite::Connection& connection) {
    auto query = connection.prepare("PRAGMA synchronous");
    EXPECT_TRUE(query && query->step() && true);
    return query ? query->column_int64(0).value_or(-1) : -1;
  };
  EXPECT_EQ(level(*durable), 2);  // FULL
  EXPECT_EQ(level(*plain), 1);    // NORMAL
}

// The writer's statement journals and temporary indexes never become files in the
// system's temporary folder.
TEST_F(MailStoreDurabilityTest, WriterKeepsItsTemporaryFilesInMemory) {
  auto writer = store_.connect_writer();
  ASSERT_TRUE(writer);
  auto query = writer->prepare("PRAGMA temp_store");
  ASSERT_TRUE(query && query->step());
  EXPECT_EQ(query->column_int64(0).value_or(-1), 2);  // MEMORY
}

}  // namespace
}  // namespace wrenbox_core::mail_store
