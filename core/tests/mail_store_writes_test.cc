#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "support/mail_store_fixture.h"
#include "support/temp_dir.h"
#include "wrenbox_core/log.h"

namespace wrenbox_core::mail_store::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MailStoreWritesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX"), mailbox("work", "2", "Archive")}));
  }

  std::string thread_of(std::string_view mailbox_hash, std::string_view envelope_hash) const {
    return text("SELECT thread_id FROM messages WHERE mailbox_hash = '" + std::string(mailbox_hash) +
                "' AND envelope_hash = '" + std::string(envelope_hash) + "'");
  }

  std::filesystem::path raw_file(std::string_view mailbox_hash, std::string_view envelope_hash) const {
    return store_.cache().raw_path("work", mailbox_hash, envelope_hash).value();
  }
};

// Accounts synchronise in parallel, each writing through its own connections.
TEST_F(MailStoreWritesTest, ConcurrentWritersWaitForEachOtherInsteadOfFailing) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 25;
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string mailbox_hash = w % 2 ? "1" : "2";
      for (int b = 0; b < kBatches && failures[w].empty(); ++b) {
        std::vector<std::pair<MessageRecord, std::string>> batch;
        for (int m = 0; m < 4; ++m) {
          const std::string id = std::to_string(w * 10000 + b * 10 + m);
          batch.emplace_back(message("work", mailbox_hash, id, id + "@x"), raw_message("<" + id + "@x>"));
        }
        if (auto stored = store_.cache().store_messages_batch(batch); !stored) failures[w] = stored.error().message();
        auto flags =
            store_.cache().update_cached_message_flags_batch("work", mailbox_hash, {{batch[0].first.envelope_hash, 4}});
        if (!flags) failures[w] = flags.error().message();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << w;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), kWriters * kBatches * 4);
}

TEST_F(MailStoreWritesTest, UpsertMailboxesReplacesEveryColumnAndKeepsOthers) {
  auto renamed = mailbox("work", "1", "Inbox-renamed", 9, 3);
  renamed.parent_hash = "7";
  ASSERT_TRUE(store_.cache().upsert_mailboxes({renamed}));
  EXPECT_EQ(text("SELECT path || ' ' || total || ' ' || unseen || ' ' || parent_hash FROM mailboxes WHERE hash = '1'"),
            "Inbox-renamed 9 3 7");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mailboxes"), 2);
  EXPECT_TRUE(store_.cache().upsert_mailboxes({}));
}

// A listing that finds the folders as the store holds them writes nothing: a row equal to
// its record is left as it is (its updated_at too), and only the rows that differ are
// written. A record without its counts (the server did not give them) keeps those of the
// row the store holds, and a new row reads 0 and 0.
TEST_F(MailStoreWritesTest, UpsertMailboxesWritesOnlyTheRowsThatDiffer) {
  auto open_connection = open();
  ASSERT_TRUE(open_connection.execute("UPDATE mailboxes SET updated_at = 5"));
  const auto written_at = [&](const std::string& hash) {
    return scalar("SELECT updated_at FROM mailboxes WHERE hash = '" + hash + "'");
  };
  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX"), mailbox("work", "2", "Archive")}));
  EXPECT_EQ(written_at("1"), 5);
  EXPECT_EQ(written_at("2"), 5);

  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX", 4, 1), mailbox("work", "2", "Archive")}));
  EXPECT_GT(written_at("1"), 5);
  EXPECT_EQ(written_at("2"), 5);
  EXPECT_EQ(text("SELECT total || ' ' || unseen FROM mailboxes WHERE hash = '1'"), "4 1");

  const auto without_counts = [](MailboxRecord record) {
    record.counts_given = false;
    return record;
  };
  ASSERT_TRUE(open_connection.execute("UPDATE mailboxes SET updated_at = 5"));
  ASSERT_TRUE(store_.cache().upsert_mailboxes(
      {without_counts(mailbox("work", "1", "INBOX")), mailbox("work", "2", "Archive")}));
  EXPECT_EQ(written_at("1"), 5);
  ASSERT_TRUE(store_.cache().upsert_mailboxes({without_counts(mailbox("work", "1", "Inbox")),
                                               without_counts(mailbox("work", "3", "Fresh")),
                                               mailbox("work", "2", "Archive", 7, 2)}));
  EXPECT_EQ(text("SELECT path || ' ' || total || ' ' || unseen FROM mailboxes WHERE hash = '1'"), "Inbox 4 1");
  EXPECT_EQ(text("SELECT path || ' ' || total || ' ' || unseen FROM mailboxes WHERE hash = '3'"), "Fresh 0 0");
  EXPECT_EQ(text("SELECT path || ' ' || total || ' ' || unseen FROM mailboxes WHERE hash = '2'"), "Archive 7 2");
}

