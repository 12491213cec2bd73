// Listings over more messages than a search can cheaply sort hit by hit: a common word is
// paged by walking the time index, a rare one from its hits, and both must give the same
// pages as the plain rule (newest first, filtered by mailbox and query). Thread listings
// read their window as keys and must still return whole latest records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr int kMessages = 1300;

// Message i: INBOX (100) unless i is a multiple of 3 (Archive, 200); time 10 * i; the
// word "common" in all but every tenth, "rare" in every hundredth. Stored in a shuffled
// order, so row order and time order differ.
class MailStoreLargeListingTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("a", "100", "INBOX"), mailbox("a", "200", "Archive")}));
    std::vector<int> order(kMessages);
    for (int i = 0; i < kMessages; ++i) order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::pair<MessageRecord, std::string>> batch;
    for (int i : order) {
      MessageRecord record = message("a", mailbox_of(i), std::to_string(i), fmt::format("m{}@x", i));
      record.timestamp = 10 * i;
      record.flags = i % 4 == 0 ? 0 : kFlagSeen;
      record.subject = fmt::format("{} {}", i % 10 == 0 ? "plain" : "common", i % 100 == 0 ? "rare" : "note");
      if (i % 5 == 0) {  // a reply to the message before it, in that message's thread
        record.in_reply_to = fmt::format("m{}@x", i - 1);
        record.parent_message_id = record.in_reply_to;
        record.references = {record.in_reply_to};
        record.thread_id = record.in_reply_to;
      }
      batch.emplace_back(record, raw_message(fmt::format("<m{}@x>", i), record.subject));
    }
    auto stored = store_.cache().store_messages_batch(batch);
    ASSERT_TRUE(stored) << stored.error().chain_text();
  }

  static std::string mailbox_of(int i) { return i % 3 == 0 ? "200" : "100"; }

  // What the rule gives: envelopes newest first, then the page.
  static std::vector<std::string> expected(const std::optional<std::string>& mailbox_hash, std::string_view word,
                                           size_t limit, size_t offset) {
    std::vector<std::string> out;
    for (int i = kMessages; i >= 1; --i) {
      const bool common = i % 10 != 0;
      const bool matches = word == "common" ? common : i % 100 == 0;
      if (matches && (!mailbox_hash || mailbox_of(i) == *mailbox_hash)) out.push_back(std::to_string(i));
    }
    if (offset >= out.size()) return {};
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  std::vector<std::string> listed(const std::optional<std::string>& mailbox, std::string_view word, uint32_t limit,
                                  uint32_t offset) {
    auto messages = store_.list_messages("a", mailbox, limit, offset, std::string(word));
    EXPECT_TRUE(messages) << messages.error().chain_text();
    std::vector<std::string> out;
    for (const auto& m : messages.value_or(std::vector<MessageRecord>{})) out.push_back(m.envelope_hash);
    return out;
  }
};

TEST_F(MailStoreLargeListingTest, SearchPagesFollowTheRuleForCommonAndRareWords) {
  struct Case {
    std::optional<std::string> mailbox;
    std::optional<std::string> mailbox_hash;
    std::string word;
    uint32_t limit;
    uint32_t offset;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "common", 50, 0},  {"INBOX", "100", "common", 50, 0},
      {"Archive", "200", "common", 7, 100},           {std::nullopt, std::nullopt, "common", 5000, 0},
      {"INBOX", "100", "common", 50, 770},            {"INBOX", "100", "common", 50, 5000},
      {std::nullopt, std::nullopt, "rare", 50, 0},    {"Archive", "200", "rare", 2, 1},
      {"INBOX", "100", "rare", 50, 20},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} {} {}+{}", c.mailbox.value_or("*"), c.word, c.offset, c.limit);
    EXPECT_EQ(listed(c.mailbox, c.word, c.limit, c.offset), expected(c.mailbox_hash, c.word, c.limit, c.offset))
        << name;
  }
}

TEST_F(MailStoreLargeListingTest, InMemorySearchPagesReturnWholeRecords) {
  // Message 1298 moves from INBOX to Archive while queued; the listing is built in memory.
  auto archived = store_.changes().enqueue_move_operation("a", "100", "Archive", "1298");
  ASSERT_TRUE(archived);
  auto archive = store_.list_messages("a", "Archive", 3, 0, std::string("common"));
  ASSERT_TRUE(archive) << archive.error().chain_text();
  ASSERT_EQ(archive->size(), 3u);
  EXPECT_EQ((*archive)[0].envelope_hash, "1299");
  const MessageRecord& moved = (*archive)[1];
  EXPECT_EQ(moved.envelope_hash, archived->copy_key);  // the waiting copy's own key
  EXPECT_EQ(moved.mailbox_hash, "200");
  EXPECT_EQ(moved.subject, "common note");
  EXPECT_EQ(moved.message_id, "m1298@x");
  EXPECT_EQ(moved.timestamp, 12980);
  EXPECT_FALSE(moved.raw_path.empty());
  EXPECT_EQ((*archive)[2].envelope_hash, "1296");
  EXPECT_EQ(listed("INBOX", "common", 2, 0), (std::vector<std::string>{"1297", "1295"}));
}

TEST_F(MailStoreLargeListingTest, ThreadLatestRecordsAreWholeListRecords) {
  std::string latest_key = "1300";
  for (bool queued_move : {false, true}) {
    if (queued_move) {
      auto archived = store_.changes().enqueue_move_operation("a", "100", "Archive", "1300");
      ASSERT_TRUE(archived);
      latest_key = archived->copy_key;  // the waiting copy's own key
    }
    auto threads = store_.list_threads("a", std::nullopt, 20, 0, std::nullopt);
    ASSERT_TRUE(threads) << threads.error().chain_text();
    auto messages = store_.list_messages("a", std::nullopt, 5000, 0, std::nullopt);
    ASSERT_TRUE(messages) << messages.error().chain_text();
    ASSERT_EQ(threads->size(), 20u);
    for (const auto& thread : *threads) {
      auto listed = std::find_if(messages->begin(), messages->end(), [&](const MessageRecord& m) {
        return m.envelope_hash == thread.latest.envelope_hash && m.mailbox_hash == thread.latest.mailbox_hash;
      });
      ASSERT_NE(listed, messages->end()) << thread.thread_id;
      MessageRecord want = *listed;
      want.thread_depth = thread.latest.thread_depth;
      EXPECT_EQ(thread.latest, want) << thread.thread_id;
    }
    // 1300 replies to 1299: one thread of two, whose latest is 1300, wherever it is.
    EXPECT_EQ(threads->front().latest.envelope_hash, latest_key);
    EXPECT_EQ(threads->front().message_count, 2u);
    EXPECT_EQ(threads->front().latest.thread_depth, 1u);
    EXPECT_EQ(threads->front().latest.mailbox_hash, queued_move ? "200" : "100");
  }
}

}  // namespace
}  // namespace wrenbox_core::mail_store
