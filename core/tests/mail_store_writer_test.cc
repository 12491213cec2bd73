// The store's one writer: a sync's batches of messages, its other writes and the user's
// writes take turns at one connection, the user's first, and nobody sleeps in SQLite's
// busy loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/store_writer.h"

namespace wrenbox_core::mail_store::testing {
namespace {

constexpr int kBatches = 24;
constexpr int kBatchMessages = 32;
constexpr int kChanges = 5;

std::string envelope(int batch, int message) { return std::to_string(1000 * (batch + 1) + message); }

class MailStoreWriterTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX")}));
    // How many messages were committed when each queued change was inserted, as its own
    // write saw them: the order of the writes, read from the database itself.
    auto connection = open();
    auto observed = connection.execute(
        "CREATE TABLE messages_at_change (envelope_hash TEXT NOT NULL, messages INTEGER NOT NULL);"
        "CREATE TRIGGER record_messages_at_change AFTER INSERT ON pending_operations BEGIN "
        "INSERT INTO messages_at_change SELECT NEW.envelope_hash, COUNT(*) FROM messages; END");
    ASSERT_TRUE(observed) << observed.error().chain_text();
  }

  // Waits, with a generous bound, until this many writes are in line for the writer.
  bool wait_for_writes_waiting(size_t count) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store_.writes_waiting() < count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static MessageCache::MessageBatchWriter::Batch batch(int number) {
    MessageCache::MessageBatchWriter::Batch messages;
    for (int m = 0; m < kBatchMessages; ++m) {
      const std::string hash = envelope(number, m);
      messages.emplace_back(message("work", "1", hash, hash + "@x"), raw_message("<" + hash + "@x>"));
    }
    return messages;
  }
};

// The sync stores its batches back to back, as its pipelined writer does: every batch's
// files are placed beforehand, so the rows of one begin as soon as the one before has
// committed. A queued change that begins meanwhile (its durable connection opens) goes in
// before the next batch: its insert sees the messages committed when it began, at most
// one more batch.
TEST_F(MailStoreWriterTest, QueuedChangeGoesInBeforeTheSyncsNextBatch) {
  auto writer = store_.cache().message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  std::vector<MessageCache::MessageBatchWriter::PlacedBatch> placed;
  for (int b = 0; b < kBatches; ++b) {
    auto files = writer->place(batch(b));
    ASSERT_TRUE(files) << files.error().chain_text();
    placed.push_back(std::move(*files));
  }
  ASSERT_TRUE(writer->flush(placed));

  std::mutex mutex;
  std::condition_variable first_stored;
  bool started = false;
  std::string sync_failure;
  std::jthread sync([&] {
    for (int b = 0; b < kBatches; ++b) {
      auto stored = writer->store_rows(std::move(placed[b]));
      std::lock_guard lock(mutex);
      if (!stored) sync_failure = stored.error().chain_text();
      started = true;
      first_stored.notify_all();
      if (!stored) return;
    }
  });
  {
    std::unique_lock lock(mutex);
    first_stored.wait(lock, [&] { return started; });
  }

  std::vector<int64_t> committed_when_begun;
  for (int i = 0; i < kChanges; ++i) {
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection) << connection.error().chain_text();
    committed_when_begun.push_back(scalar("SELECT COUNT(*) FROM messages"));
    auto queued = store_.changes().enqueue_set_flags_operation("work", "1", envelope(0, i), true, std::nullopt);
    ASSERT_TRUE(queued) << queued.error().chain_text();
  }
  sync.join();

  ASSERT_EQ(sync_failure, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), kBatches * kBatchMessages);
  for (int i = 0; i < kChanges; ++i) {
    const int64_t seen_by_change =
        scalar("SELECT messages FROM messages_at_change WHERE envelope_hash = '" + envelope(0, i) + "'");
    EXPECT_LT(committed_when_begun[i], kBatches * kBatchMessages) << "change " << i << " began after the sync";
    EXPECT_LE(seen_by_change, committed_when_begun[i] + kBatchMessages) << "change " << i;
  }
}