TEST_F(MailStoreWritesTest, StoredMessageReadsBackWithItsRawFile) {
  auto record = message("work", "1", "10", "a@x");
  record.references = {"r@x"};
  record.raw_path = "work/1/10.eml";  // the placeholder synchronisation hands over
  const std::string raw = raw_message("<a@x>");
  auto written = store_.cache().store_message(record, raw);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);

  auto connection = open();
  auto query = connection.prepare(
      "SELECT account_id, mailbox_hash, envelope_hash, message_id, in_reply_to, references_json, parent_message_id, "
      "thread_id, subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, "
      "thread_hash, raw_path, headers_json, body_text, size FROM messages");
  ASSERT_TRUE(query->step().value());
  auto stored = MessageCache::row_to_message(*query);
  ASSERT_TRUE(stored) << stored.error().message();
  MessageRecord expected = record;
  expected.raw_path = raw_file("1", "10").string();
  // Its reference is not stored, so the record's own thread id stands.
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(read_file(expected.raw_path), raw);
  struct stat info{};
  ASSERT_EQ(::stat(expected.raw_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(raw_file("1", "10").parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(expected.raw_path + ".tmp"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'body' AND rowid = "
                   "(SELECT rowid FROM messages WHERE envelope_hash = '10')"),
            1);
}

// A raw file belongs to the row that names it: it is kept only when it already holds the
// message's bytes, and never shared with another row when the bytes differ.
TEST_F(MailStoreWritesTest, ARawFileIsTakenOnlyWhenItHoldsTheMessagesBytes) {
  struct Case {
    std::string name;
    std::function<void()> before;   // what lies at the usual path of work/1/10 first
    std::string bytes;              // then stored as work/1/10
    std::string expected_file;      // the file work/1/10's row names
    std::string expected_bytes_of_2; // what the row in mailbox 2 reads, when there is one
  };
  const std::string usual = raw_file("1", "10").string();
  const std::string variant = (raw_file("1", "10").parent_path() / "10.1.eml").string();
  auto plant = [&](const std::string& bytes) {
    std::filesystem::create_directories(raw_file("1", "10").parent_path());
    std::ofstream(raw_file("1", "10"), std::ios::binary) << bytes;
  };
  // An earlier message under the same envelope hash, now only named by a copy or a move.
  auto earlier_then = [&](bool move) {
    store(message("work", "1", "10", "old@x"), "old bytes");
    ASSERT_TRUE(move ? store_.cache().move_cached_message("work", "1", "10", "2")
                     : store_.cache().copy_cached_message("work", "1", "10", "2"));
    ASSERT_TRUE(store_.cache().delete_cached_messages_not_in("work", "1", {}));
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, "new bytes", usual, ""},
      {"a file no row names (a killed batch)", [&] { plant("someone else's bytes"); }, "new bytes", usual, ""},
      {"a file no row names, same bytes", [&] { plant("new bytes"); }, "new bytes", usual, ""},
      {"its own row, other bytes", [&] { store(message("work", "1", "10", "a@x"), "first"); }, "new bytes", usual,
       ""},
      {"a copy names it, other bytes", [&] { earlier_then(false); }, "new bytes", variant, "old bytes"},
      {"a move names it, other bytes", [&] { earlier_then(true); }, "new bytes", variant, "old bytes"},
      {"a copy names it, same bytes", [&] { earlier_then(false); }, "old bytes", usual, "old bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open().execute("DELETE FROM messages; DELETE FROM message_fts"));
    std::filesystem::remove_all(data_dir_ / "mail" / "work");
    c.before();
    auto stored = store_.cache().store_message(message("work", "1", "10", "a@x"), c.bytes);
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(text("SELECT raw_path FROM messages WHERE mailbox_hash = '1'"), c.expected_file);
    EXPECT_EQ(read_file(c.expected_file), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(c.expected_file + ".tmp"));
    if (!c.expected_bytes_of_2.empty()) {
      EXPECT_EQ(read_file(text("SELECT raw_path FROM messages WHERE mailbox_hash = '2'")), c.expected_bytes_of_2);
    }
  }
}

TEST_F(MailStoreWritesTest, AFileAlreadyHoldingTheBytesIsNotWrittenAgain) {
  store(message("work", "1", "10", "a@x"), "the bytes");
  struct stat before{};
  ASSERT_EQ(::stat(raw_file("1", "10").c_str(), &before), 0);
  logging::LogCapture capture;
  ASSERT_TRUE(store_.cache().store_message(message("work", "1", "10", "a@x"), "the bytes"));
  struct stat after{};
  ASSERT_EQ(::stat(raw_file("1", "10").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(capture.contains("Writing raw message", "db"));
}

TEST_F(MailStoreWritesTest, SameKeyTwiceInOneBatchKeepsTheSecondRowWithItsOwnBytes) {
  auto first = message("work", "1", "10", "a@x");
  auto second = first;
  second.subject = "second subject";
  auto written = store_.cache().store_messages_batch({{first, "one"}, {second, "two"}});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(read_file(text("SELECT raw_path FROM messages")), "two");
  EXPECT_EQ(text("SELECT subject FROM messages"), "second subject");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH 'second'"), 1);
  expect_fulltext_index_matches_messages();
}

// A message stored again with other text is found by its new words only, whether the two stores were one transaction
// (one batch, or two batches of one group) or two.
TEST_F(MailStoreWritesTest, AMessageStoredAgainWithOtherTextIsFoundByItsNewWordsOnly) {
  enum class Stored { two_transactions, one_batch, one_group };
  for (Stored how : {Stored::two_transactions, Stored::one_batch, Stored::one_group}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_TRUE(open().execute("DELETE FROM message_fts; DELETE FROM messages"));
    auto first = message("work", "1", "10", "a@x");
    first.subject = "anchovy";
    first.body_text = "walrus tides";
    auto again = first;
    again.subject = "barnacle";
    again.body_text = "pelican tides";
    auto other = message("work", "1", "11", "b@x");
    auto writer = store_.cache().message_batch_writer();
    ASSERT_TRUE(writer) << writer.error().chain_text();
    switch (how) {
      case Stored::two_transactions:
        ASSERT_TRUE(writer->store({{first, "one"}, {other, "other"}}));
        ASSERT_TRUE(writer->store({{again, "two"}}));
        break;
      case Stored::one_batch:
        ASSERT_TRUE(writer->store({{first, "one"}, {other, "other"}, {again, "two"}}));
        break;
      case Stored::one_group: {
        std::vector<MessageCache::MessageBatchWriter::PlacedBatch> group;
        for (auto batch : {MessageCache::MessageBatchWriter::Batch{{first, "one"}, {other, "other"}},
                           MessageCache::MessageBatchWriter::Batch{{again, "two"}}}) {
          auto placed = writer->place(std::move(batch));
          ASSERT_TRUE(placed) << placed.error().chain_text();
          group.push_back(std::move(*placed));
        }
        ASSERT_TRUE(writer->flush(group));
        auto stored = writer->store_rows(std::move(group));
        ASSERT_TRUE(stored) << stored.error().chain_text();
        EXPECT_EQ(*stored, 3u);
        break;
      }
    }
    for (const auto& [word, found] : std::vector<std::pair<std::string, int64_t>>{
             {"anchovy", 0}, {"walrus", 0}, {"barnacle", 1}, {"pelican", 1}, {"tides", 1}, {"body", 1}}) {
      auto hits = store_.list_messages("work", std::string("1"), 50, 0, word);
      ASSERT_TRUE(hits) << hits.error().chain_text();
      EXPECT_EQ(static_cast<int64_t>(hits->size()), found) << word;
    }
    expect_fulltext_index_matches_messages();
  }
}

// A sync pass keeps one writer for all its batches while the queue, other accounts and
// the reading side write between them: no batch may fail for what happened before it.
TEST_F(MailStoreWritesTest, OneWriterStoresBatchAfterBatchWhileOtherConnectionsWriteBetween) {
  auto writer = store_.cache().message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  ASSERT_EQ(writer->store({{message("work", "1", "10", "a@x"), "ten"}, {message("work", "1", "11", "b@x"), "eleven"}})
                .value(),
            2u);
  // Seen at once by other connections: each batch is its own transaction.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);

  ASSERT_TRUE(store_.cache().update_cached_message_flags_batch("work", "1", {{"10", 4}}));
  store(message("work", "2", "20", "c@x"), "twenty");
  // A batch that fails leaves the writer usable for the next one.
  EXPECT_FALSE(writer->store({{message("work", "3", "30", "d@x"), "thirty"}}));
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "11", "2"));

  auto later = writer->store({{message("work", "1", "12", "e@x"), "twelve"}, {message("work", "2", "11", "b@x"), "other"}});
  ASSERT_TRUE(later) << later.error().chain_text();
  EXPECT_EQ(*later, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 5);
  expect_fulltext_index_matches_messages();
  EXPECT_EQ(scalar("SELECT flags FROM messages WHERE mailbox_hash = '1' AND envelope_hash = '10'"), 4);
  // The row the copy made between the batches is seen and stored over; the copy's source
  // keeps its own bytes.
  EXPECT_EQ(read_file(text("SELECT raw_path FROM messages WHERE mailbox_hash = '1' AND envelope_hash = '11'")),
            "eleven");
  EXPECT_EQ(read_file(text("SELECT raw_path FROM messages WHERE mailbox_hash = '2' AND envelope_hash = '11'")),
            "other");
  EXPECT_EQ(read_file(text("SELECT raw_path FROM messages WHERE mailbox_hash = '1' AND envelope_hash = '12'")),
            "twelve");
}

// The rows, threads and full-text matches of a store, in envelope order.
std::vector<std::string> store_contents(const MailStore& store, const std::vector<std::string>& words) {
  auto connection = store.connect();
  EXPECT_TRUE(connection) << connection.error().chain_text();
  std::vector<std::string> contents;
  auto collect = [&](std::string_view sql, const std::string& parameter) {
    auto query = connection->prepare(sql);
    EXPECT_TRUE(query) << query.error().chain_text();
    if (!parameter.empty()) query->bind_all(parameter);
    while (query->step().value_or(false)) {
      std::string row;
      for (int column = 0; column < query->column_count(); ++column)
        row += query->column_text(column).value_or("?") + "|";
      contents.push_back(std::move(row));
    }
  };
  collect("SELECT mailbox_hash, envelope_hash, message_id, in_reply_to, references_json, parent_message_id, "
          "thread_id, subject, body_text, timestamp FROM messages ORDER BY mailbox_hash, envelope_hash",
          "");
  for (const auto& word : words)
    collect("SELECT ?1, envelope_hash FROM message_fts WHERE message_fts MATCH ?1 ORDER BY envelope_hash", word);
  collect("PRAGMA integrity_check", "");
  return contents;
}

// A pass stores batch after batch through one writer, its log copied into the database
// file on the writer's own schedule. What it leaves is what storing the same messages
// one at a time leaves: the same rows, threads and full-text matches.
TEST_F(MailStoreWritesTest, APassOfManyBatchesStoresWhatSingleWritesStore) {
  constexpr int kMessages = 320;
  constexpr size_t kBatch = 32;
  std::vector<std::pair<MessageRecord, std::string>> all;
  std::string filler;
  for (int word = 0; word < 100; ++word) filler += " budget review draft" + std::to_string(word % 50);
  for (int n = 0; n < kMessages; ++n) {
    auto record = message("work", n % 3 == 0 ? "2" : "1", std::to_string(1000000 + n * 7919 % 100003),
                          "m" + std::to_string(n));
    record.body_text = "unique" + std::to_string(n) + filler;
    record.timestamp = 1700000000 + n * 37 % 5000;
    const int parent = n % 5 == 0 ? n + 40 : n % 7 == 3 ? n - 33 : -1;  // later batches, or earlier ones
    if (parent >= 0 && parent < kMessages) {
      record.in_reply_to = record.parent_message_id = record.thread_id = "m" + std::to_string(parent);
      record.references = {record.in_reply_to};
    }
    all.emplace_back(std::move(record), "raw " + std::to_string(n));
  }

  auto writer = store_.cache().message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  for (size_t first = 0; first < all.size(); first += kBatch) {
    MessageCache::MessageBatchWriter::Batch batch(all.begin() + first,
                                                  all.begin() + std::min(all.size(), first + kBatch));
    ASSERT_EQ(writer->store(std::move(batch)).value(), std::min(kBatch, all.size() - first));
  }

  MailStore single(root_ / "single" / "wrenbox.sqlite3", root_ / "single" / "mail");
  ASSERT_TRUE(single.initialize());
  ASSERT_TRUE(single.cache().upsert_mailboxes({mailbox("work", "1", "INBOX"), mailbox("work", "2", "Archive")}));
  for (const auto& [record, raw] : all) ASSERT_TRUE(single.cache().store_message(record, raw));

  const std::vector<std::string> words = {"unique0", "unique159", "unique319", "budget", "draft7", "review"};
  const auto stored = store_contents(store_, words);
  EXPECT_EQ(stored.size(), static_cast<size_t>(kMessages + 3 + 3 * kMessages + 1));
  EXPECT_EQ(stored, store_contents(single, words));
  // A reply stored batches before its parent, which replies to one stored later still,
  // ends in the thread of the last of them.
  EXPECT_EQ(thread_of("1", std::to_string(1000000 + 5 * 7919 % 100003)), "m285");
  EXPECT_EQ(read_file(raw_file("1", std::to_string(1000000 + 319 * 7919 % 100003))), "raw 319");
}

// The files of the next batch are placed while the rows of the last are being stored.
TEST_F(MailStoreWritesTest, ABatchPlacedBeforeTheLastOnesRowsNeverTakesItsFiles) {
  auto writer = store_.cache().message_batch_writer();
  ASSERT_TRUE(writer) << writer.error().chain_text();
  std::vector<MessageCache::MessageBatchWriter::PlacedBatch> placed;
  for (const char* bytes : {"first bytes", "second bytes"}) {
    auto files = writer->place({{message("work", "1", "10", "a@x"), bytes}});
    ASSERT_TRUE(files) << files.error().chain_text();
    placed.push_back(std::move(*files));
  }
  ASSERT_TRUE(writer->flush(placed));

  ASSERT_EQ(writer->store_rows(std::move(placed[0])).value(), 1u);
  const std::string first_path = text("SELECT raw_path FROM messages");
  EXPECT_EQ(read_file(first_path), "first bytes");
  ASSERT_EQ(writer->store_rows(std::move(placed[1])).value(), 1u);
  EXPECT_EQ(read_file(text("SELECT raw_path FROM messages")), "second bytes");
}

// Dropped when only placed, or when also flushed (its files then in place under their
// final names, which no row gives yet).
TEST_F(MailStoreWritesTest, APlacedBatchDroppedBeforeItsRowsTakesItsFilesBack) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "placed");
    auto writer = store_.cache().message_batch_writer();
    ASSERT_TRUE(writer);
    {
      std::vector<MessageCache::MessageBatchWriter::PlacedBatch> placed;
      auto files = writer->place({{message("work", "1", "10", "a@x"), "ten"}, {message("work", "2", "11", "b@x"), "b"}});
      ASSERT_TRUE(files);
      placed.push_back(std::move(*files));
      const auto ten = raw_file("1", "10");
      if (flushed) {
        ASSERT_TRUE(writer->flush(placed));
        EXPECT_EQ(read_file(ten), "ten");
        EXPECT_FALSE(std::filesystem::exists(ten.string() + ".tmp"));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
      } else {
        // On disk, under a name no reader takes for a message until its row is stored.
        EXPECT_EQ(read_file(ten.string() + ".tmp"), "ten");
        EXPECT_FALSE(std::filesystem::exists(ten));
      }
    }
    for (const auto& path : {raw_file("1", "10"), raw_file("2", "11")}) {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    }
    // Its paths are free again for the next batch.
    ASSERT_EQ(writer->store({{message("work", "1", "10", "a@x"), "ten again"}}).value(), 1u);
    EXPECT_EQ(read_file(raw_file("1", "10")), "ten again");
    ASSERT_TRUE(store_.cache().delete_cached_messages_not_in("work", "1", {}));
  }
}

