// Thread pages of a store larger than the listing window: whichever way the store reads
// a page (the page's threads alone or the whole window), it must be the page that the
// rule gives over the newest 5000 messages of list_messages — threads that reach past
// the window's end, equal times at every step (the window's end among them), copies of
// one message in two mailboxes, offsets deep into the window, pages whose threads hold a
// message at the very time of the window's oldest one, and queued flag changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/threading.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr int kMessages = 6000;

// Message i: time i / 3 (three messages a second); Archive (200) when i is a multiple of
// 4, else INBOX (100); thread "t<i % 400>" with parent m<i - 400>, so threads run from the
// oldest message to the newest; seen when i is a multiple of 3; an attachment every 11th.
// Every 50th has a copy in Archive with the same envelope hash.
class ThreadWindowTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("a", "100", "INBOX"), mailbox("a", "200", "Archive")}));
    const std::string columns =
        "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, parent_message_id, thread_id, "
        "subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, "
        "raw_path, headers_json, body_text, size, updated_at) ";
    const std::string rows = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", kMessages);
    const std::string values =
        "'e' || i, 'm' || i || '@x', CASE WHEN i > 400 THEN 'm' || (i - 400) || '@x' ELSE '' END, "
        "'t' || (i % 400) || '@x', 'Subject ' || i, '', '', '', '', '', i / 3, CASE WHEN i % 3 = 0 THEN 4 ELSE 0 END, "
        "i % 11 = 0, '', '', '', '', 0, 0";
    execute(columns + rows + "SELECT 'a', CASE WHEN i % 4 = 0 THEN '200' ELSE '100' END, " + values + " FROM n");
    execute(columns + rows + "SELECT 'a', '200', " + values + " FROM n WHERE i % 50 = 0 AND i % 4 != 0");
  }

  void execute(const std::string& sql) {
    auto connection = open();
    auto done = connection.execute(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The rule over list_messages' window: group by thread id in list order, the latest
  // record by time then envelope hash (later in the list on a full tie), depths within the
  // group, threads newest activity first (ties by thread id), then the page.
  std::vector<std::string> expected(const std::optional<std::string>& mailbox, uint32_t limit, uint32_t offset) {
    auto window = store_.list_messages("a", mailbox, 5000, 0, std::nullopt);
    EXPECT_TRUE(window) << window.error().chain_text();
    std::map<std::string, std::vector<MessageRecord>> groups;
    for (auto& record : *window) groups[record.thread_id].push_back(record);
    std::vector<std::pair<MessageRecord, std::string>> summaries;  // latest record, summary line
    for (auto& [thread_id, members] : groups) {
      apply_thread_depths(members);
      size_t latest = 0;
      uint32_t unread = 0;
      bool attachments = false;
      for (size_t i = 0; i < members.size(); ++i) {
        const auto& a = members[i];
        const auto& b = members[latest];
        if (a.timestamp > b.timestamp || (a.timestamp == b.timestamp && a.envelope_hash >= b.envelope_hash))
          latest = i;
        if ((a.flags & kFlagSeen) == 0) ++unread;
        attachments = attachments || a.has_attachments;
      }
      summaries.emplace_back(members[latest], line(thread_id, members[latest], members.size(), unread, attachments));
    }
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
      if (a.first.timestamp != b.first.timestamp) return a.first.timestamp > b.first.timestamp;
      return a.first.thread_id < b.first.thread_id;
    });
    std::vector<std::string> out;
    const size_t page = std::clamp<uint32_t>(limit, 1, 500);
    for (size_t i = offset; i < summaries.size() && out.size() < page; ++i) out.push_back(summaries[i].second);
    return out;
  }

  std::vector<std::string> listed(const std::optional<std::string>& mailbox, uint32_t limit, uint32_t offset) {
    auto threads = store_.list_threads("a", mailbox, limit, offset, std::nullopt);
    EXPECT_TRUE(threads) << threads.error().chain_text();
    std::vector<std::string> out;
    for (const auto& t : threads.value_or(std::vector<ThreadRecord>{})) {
      EXPECT_EQ(t.latest_timestamp, t.latest.timestamp);
      EXPECT_EQ(t.latest.thread_id, t.thread_id);
      out.push_back(line(t.thread_id, t.latest, t.message_count, t.unread_count, t.has_attachments));
    }
    return out;
  }

  static std::string line(const std::string& thread_id, const MessageRecord& latest, size_t count, uint32_t unread,
                          bool attachments) {
    return fmt::format("{} latest={}/{} at {} depth {} subject '{}' n={} unread={} attachments={}", thread_id,
                       latest.mailbox_hash, latest.envelope_hash, latest.timestamp, latest.thread_depth,
                       latest.subject, count, unread, attachments);
  }
};