// A group of flushed batches is stored in one transaction while no user writes, and
// gives way between two batches when a user's write waits: a failure in the third batch
// (its mailbox is not cached) takes back the whole group in the first case, and only the
// third batch in the second, whose first two committed before the user went in. The
// outbox's "sent" mark, which goes ahead of the user's writes, is given way to likewise.
// A user who wrote a moment ago gets the same short transactions with nobody waiting.
// Either way no row names a missing file and no file of an unstored batch is left.
TEST_F(MailStoreWriterTest, AGroupOfBatchesCommitsTogetherUnlessAUserWrites) {
  enum class Waiting { nothing, change, sent_mark, wrote_lately };
  struct Case {
    Waiting waiting;
    int64_t rows_kept;
  };
  for (const Case& c : {Case{Waiting::nothing, 0}, Case{Waiting::change, 2 * kBatchMessages},
                        Case{Waiting::sent_mark, 2 * kBatchMessages}, Case{Waiting::wrote_lately, 2 * kBatchMessages}}) {
    SCOPED_TRACE(c.waiting == Waiting::nothing        ? "no user writes"
                 : c.waiting == Waiting::change       ? "a queued change waits"
                 : c.waiting == Waiting::sent_mark    ? "a sent mark waits"
                                                      : "a user wrote a moment ago");
    ASSERT_TRUE(open().execute("DELETE FROM message_fts; DELETE FROM messages"));
    // The set-up's own user writes below are a moment ago too: only the last case counts
    // them.
    const auto lately = c.waiting == Waiting::wrote_lately ? std::chrono::steady_clock::duration(std::chrono::hours(1))
                                                           : std::chrono::steady_clock::duration::zero();
    auto writer = store_.cache().message_batch_writer(lately);
    ASSERT_TRUE(writer) << writer.error().chain_text();
    std::vector<MessageCache::MessageBatchWriter::PlacedBatch> group;
    for (int b = 0; b < 3; ++b) {
      auto messages = batch(b);
      if (b == 2)
        for (auto& [record, raw] : messages) record.mailbox_hash = "2";
      auto files = writer->place(std::move(messages));
      ASSERT_TRUE(files) << files.error().chain_text();
      group.push_back(std::move(*files));
    }
    ASSERT_TRUE(writer->flush(group));
    auto outgoing = store_.outbox().enqueue_raw_message("work", std::nullopt, raw_message("<out@x>"));
    ASSERT_TRUE(outgoing) << outgoing.error().chain_text();
    auto mark = store_.outbox().prepare_outbox_sent(*outgoing);
    ASSERT_TRUE(mark) << mark.error().chain_text();

    // The test holds the writer's turn while a user's write comes to wait for it; the
    // rows are then stored on this thread, which holds the turn already.
    auto turn = std::make_optional(store_.connect_writer());
    ASSERT_TRUE(*turn) << turn->error().chain_text();
    std::jthread user;
    if (c.waiting == Waiting::change || c.waiting == Waiting::sent_mark) {
      user = std::jthread([&] {
        if (c.waiting == Waiting::sent_mark) {
          auto marked = mark->commit(std::nullopt, false);
          EXPECT_TRUE(marked) << marked.error().chain_text();
          return;
        }
        auto queued = store_.changes().enqueue_set_flags_operation("work", "1", envelope(0, 0), true, std::nullopt);
        EXPECT_TRUE(queued) << queued.error().chain_text();
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!store_.user_write_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_TRUE(store_.user_write_waiting());
    }
    auto stored = writer->store_rows(std::move(group));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().chain_text().find("FOREIGN KEY"), std::string::npos) << stored.error().chain_text();
    turn.reset();
    if (user.joinable()) user.join();

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), c.rows_kept);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), c.rows_kept);
    auto connection = open();
    auto paths = connection.prepare("SELECT raw_path FROM messages");
    while (paths->step().value_or(false)) EXPECT_TRUE(std::filesystem::exists(*paths->column_text(0)));
    for (int b = 0; b < 3; ++b) {
      const bool kept = b < c.rows_kept / kBatchMessages;
      const auto file = store_.cache().raw_path("work", b == 2 ? "2" : "1", envelope(b, 0)).value();
      EXPECT_EQ(std::filesystem::exists(file), kept) << file;
    }
  }
}

