// A sync's batches of messages and the user's writes take turns at the database.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_store_fixture.h"

namespace wrenbox_core::mail_store::testing {
namespace {

constexpr int kBatches = 24;
constexpr int kBatchMessages = 32;
constexpr int kChanges = 5;

std::string envelope(int batch, int message) { return std::to_string(1000 * (batch + 1) + message); }

class MailStoreWriteTurnTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.upsert_mailboxes({mailbox("work", "1", "INBOX")}));
    // How many messages were committed when each queued change was inserted, as its own
    // write saw them: the order of the writes, read from the database itself.
    auto connection = open();
    auto observed = connection.execute(
        "CREATE TABLE messages_at_change (envelope_hash TEXT NOT NULL, messages INTEGER NOT NULL);"
        "CREATE TRIGGER record_messages_at_change AFTER INSERT ON pending_operations BEGIN "
        "INSERT INTO messages_at_change SELECT NEW.envelope_hash, COUNT(*) FROM messages; END");
    ASSERT_TRUE(observed) << observed.error().chain_text();
  }

  static MailStore::MessageBatchWriter::Batch batch(int number) {
    MailStore::MessageBatchWriter::Batch messages;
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
TEST_F(MailStoreWriteTurnTest, QueuedChangeGoesInBeforeTheSyncsNextBatch) {
  auto writer = store_.message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  std::vector<MailStore::MessageBatchWriter::PlacedBatch> placed;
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
    auto queued = store_.enqueue_set_flags_operation("work", "1", envelope(0, i), true, std::nullopt);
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

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