TEST_F(MailStoreWritesTest, EmptyBatchesOpenNothing) {
  MailStore nowhere(root_ / "missing" / "db.sqlite3", root_ / "missing" / "mail");
  EXPECT_EQ(nowhere.cache().store_messages_batch({}).value(), 0u);
  EXPECT_TRUE(nowhere.cache().upsert_mailboxes({}));
  EXPECT_EQ(nowhere.cache().update_cached_message_flags_batch("work", "1", {}).value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));
}

TEST_F(MailStoreWritesTest, ABatchIsAllOrNothing) {
  // The third message's mailbox is not cached: the foreign key fails the whole batch.
  auto written = store_.cache().store_messages_batch({{message("work", "1", "10", "a@x"), "a"},
                                                      {message("work", "2", "11", "b@x"), "b"},
                                                      {message("work", "3", "12", "c@x"), "c"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 0);
  // The raw files went with the rows: none is left for a later message to take.
  EXPECT_FALSE(std::filesystem::exists(raw_file("1", "10")));
  EXPECT_FALSE(std::filesystem::exists(raw_file("2", "11")));
  EXPECT_EQ(store_.cache().store_message(message("work", "1", "10", "a@x"), "a").value(), true);
  EXPECT_EQ(read_file(raw_file("1", "10")), "a");
}

// What a batch killed between its files and its rows leaves, and what start-up removes.
TEST_F(MailStoreWritesTest, StartUpRemovesOnlyRawFilesNoRowNames) {
  store(message("work", "1", "10", "a@x"), "named");
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "10", "2"));
  const std::filesystem::path folder = raw_file("1", "10").parent_path();
  const std::filesystem::path other_folder = raw_file("2", "10").parent_path();
  std::filesystem::create_directories(other_folder);
  const std::vector<std::string> orphans = {"11.eml", "12.eml.tmp", "10.1.eml", "13.2.eml.tmp"};
  const std::vector<std::string> foreign = {"notes.txt", "a.eml", "14.eml.bak"};
  for (const auto& name : orphans) std::ofstream(folder / name) << "orphan";
  for (const auto& name : foreign) std::ofstream(folder / name) << "not ours";
  std::ofstream(other_folder / "15.eml") << "orphan";
  // Another account's folder, with no rows at all, and a symlinked folder never followed.
  std::filesystem::create_directories(data_dir_ / "mail" / "home" / "3");
  std::ofstream(data_dir_ / "mail" / "home" / "3" / "16.eml") << "orphan";
  const std::filesystem::path elsewhere = root_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "17.eml") << "keep";
  std::filesystem::create_directory_symlink(elsewhere, data_dir_ / "mail" / "work" / "4");

  logging::LogCapture capture;
  ASSERT_TRUE(store_.initialize());
  EXPECT_EQ(read_file(raw_file("1", "10")), "named");
  for (const auto& name : orphans) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(other_folder / "15.eml"));
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "mail" / "home" / "3" / "16.eml"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "17.eml"));
  EXPECT_TRUE(capture.contains("Removed orphaned raw message files account=work mailbox=* count=5", "db"));
  EXPECT_TRUE(capture.contains("Removed orphaned raw message files account=home mailbox=* count=1", "db"));

  // A second start removes nothing more, and one mailbox can be swept alone.
  EXPECT_EQ(store_.cache().remove_orphan_raw_files().value(), 0u);
  std::ofstream(folder / "18.eml") << "orphan";
  std::ofstream(other_folder / "19.eml") << "orphan";
  EXPECT_EQ(store_.cache().remove_orphan_raw_files("work", "2").value(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder / "18.eml"));
}