// Everything a sync writes (mailboxes, batches of messages, flag corrections, sync points,
// synced marks) on one thread; on another the user's changes are queued, claimed and
// finished and mail goes into the outbox; on a third the lists are read. Every write
// lands, and no connection of the store ever waited for a lock.
TEST_F(MailStoreWriterTest, NoConnectionWaitsForALockWhileASyncWritesBesideTheUser) {
  auto writer = store_.cache().message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  ASSERT_TRUE(writer->store(batch(0)));
  const uint64_t waits_before = store_.busy_waits();

  std::atomic<bool> sync_done{false};
  std::string sync_failure;
  std::jthread sync([&] {
    const auto failed = [&](const Error& error) { sync_failure = error.chain_text(); };
    for (int b = 1; b < kBatches && sync_failure.empty(); ++b) {
      if (auto stored = writer->store(batch(b)); !stored) failed(stored.error());
      if (auto listed = store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX", 32 * (b + 1))}); !listed)
        failed(listed.error());
      if (auto flags = store_.cache().update_cached_message_flags_batch("work", "1", {{envelope(b, 0), 4u}}); !flags)
        failed(flags.error());
      if (auto point = store_.cache().set_mailbox_sync_point("work", "1", {.uidvalidity = 7, .uidnext = uint64_t(b)});
          !point)
        failed(point.error());
      if (auto marked = store_.cache().mark_mailbox_synced("work", "1"); !marked) failed(marked.error());
    }
    sync_done = true;
  });
  std::string reader_failure;
  std::jthread reader([&] {
    while (!sync_done && reader_failure.empty()) {
      auto listed = store_.list_messages("work", "1", 50, 0, std::nullopt);
      if (!listed) reader_failure = listed.error().chain_text();
    }
  });

  for (int i = 0; i < kChanges * 4; ++i) {
    auto queued = store_.changes().enqueue_set_flags_operation("work", "1", envelope(0, i), std::nullopt, true);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    auto claimed = store_.changes().claim_next_pending_operation();
    ASSERT_TRUE(claimed) << claimed.error().chain_text();
    ASSERT_TRUE(claimed->has_value());
    auto done = store_.changes().mark_pending_operation_succeeded((*claimed)->id);
    ASSERT_TRUE(done) << done.error().chain_text();
    auto sent = store_.outbox().enqueue_raw_message("work", std::nullopt, raw_message("<out" + std::to_string(i) + "@x>"));
    ASSERT_TRUE(sent) << sent.error().chain_text();
  }
  sync.join();
  reader.join();

  ASSERT_EQ(sync_failure, "");
  ASSERT_EQ(reader_failure, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), kBatches * kBatchMessages);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations WHERE status = 'succeeded'"), kChanges * 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), kChanges * 4);
  EXPECT_EQ(store_.busy_waits(), waits_before);
}

// The user's writes alone, with a reader beside them and no sync: messages put in the
// outbox, 256 KiB each, some 100 MiB of log pages in all. The log is copied into the
// database file and emptied as it goes, and once the writes end it is within its bound,
// not holding every page written.
TEST_F(MailStoreWriterTest, TheLogStaysNearItsBoundUnderTheUsersWrites) {
  constexpr int kWrites = 400;
  const std::string raw = raw_message("<big@x>") + std::string(256 * 1024, 'x');
  const auto log = data_dir_ / "wrenbox.sqlite3-wal";
  const auto size = [&] {
    std::error_code gone;  // an emptied log may be removed
    const auto bytes = std::filesystem::file_size(log, gone);
    return gone ? 0 : bytes;
  };
  std::uintmax_t largest = 0;
  for (int i = 0; i < kWrites; ++i) {
    auto queued = store_.outbox().enqueue_raw_message("work", std::nullopt, raw);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    if (i % 10 == 0) {
      auto listed = store_.list_messages("work", "1", 50, 0, std::nullopt);
      ASSERT_TRUE(listed) << listed.error().chain_text();
    }
    largest = std::max(largest, size());
  }
  EXPECT_TRUE(wrenbox_core::testing::eventually([&] { return size() <= StoreWriter::kLogBytesBound; }))
      << "the log holds " << size() << " bytes after " << kWrites << " writes";
  std::printf("log after %d writes of 256 KiB: largest %ju bytes, at the end %ju bytes\n", kWrites, largest,
              static_cast<std::uintmax_t>(size()));
}

// Once the server has taken a message, its "sent" mark goes before every write that
// waits: a sync batch that was in line before it, and a queued change of the user's too;
// it waits only for the write under way. Each of those writes records, by a trigger, the
// outbox row's status its own transaction sees: "sent" when the mark committed first.
TEST_F(MailStoreWriterTest, SentMarkGoesAheadOfEveryWriteThatWaits) {
  auto observed = open().execute(
      "CREATE TABLE outbox_at_write (what TEXT NOT NULL, status TEXT NOT NULL);"
      "CREATE TRIGGER outbox_at_batch AFTER INSERT ON messages WHEN NEW.envelope_hash = '" +
      envelope(0, 0) +
      "' BEGIN INSERT INTO outbox_at_write SELECT 'sync batch', status FROM outbox; END;"
      "CREATE TRIGGER outbox_at_change AFTER INSERT ON pending_operations BEGIN "
      "INSERT INTO outbox_at_write SELECT 'queued change', status FROM outbox; END");
  ASSERT_TRUE(observed) << observed.error().chain_text();
  store(message("work", "1", "1", "1@x"));  // the message the user's change is about
  auto id = store_.outbox().enqueue_raw_message("work", std::nullopt, raw_message("<out@x>"));
  ASSERT_TRUE(id) << id.error().chain_text();
  auto mark = store_.outbox().prepare_outbox_sent(*id);
  ASSERT_TRUE(mark) << mark.error().chain_text();

  std::mutex mutex;
  std::vector<std::string> failures;
  const auto failed = [&](const Error& error) {
    std::lock_guard lock(mutex);
    failures.push_back(error.chain_text());
  };
  std::vector<std::jthread> writes;
  {
    auto under_way = store_.connect_writer();
    ASSERT_TRUE(under_way) << under_way.error().chain_text();
    writes.emplace_back([&] {
      if (auto stored = store_.cache().store_messages_batch(batch(0)); !stored) failed(stored.error());
    });
    ASSERT_TRUE(wait_for_writes_waiting(1));
    writes.emplace_back([&] {
      if (auto queued = store_.changes().enqueue_set_flags_operation("work", "1", "1", true, std::nullopt); !queued)
        failed(queued.error());
    });
    ASSERT_TRUE(wait_for_writes_waiting(2));
    writes.emplace_back([&] {
      if (auto committed = mark->commit(std::nullopt, false); !committed) failed(committed.error());
    });
    ASSERT_TRUE(wait_for_writes_waiting(3));
  }
  for (auto& write : writes) write.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(text("SELECT group_concat(what || ': ' || status, ', ') FROM (SELECT * FROM outbox_at_write ORDER BY 1)"),
            "queued change: sent, sync batch: sent");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), kBatchMessages + 1);
}

