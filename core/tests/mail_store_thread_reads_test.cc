/*
 * Checks how stored messages are grouped into threads and how one thread is read back, through
 * list_threads and get_thread on the fixture's store. Tests build rows with put, or with raw SQL
 * where they need bulk data or unusual column values, and some then queue moves, flag changes or
 * deletes. Results are flattened into short strings, so one vector comparison covers order, counts
 * and depth together. The three mailboxes are cached before each test because reads may name a
 * mailbox by its name while rows carry its hash.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// Account "a" with INBOX (100), Archive (200) and Sent (300).
class ThreadReadsTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes(
        {mailbox("a", "100", "INBOX"), mailbox("a", "200", "Archive"), mailbox("a", "300", "Sent")}));
  }

  // A message with id <envelope>@x; a reply names its parent and the thread root.
  MessageRecord put(const std::string& mailbox_hash, const std::string& envelope, int64_t timestamp,
                    const std::string& parent = "", const std::string& root = "", uint32_t flags = 0) {
    MessageRecord record = message("a", mailbox_hash, envelope, envelope + "@x");
    record.timestamp = timestamp;
    record.flags = flags;
    if (!parent.empty()) {
      record.in_reply_to = parent + "@x";
      record.parent_message_id = parent + "@x";
      // References run from the root to the direct parent, and a parent that is itself the root is
      // listed once. put("100", "3", 300, "2", "1") gives {"1@x", "2@x"}, while parent "1" with
      // root "1" gives {"1@x"}. A reply must therefore be given a root, or its thread id becomes
      // just "@x".
      record.references = {root + "@x"};
      if (parent != root) record.references.push_back(parent + "@x");
      record.thread_id = root + "@x";
    }
    store(record);
    return record;
  }

  // A failed listing is recorded by EXPECT and becomes an empty vector, so callers that use
  // front(), back() or an index rely on the listing having succeeded.
  std::vector<ThreadRecord> threads(std::optional<std::string> mailbox, uint32_t limit = 50, uint32_t offset = 0) {
    auto listed = store_.list_threads("a", mailbox, limit, offset, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    return listed.value_or(std::vector<ThreadRecord>{});
  }

  // "thread_id latest=<envelope> n=<count> unread=<count>" per thread.
  static std::vector<std::string> summary(const std::vector<ThreadRecord>& threads) {
    std::vector<std::string> out;
    for (const auto& t : threads) {
      out.push_back(fmt::format("{} latest={} n={} unread={}", t.thread_id, t.latest.envelope_hash, t.message_count,
                                t.unread_count));
    }
    return out;
  }

  // "mailbox/envelope@depth" per message.
  static std::vector<std::string> shown(const std::vector<MessageRecord>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      out.push_back(fmt::format("{}/{}@{}", m.mailbox_hash, m.envelope_hash, m.thread_depth));
    return out;
  }

  // Changes rows directly in SQL, for states that put cannot produce. A failing ASSERT here
  // returns only from this helper; the calling test carries on.
  void execute(const std::string& sql) {
    auto connection = open();
    auto done = connection.execute(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
};

TEST_F(ThreadReadsTest, ThreadsNewestActivityFirstAcrossMailboxes) {
  put("100", "1", 100);
  put("300", "2", 300, "1", "1");             // my reply, in Sent
  put("100", "3", 200, "", "", kFlagSeen);    // a thread of its own
  put("100", "4", 150, "2", "1", kFlagSeen);  // answer to my reply
  // Thread 1@x leads because its reply in Sent has time 300, against 200 for 3@x. Messages 1 and 2
  // are unread and 4 is seen, hence unread=2.
  EXPECT_EQ(summary(threads(std::nullopt)),
            (std::vector<std::string>{"1@x latest=2 n=3 unread=2", "3@x latest=3 n=1 unread=0"}));
  // With one mailbox the reply in Sent no longer counts: 1@x keeps messages 1 and 4, its latest
  // time drops to 150, and 3@x at 200 moves ahead.
  EXPECT_EQ(summary(threads("INBOX")),
            (std::vector<std::string>{"3@x latest=3 n=1 unread=0", "1@x latest=4 n=2 unread=1"}));

  const ThreadRecord first = threads(std::nullopt).front();
  EXPECT_EQ(first.account_id, "a");
  EXPECT_EQ(first.latest_timestamp, 300);
  EXPECT_EQ(first.latest.thread_depth, 1u);
  EXPECT_EQ(first.latest.body_text, "");
}

TEST_F(ThreadReadsTest, TiesAndAttachments) {
  put("100", "7", 100);
  put("100", "5", 100);
  MessageRecord with_file = put("100", "8", 100, "5", "5");
  put("100", "9", 100, "5", "5");
  // Message 8 is not the thread's latest, which is 9, so the flag expected below must come from
  // the whole thread rather than from its latest message.
  execute("UPDATE messages SET has_attachments = 1 WHERE envelope_hash = '8'");
  const auto listed = threads("INBOX");
  // Equal latest times: thread ids ascending. Equal message times: the greater envelope hash.
  EXPECT_EQ(summary(listed), (std::vector<std::string>{"5@x latest=9 n=3 unread=3", "7@x latest=7 n=1 unread=1"}));
  EXPECT_TRUE(listed[0].has_attachments);
  EXPECT_FALSE(listed[1].has_attachments);
}

TEST_F(ThreadReadsTest, CopiesInTwoMailboxesCountTwice) {
  put("100", "1", 100);
  put("200", "1", 100);
  EXPECT_EQ(summary(threads(std::nullopt)), (std::vector<std::string>{"1@x latest=1 n=2 unread=2"}));
}

TEST_F(ThreadReadsTest, PagesAreClamped) {
  // Inserts 501 messages, each a thread of its own, one more than the largest page.
  execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
      "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
      "headers_json, body_text, size, updated_at) "
      "SELECT 'a', '100', i, i || '@x', i || '@x', '', '', '', '', '', '', i, 0, 0, '', '', '', '', 0, 0 FROM n");
  // A limit of 0 is raised to 1 and a limit of 1000 is cut to 500. Offset 500 then leaves one
  // thread, and offset 501 none.
  EXPECT_EQ(threads(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(threads(std::nullopt, 1000).size(), 500u);
  EXPECT_EQ(threads(std::nullopt, 1000, 500).size(), 1u);
  EXPECT_EQ(threads(std::nullopt, 1000, 501).size(), 0u);
}

TEST_F(ThreadReadsTest, OnlyTheNewest5000MessagesFormThreads) {
  put("100", "1", 1);               // the thread's root, older than the window
  put("100", "2", 2, "1", "1");     // a reply, older than the window
  put("100", "3", 9000, "1", "1");  // a reply inside it
  put("100", "6", 3);               // a thread that is all older than the window
  // Adds 4999 rows (10 to 5008) with times 110 to 5108. Together with message 3 at 9000 they fill
  // the window of 5000 exactly, leaving out messages 1, 2 and 6 at times 1 to 3.
  execute(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 5008) "
      "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
      "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
      "headers_json, body_text, size, updated_at) "
      "SELECT 'a', '100', i, i || '@x', i || '@x', '', '', '', '', '', '', 100 + i, 0, 0, '', '', '', '', 0, 0 FROM n");
  const auto first = threads("INBOX", 1);
  // The count is 1 although three messages of this thread are stored, because the window is
  // applied before grouping.
  EXPECT_EQ(summary(first), (std::vector<std::string>{"1@x latest=3 n=1 unread=1"}));
  // 4999 bulk threads and the reply's thread, nothing more.
  EXPECT_EQ(threads("INBOX", 500, 4999).size(), 1u);
  EXPECT_EQ(threads("INBOX", 500, 5000).size(), 0u);
}

TEST_F(ThreadReadsTest, QueuedChangesShowInThreads) {
  put("100", "1", 100);
  put("100", "2", 200);
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Archive", "2");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(store_.changes().enqueue_set_flags_operation("a", "100", "1", true, std::nullopt));
  EXPECT_EQ(summary(threads("INBOX")), (std::vector<std::string>{"1@x latest=1 n=1 unread=0"}));
  // The moved message is listed in the target mailbox under the copy_key returned by the enqueue
  // call, not under its old envelope hash.
  EXPECT_EQ(summary(threads("Archive")),
            (std::vector<std::string>{"2@x latest=" + moved->copy_key + " n=1 unread=1"}));
}

TEST_F(ThreadReadsTest, EmptyStoredThreadIdGroupsUnderTheMessageId) {
  put("100", "1", 100);
  put("100", "2", 200);
  execute("UPDATE messages SET thread_id = '' WHERE envelope_hash = '1'");
  // With neither a thread id nor a usable message id, the group's key is built from the envelope
  // hash, giving "missing:2".
  execute("UPDATE messages SET thread_id = '', message_id = '<>' WHERE envelope_hash = '2'");
  EXPECT_EQ(summary(threads("INBOX")),
            (std::vector<std::string>{"missing:2 latest=2 n=1 unread=1", "1@x latest=1 n=1 unread=1"}));
  // The returned record carries the derived id, even though its stored column is empty.
  EXPECT_EQ(threads("INBOX").back().latest.thread_id, "1@x");
  auto thread = store_.get_thread("a", "1@x", std::nullopt);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->empty()) << "get_thread matches the stored column";
}

TEST_F(ThreadReadsTest, GetThreadOldestFirstWithDepths) {
  put("100", "1", 100);
  put("300", "2", 200, "1", "1");
  put("100", "3", 300, "2", "1");
  put("100", "4", 250, "1", "1");
  put("100", "5", 50);  // another thread
  // Order is by time, not by tree: 4 at 250 comes before 3 at 300, though 3 sits deeper, as a
  // reply to 2. In INBOX alone its parent 2 is absent, so 3 falls to depth 0 even though its root
  // is listed.
  EXPECT_EQ(shown(store_.get_thread("a", "1@x", std::nullopt).value()),
            (std::vector<std::string>{"100/1@0", "300/2@1", "100/4@1", "100/3@2"}));
  // Within one mailbox, depths count only what is listed.
  EXPECT_EQ(shown(store_.get_thread("a", "1@x", "INBOX").value()),
            (std::vector<std::string>{"100/1@0", "100/4@1", "100/3@0"}));
  // An unknown thread id is an empty result, whereas an unknown mailbox is an error.
  EXPECT_TRUE(store_.get_thread("a", "nope@x", std::nullopt).value().empty());
  auto unknown = store_.get_thread("a", "1@x", "Nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No mailbox `Nowhere` is cached for account `a`");
}

TEST_F(ThreadReadsTest, GetThreadShowsQueuedChanges) {
  put("100", "1", 100);
  put("100", "2", 200, "1", "1");
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Archive", "2");
  ASSERT_TRUE(moved);
  const std::string waiting = "200/" + moved->copy_key;
  EXPECT_EQ(shown(store_.get_thread("a", "1@x", std::nullopt).value()),
            (std::vector<std::string>{"100/1@0", waiting + "@1"}));
  EXPECT_EQ(shown(store_.get_thread("a", "1@x", "INBOX").value()), (std::vector<std::string>{"100/1@0"}));
  ASSERT_TRUE(store_.changes().enqueue_delete_operation("a", "100", "1"));
  // Once the root is queued for deletion, the moved reply has no listed parent and its depth goes
  // from 1 to 0.
  EXPECT_EQ(shown(store_.get_thread("a", "1@x", std::nullopt).value()), (std::vector<std::string>{waiting + "@0"}));
}

}  // namespace
}  // namespace wrenbox_core::mail_store