TEST_F(MailStoreWritesTest, AFailedRawWriteLeavesNoFileAndNoRow) {
  // Something in the way of the temporary sibling: a folder, and a symlink pointing
  // elsewhere, which must never be written through.
  std::filesystem::create_directories(raw_file("1", "10").string() + ".tmp");
  const std::filesystem::path target = root_ / "target";
  std::filesystem::create_directories(raw_file("1", "11").parent_path());
  std::filesystem::create_symlink(target, raw_file("1", "11").string() + ".tmp");
  for (const char* envelope : {"10", "11"}) {
    auto written = store_.cache().store_messages_batch({{message("work", "2", "9" + std::string(envelope), "x@x"), "x"},
                                                        {message("work", "1", envelope, "a@x"), "a"}});
    ASSERT_FALSE(written) << envelope;
    EXPECT_FALSE(std::filesystem::exists(raw_file("1", envelope))) << envelope;
    EXPECT_FALSE(std::filesystem::exists(raw_file("2", "9" + std::string(envelope)))) << envelope;
    EXPECT_FALSE(std::filesystem::exists(raw_file("2", "9" + std::string(envelope)).string() + ".tmp"));
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
}

// A real full file system: a small tmpfs, mounted when this process may (the test is
// skipped where it may not), filled up before the store writes.
TEST_F(MailStoreWritesTest, AFullDiskFailsTheBatchAsStorageFullAndLeavesNothing) {
  const std::filesystem::path small = root_ / "small";
  const wrenbox_core::testing::SmallFileSystem disk(small, "512k");
  if (!disk.mounted()) GTEST_SKIP() << disk.failure();
  MailStore full_store(small / "wrenbox.sqlite3", small / "mail");
  ASSERT_TRUE(full_store.initialize());
  ASSERT_TRUE(full_store.cache().upsert_mailboxes({mailbox("work", "1", "INBOX")}));
  // An open connection keeps the write-ahead log in place, so the store can still read
  // and its raw file is what meets the full disk.
  std::optional<sqlite::Connection> reader;
  if (auto opened = full_store.connect()) reader.emplace(std::move(*opened));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute("SELECT COUNT(*) FROM messages"));
  disk.fill();
  auto stored =
      full_store.cache().store_messages_batch({{message("work", "1", "10", "a@x"), std::string(64 * 1024, 'm')}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), Error::Kind::kStorageFull) << stored.error().chain_text();
  EXPECT_EQ(stored.error().message(), "No space left on device");
  EXPECT_FALSE(std::filesystem::exists(small / "mail" / "work" / "1" / "10.eml"));
  EXPECT_FALSE(std::filesystem::exists(small / "mail" / "work" / "1" / "10.eml.tmp"));

  // Without it SQLite cannot even make its log: an I/O error of the same kind.
  reader.reset();
  auto again = full_store.cache().store_messages_batch({{message("work", "1", "10", "a@x"), "m"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::kStorageFull) << again.error().chain_text();
}

TEST_F(MailStoreWritesTest, UnsafeIdsNeverBecomePaths) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"../escape", "1", "10"}, {"..", "1", "10"}, {"a/b", "1", "10"}, {"work", "../1", "10"},
      {"work", "1", "10/../../x"}, {"work", "", "10"}, {"work", "1", "-1"}, {std::string("a\0b", 3), "1", "10"},
  };
  for (const auto& [account, mailbox_hash, envelope] : cases) {
    auto record = message(account, mailbox_hash, envelope, "a@x");
    auto written = store_.cache().store_message(record, "x");
    EXPECT_FALSE(written) << account << " " << mailbox_hash << " " << envelope;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "escape"));
}