// Making the mark ready (before the message leaves) holds no turn and, once its statement
// is kept on the writer, waits for no write: a long write under way does not hold the
// flush's next message back before it leaves.
TEST_F(MailStoreWriterTest, MakingTheSentMarkReadyWaitsForNoWrite) {
  auto first = store_.outbox().enqueue_raw_message("work", std::nullopt, raw_message("<one@x>"));
  auto second = store_.outbox().enqueue_raw_message("work", std::nullopt, raw_message("<two@x>"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(store_.outbox().prepare_outbox_sent(*first));

  std::optional<Result<sqlite::Connection>> under_way = store_.connect_writer();
  ASSERT_TRUE(*under_way) << under_way->error().chain_text();
  auto made_ready =
      std::async(std::launch::async, [&] { return store_.outbox().prepare_outbox_sent(*second).has_value(); });
  const bool ready_while_held = made_ready.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  under_way.reset();
  EXPECT_TRUE(ready_while_held) << "making the mark ready waited for the write under way";
  EXPECT_TRUE(made_ready.get());
  EXPECT_EQ(store_.writes_waiting(), 0u);
}

// A store operation that writes while it holds the writer (one write calling another) is
// lent the same connection; a transaction it begins inside an open one is a savepoint,
// whose rollback undoes its own part alone.
TEST_F(MailStoreWriterTest, AWriteInsideAnotherSharesItsTransaction) {
  auto outer = store_.connect_durable();
  ASSERT_TRUE(outer) << outer.error().chain_text();
  auto transaction = sqlite::Transaction::begin(*outer);
  ASSERT_TRUE(transaction) << transaction.error().chain_text();
  ASSERT_TRUE(outer->execute("INSERT INTO sync_state (account_id, mailbox_hash, last_synced_at) VALUES ('work', '1', 1)"));
  {
    auto inner = store_.connect_writer();
    ASSERT_TRUE(inner) << inner.error().chain_text();
    auto nested = sqlite::Transaction::begin(*inner);
    ASSERT_TRUE(nested) << nested.error().chain_text();
    ASSERT_TRUE(inner->execute("INSERT INTO sync_state (account_id, mailbox_hash, last_synced_at) VALUES ('work', '2', 2)"));
    // Dropped without a commit: only its own row goes.
  }
  {
    auto inner = store_.connect_writer();
    ASSERT_TRUE(inner) << inner.error().chain_text();
    auto nested = sqlite::Transaction::begin(*inner);
    ASSERT_TRUE(nested) << nested.error().chain_text();
    ASSERT_TRUE(inner->execute("INSERT INTO sync_state (account_id, mailbox_hash, last_synced_at) VALUES ('work', '3', 3)"));
    ASSERT_TRUE(nested->commit());
  }
  // Nothing is visible elsewhere before the outer commit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state"), 0);
  ASSERT_TRUE(transaction->commit());
  EXPECT_EQ(text("SELECT group_concat(mailbox_hash, ',') FROM (SELECT mailbox_hash FROM sync_state ORDER BY 1)"),
            "1,3");
}

// A write that gives the writer back with its transaction still open (a bug) loses that
// transaction, not the next writer's turn.
TEST_F(MailStoreWriterTest, ATransactionLeftOpenIsRolledBackWhenTheWriterIsGivenBack) {
  {
    auto connection = store_.connect_writer();
    ASSERT_TRUE(connection) << connection.error().chain_text();
    ASSERT_TRUE(connection->execute("BEGIN; INSERT INTO sync_state (account_id, mailbox_hash, last_synced_at) VALUES ('work', '1', 1)"));
  }
  ASSERT_TRUE(store_.cache().mark_mailbox_synced("work", "2"));
  EXPECT_EQ(text("SELECT group_concat(mailbox_hash) FROM sync_state"), "2");
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