TEST_F(ThreadWindowTest, PagesAreTheRuleOverTheWindow) {
  struct Page {
    std::optional<std::string> mailbox;
    uint32_t limit;
    uint32_t offset;
  };
  const std::vector<Page> pages = {
      {std::nullopt, 50, 0}, {"INBOX", 50, 0},     {"Archive", 50, 0},   {std::nullopt, 1, 0},
      {"INBOX", 0, 0},       {std::nullopt, 20, 37}, {"INBOX", 500, 150}, {std::nullopt, 500, 390},
      {"Archive", 7, 395},   {"INBOX", 500, 399},  {std::nullopt, 500, 400}, {std::nullopt, 400, 0},
      {"INBOX", 300, 100},
  };
  for (bool flag_change : {false, true}) {
    if (flag_change) {
      // The newest INBOX message read and its Archive copy's twin flagged unread.
      ASSERT_TRUE(store_.changes().enqueue_set_flags_operation("a", "100", "e5999", true, std::nullopt));
      ASSERT_TRUE(store_.changes().enqueue_set_flags_operation("a", "200", "e5950", false, std::nullopt));
    }
    for (const auto& page : pages) {
      EXPECT_EQ(listed(page.mailbox, page.limit, page.offset), expected(page.mailbox, page.limit, page.offset))
          << page.mailbox.value_or("(account)") << " limit " << page.limit << " offset " << page.offset
          << (flag_change ? " with a queued flag change" : "");
    }
  }
}

// A queued move changes which mailbox holds a message, so the page comes from the whole
// window with the move laid over it.
TEST_F(ThreadWindowTest, QueuedMoveShowsInThePage) {
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Archive", "e5999");
  ASSERT_TRUE(moved);
  for (const std::optional<std::string>& mailbox : {std::optional<std::string>(), std::optional<std::string>("INBOX"),
                                                    std::optional<std::string>("Archive")}) {
    EXPECT_EQ(listed(mailbox, 30, 0), expected(mailbox, 30, 0)) << mailbox.value_or("(account)");
  }
  // Second newest in Archive once moved, after e6000 of the thread before it.
  auto archive = store_.list_threads("a", "Archive", 2, 0, std::nullopt);
  ASSERT_TRUE(archive && archive->size() == 2u);
  EXPECT_EQ(archive->back().latest.envelope_hash, moved->copy_key);  // the waiting copy's own key
  EXPECT_EQ(archive->back().latest.mailbox_hash, "200");
}

// Thousands of copies waiting, more than a window of them arriving in the account's
// listing (each copied message is read at its source and at its copy): the pages are still
// the rule over the window, whichever way they are read.
TEST_F(ThreadWindowTest, ThousandsOfQueuedCopiesShowInThePage) {
  // Written as the queue writes them, in one statement: queueing them one by one would
  // take the test minutes.
  execute(
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
      "destination_mailbox_hash, envelope_hash, max_attempts, created_at, updated_at, next_attempt_at) "
      "SELECT 'c' || envelope_hash, 'a', 'copy_message', 'queued', '100', 'Archive', '200', envelope_hash, 3, 0, 0, 0 "
      "FROM messages WHERE account_id = 'a' AND mailbox_hash = '100' ORDER BY timestamp DESC");
  struct Page {
    std::optional<std::string> mailbox;
    uint32_t limit;
    uint32_t offset;
  };
  const std::vector<Page> pages = {{std::nullopt, 50, 0}, {"Archive", 50, 0},       {"INBOX", 50, 0},
                                   {std::nullopt, 500, 390}, {"Archive", 500, 250}, {std::nullopt, 400, 0}};
  for (const auto& page : pages) {
    EXPECT_EQ(listed(page.mailbox, page.limit, page.offset), expected(page.mailbox, page.limit, page.offset))
        << page.mailbox.value_or("(account)") << " limit " << page.limit << " offset " << page.offset;
  }
}

// A sync holds the write lock while it stores a batch. Reads take none: during an open
// write transaction they answer from the last commit instead of waiting for the lock
// (which would end in "database is locked" after the busy time-out).
TEST_F(ThreadWindowTest, ReadsAnswerWhileAWriteBatchIsOpen) {
  sqlite::Connection writer = open();
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.execute(
      "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
      "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
      "headers_json, body_text, size, updated_at) VALUES ('a', '100', 'e9999', 'm9999@x', 'm9999@x', 'Subject 9999', "
      "'', '', '', '', '', 9999, 0, 0, '', '', '', '', 0, 0)"));
  for (const std::optional<std::string>& mailbox : {std::optional<std::string>(), std::optional<std::string>("INBOX")}) {
    EXPECT_EQ(listed(mailbox, 50, 0), expected(mailbox, 50, 0)) << mailbox.value_or("(account)");
    auto threads = store_.list_threads("a", mailbox, 1, 0, std::nullopt);
    ASSERT_TRUE(threads) << threads.error().chain_text();
    EXPECT_NE(threads->front().latest.envelope_hash, "e9999") << "the open batch is not seen";
  }
  auto search = store_.list_messages("a", std::nullopt, 10, 0, std::string("Subject"));
  EXPECT_TRUE(search) << search.error().chain_text();
  auto mailboxes = store_.list_mailboxes("a");
  EXPECT_TRUE(mailboxes) << mailboxes.error().chain_text();
  ASSERT_TRUE(writer.execute("COMMIT"));
  auto after = store_.list_threads("a", std::nullopt, 1, 0, std::nullopt);
  ASSERT_TRUE(after) << after.error().chain_text();
  EXPECT_EQ(after->front().latest.envelope_hash, "e9999");
}

}  // namespace
}  // namespace wrenbox_core::mail_store