TEST_F(MailStoreWritesTest, ReplyStoredFirstJoinsItsParentThreadWhenTheParentArrives) {
  // An older message O, then a reply R whose first reference is the parent P, then P,
  // which refers to O: R, and what hangs under R, move to O's thread with P.
  store(message("work", "1", "1", "O"));
  auto reply = message("work", "1", "3", "R");
  reply.references = {"P"};
  reply.parent_message_id = "P";
  reply.thread_id = "P";
  store(reply);
  auto under_reply = message("work", "2", "4", "U");
  under_reply.in_reply_to = "R";
  under_reply.parent_message_id = "R";
  under_reply.thread_id = "R";
  store(under_reply);
  EXPECT_EQ(thread_of("1", "3"), "P");
  EXPECT_EQ(thread_of("2", "4"), "P");  // took R's thread at store time

  auto parent = message("work", "1", "2", "P");
  parent.references = {"O"};
  parent.parent_message_id = "O";
  parent.thread_id = "O";
  store(parent);
  EXPECT_EQ(thread_of("1", "2"), "O");
  EXPECT_EQ(thread_of("1", "3"), "O");
  EXPECT_EQ(thread_of("2", "4"), "O");
}

TEST_F(MailStoreWritesTest, ThreadResolutionCases) {
  // Parent and reply in one batch: the reply sees the parent written just before.
  auto parent = message("work", "1", "1", "P");
  parent.references = {"Z"};
  parent.thread_id = "Z";
  auto reply = message("work", "1", "2", "R");
  reply.in_reply_to = "P";
  reply.parent_message_id = "P";
  reply.thread_id = "P";
  ASSERT_TRUE(store_.cache().store_messages_batch({{parent, "p"}, {reply, "r"}}));
  EXPECT_EQ(thread_of("1", "2"), "Z");

  // No headers and no thread id: its own id, or the missing id.
  auto lone = message("work", "1", "3", "<lone@x>");
  lone.thread_id = "";
  store(lone);
  EXPECT_EQ(thread_of("1", "3"), "lone@x");
  auto nameless = message("work", "1", "4", "  ");
  nameless.thread_id = "";
  store(nameless);
  EXPECT_EQ(thread_of("1", "4"), "missing:4");
}

TEST_F(MailStoreWritesTest, ThreadsNamingEachOtherEndRehoming) {
  auto a = message("work", "1", "1", "A");
  a.thread_id = "B";
  auto b = message("work", "1", "2", "B");
  b.thread_id = "A";
  store(a);
  store(b);
  auto c = message("work", "1", "3", "A");
  c.references = {"Q"};
  c.thread_id = "Q";
  store(c);  // re-homes everything under A, then under B, then stops
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE thread_id = 'Q'"), 3);
}

TEST_F(MailStoreWritesTest, CachedFlagsWithAndWithoutTheRawFileCheck) {
  auto seen = message("work", "1", "10", "a@x");
  seen.flags = kFlagSeen;
  store(seen);
  store(message("work", "1", "11", "b@x"));
  store(message("work", "2", "12", "c@x"));
  std::filesystem::remove(raw_file("1", "11"));

  const FlagMap checked = store_.cache().cached_message_flags("work", 1).value();
  EXPECT_EQ(checked, (FlagMap{{"10", kFlagSeen}}));
  const FlagMap fast = store_.cache().cached_message_flags_fast("work", 1).value();
  EXPECT_EQ(fast, (FlagMap{{"10", kFlagSeen}, {"11", 0}}));
}

TEST_F(MailStoreWritesTest, FlagUpdatesTouchOnlyRowsThatChange) {
  store(message("work", "1", "10", "a@x"));
  store(message("work", "1", "11", "b@x"));
  auto connection = open();
  ASSERT_TRUE(connection.execute("UPDATE messages SET updated_at = 1"));

  EXPECT_FALSE(store_.cache().update_cached_message_flags("work", "1", "10", 0).value());
  EXPECT_EQ(scalar("SELECT updated_at FROM messages WHERE envelope_hash = '10'"), 1);
  EXPECT_TRUE(store_.cache().update_cached_message_flags("work", "1", "10", kFlagSeen).value());
  EXPECT_GT(scalar("SELECT updated_at FROM messages WHERE envelope_hash = '10'"), 1);
  EXPECT_FALSE(store_.cache().update_cached_message_flags("work", "1", "99", kFlagSeen).value());

  auto changed = store_.cache().update_cached_message_flags_batch(
      "work", "1", {{"10", kFlagSeen}, {"11", kFlagFlagged}, {"99", kFlagSeen}});
  EXPECT_EQ(changed.value(), 1u);
  EXPECT_EQ(scalar("SELECT flags FROM messages WHERE envelope_hash = '11'"), kFlagFlagged);
}

TEST_F(MailStoreWritesTest, PruningKeepsRawFilesOtherRowsStillName) {
  store(message("work", "1", "10", "a@x"));
  store(message("work", "1", "11", "b@x"));
  store(message("work", "1", "12", "c@x"));
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "11", "2"));  // the copy names the same file

  EXPECT_EQ(store_.cache().delete_cached_messages_not_in("work", "1", {"10"}).value(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE mailbox_hash = '1'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  EXPECT_TRUE(std::filesystem::exists(raw_file("1", "10")));
  EXPECT_TRUE(std::filesystem::exists(raw_file("1", "11")));
  EXPECT_FALSE(std::filesystem::exists(raw_file("1", "12")));
  EXPECT_EQ(scalar("SELECT total FROM mailboxes WHERE hash = '1'"), 0);  // counters are the sync's

  EXPECT_EQ(store_.cache().delete_cached_messages_not_in("work", "1", {}).value(), 1u);
  EXPECT_FALSE(std::filesystem::exists(raw_file("1", "10")));
  EXPECT_EQ(store_.cache().delete_cached_messages_not_in("work", "1", {}).value(), 0u);
}

TEST_F(MailStoreWritesTest, RawPathsOutsideTheMailDirectoryAreNeverRemoved) {
  const std::filesystem::path outside = root_ / "precious.txt";
  std::ofstream(outside) << "keep me";
  store(message("work", "1", "10", "a@x"));
  store(message("work", "1", "11", "b@x"));
  auto connection = open();
  ASSERT_TRUE(connection.run("UPDATE messages SET raw_path = ?1 WHERE envelope_hash = '10'", outside.string()));
  ASSERT_TRUE(connection.run("UPDATE messages SET raw_path = ?1 WHERE envelope_hash = '11'",
                             (data_dir_ / "mail" / ".." / "wrenbox.sqlite3").string()));
  logging::LogCapture capture;
  EXPECT_EQ(store_.cache().delete_cached_messages_not_in("work", "1", {}).value(), 2u);
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE(std::filesystem::exists(store_.database_file()));
  EXPECT_TRUE(capture.contains("Leaving raw message outside the mail directory in place path=" + outside.string(),
                               "db"));
}

TEST_F(MailStoreWritesTest, MarkMailboxSyncedUpserts) {
  ASSERT_TRUE(store_.cache().mark_mailbox_synced("work", "1"));
  auto connection = open();
  ASSERT_TRUE(connection.execute("UPDATE sync_state SET last_synced_at = 5"));
  ASSERT_TRUE(store_.cache().mark_mailbox_synced("work", "1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state"), 1);
  EXPECT_GT(scalar("SELECT last_synced_at FROM sync_state"), 5);

  // Several at once, the one already marked among them.
  ASSERT_TRUE(connection.execute("UPDATE sync_state SET last_synced_at = 5"));
  ASSERT_TRUE(store_.cache().mark_mailboxes_synced("work", {"1", "2", "3"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state WHERE last_synced_at > 5"), 3);
  ASSERT_TRUE(store_.cache().mark_mailboxes_synced("work", {}));
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
