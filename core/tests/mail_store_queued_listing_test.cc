// A mailbox's lists while copies, moves and deletes wait: the page is the page the cache
// would give with those changes done (messages leaving taken out, messages arriving put
// in by date), however much newer mail the account's other mailboxes hold. The expected
// pages come from a plain model of the mailboxes with the changes done to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr int kInboxMessages = 300;
constexpr int kArchiveMessages = 6000;  // all newer than INBOX's, more than a listing window

// One cached message as the model holds it.
struct Modelled {
  std::string mailbox;
  std::string envelope;  // the message's (its rows' subject and text name it)
  int64_t time = 0;
  std::string thread;
  std::string key = envelope;  // the copy's in the lists: a waiting copy has one of its own
};

struct Change {
  PendingOperationKind kind;
  std::string mailbox;  // source mailbox hash
  std::string envelope;  // the message; of its copies in the mailbox, the change is made on the last to get there
  std::string destination;  // path, for a copy or move
};

struct Page {
  std::optional<std::string> mailbox;  // path
  uint32_t limit;
  uint32_t offset;
  std::optional<std::string> query;
};

const std::map<std::string, std::string> kHashOf = {{"INBOX", "100"}, {"Archive", "200"}, {"Sent", "300"}};

// INBOX (100): envelopes 1..300 at 1000 + i, threads of two ("t1" holds 1 and 2). Archive
// (200): envelopes 10001..16000 at their own number, each its own thread. Sent (300):
// empty. Subjects are "bulk <envelope>", so the query "bulk" finds every message and a
// number finds one.
class QueuedListingTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_TRUE(store_.cache().upsert_mailboxes(
        {mailbox("a", "100", "INBOX"), mailbox("a", "200", "Archive"), mailbox("a", "300", "Sent")}));
    fill();
  }

  void fill() {
    insert("100", 1, kInboxMessages, "1000 + i", "'t' || ((i + 1) / 2)");
    insert("200", 10001, 10000 + kArchiveMessages, "i", "'a' || i");
    for (int i = 1; i <= kInboxMessages; ++i) {
      model_.push_back({"100", std::to_string(i), 1000 + i, "t" + std::to_string((i + 1) / 2)});
    }
    for (int i = 10001; i <= 10000 + kArchiveMessages; ++i) {
      model_.push_back({"200", std::to_string(i), i, "a" + std::to_string(i)});
    }
  }

  void insert(const std::string& mailbox_hash, int first, int last, const std::string& time,
              const std::string& thread) {
    auto connection = open();
    const std::string range =
        fmt::format("WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", first, last);
    auto inserted = connection.execute(
        range +
        "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
        "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
        "headers_json, body_text, size, updated_at) SELECT 'a', '" +
        mailbox_hash + "', i, 'b' || i || '@x', " + thread + ", 'bulk ' || i, 'x@y', 'z@y', '', '', '', " + time +
        ", 0, 0, '', '/nowhere', '{}', 'body', 10, 0 FROM n;" + range +
        "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
        "body_text) SELECT m.rowid, m.account_id, m.mailbox_hash, m.envelope_hash, m.subject, m.from_addr, m.to_addr, "
        "m.body_text FROM n JOIN messages AS m ON m.account_id = 'a' AND m.mailbox_hash = '" +
        mailbox_hash + "' AND m.envelope_hash = i");
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  // The copy of the model the change is made on: of the message's copies in its mailbox,
  // the last to get there.
  std::vector<Modelled>::reverse_iterator named_copy(const Change& change) {
    return std::find_if(model_.rbegin(), model_.rend(), [&](const Modelled& m) {
      return m.mailbox == change.mailbox && m.envelope == change.envelope;
    });
  }

  // Queues the change on the row the lists show for that copy.
  void queue(const Change& change) {
    auto source = named_copy(change);
    ASSERT_NE(source, model_.rend());
    const std::string key = source->key;
    Result<PendingOperation> queued = fail("not queued");
    switch (change.kind) {
      case PendingOperationKind::copy_message:
        queued = store_.changes().enqueue_copy_operation("a", change.mailbox, change.destination, key);
        break;
      case PendingOperationKind::move_message:
        queued = store_.changes().enqueue_move_operation("a", change.mailbox, change.destination, key);
        break;
      case PendingOperationKind::delete_message:
        queued = store_.changes().enqueue_delete_operation("a", change.mailbox, key);
        break;
      case PendingOperationKind::set_flags:
        queued = store_.changes().enqueue_set_flags_operation("a", change.mailbox, key, true, true);
        break;
    }
    ASSERT_TRUE(queued) << queued.error().chain_text();
    EXPECT_EQ(queued->envelope_hash, key);
    last_copy_key_ = queued->copy_key;
  }

  // The model with the change queued last done, as the server will do it.
  void apply(const Change& change) {
    auto source = named_copy(change);
    ASSERT_NE(source, model_.rend());
    if (change.kind == PendingOperationKind::delete_message) {
      model_.erase(std::next(source).base());
      return;
    }
    if (change.kind == PendingOperationKind::set_flags) return;
    // A copy or move adds a message to its destination, beside any the destination holds
    // already.
    Modelled arrived = *source;
    arrived.mailbox = kHashOf.at(change.destination);
    EXPECT_FALSE(last_copy_key_.empty()) << "a copy or move gives the copy it makes a key of its own";
    arrived.key = last_copy_key_;
    if (change.kind == PendingOperationKind::move_message) model_.erase(std::next(source).base());
    model_.push_back(arrived);
  }

  // The model's listing, newest first (equal times by mailbox, then envelope), all of it.
  std::vector<Modelled> modelled_listing(const Page& page) const {
    std::vector<Modelled> listing;
    for (const auto& m : model_) {
      if (page.mailbox && m.mailbox != kHashOf.at(*page.mailbox)) continue;
      if (page.query && *page.query != "bulk" && *page.query != m.envelope) continue;
      listing.push_back(m);
    }
    std::sort(listing.begin(), listing.end(), [](const Modelled& a, const Modelled& b) {
      if (a.time != b.time) return a.time > b.time;
      if (a.mailbox != b.mailbox) return a.mailbox < b.mailbox;
      return a.key < b.key;
    });
    return listing;
  }

  std::vector<std::string> expected_messages(const Page& page) const {
    std::vector<Modelled> listing = modelled_listing(page);
    std::vector<std::string> out;
    const size_t limit = std::clamp<uint32_t>(page.limit, 1, kMessagePageMax);
    for (size_t i = page.offset; i < listing.size() && out.size() < limit; ++i) {
      out.push_back(listing[i].mailbox + "/" + listing[i].key);
    }
    return out;
  }

  // Threads over the listing's newest 5000 messages: newest activity first, ties by id.
  std::vector<std::string> expected_threads(const Page& page) const {
    std::vector<Modelled> listing = modelled_listing(page);
    listing.resize(std::min<size_t>(listing.size(), kMessagePageMax));
    std::map<std::string, std::pair<Modelled, size_t>> threads;  // latest, count
    for (const auto& m : listing) {
      auto [slot, added] = threads.try_emplace(m.thread, m, 0);
      auto& [latest, count] = slot->second;
      // The later time, then the greater envelope; a full tie goes to the later in the list.
      if (m.time > latest.time || (m.time == latest.time && m.key >= latest.key)) latest = m;
      ++count;
    }
    std::vector<std::pair<Modelled, size_t>> sorted;
    for (auto& [id, thread] : threads) sorted.push_back(thread);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      if (a.first.time != b.first.time) return a.first.time > b.first.time;
      return a.first.thread < b.first.thread;
    });
    std::vector<std::string> out;
    const size_t limit = std::clamp<uint32_t>(page.limit, 1, kThreadPageMax);
    for (size_t i = page.offset; i < sorted.size() && out.size() < limit; ++i) {
      out.push_back(thread_line(sorted[i].first.thread, sorted[i].first.mailbox, sorted[i].first.key,
                                sorted[i].second));
    }
    return out;
  }

  std::vector<std::string> listed_messages(const Page& page) {
    auto messages = store_.list_messages("a", page.mailbox, page.limit, page.offset, page.query);
    EXPECT_TRUE(messages) << messages.error().chain_text();
    std::map<std::string, std::string> envelope_of;  // key -> message
    for (const auto& m : model_) envelope_of.emplace(m.key, m.envelope);
    std::vector<std::string> out;
    for (const auto& m : messages.value_or(std::vector<MessageRecord>{})) {
      out.push_back(m.mailbox_hash + "/" + m.envelope_hash);
      EXPECT_EQ(m.subject, "bulk " + envelope_of[m.envelope_hash]) << "the page's records are read whole";
    }
    return out;
  }

  std::vector<std::string> listed_threads(const Page& page) {
    auto threads = store_.list_threads("a", page.mailbox, page.limit, page.offset, page.query);
    EXPECT_TRUE(threads) << threads.error().chain_text();
    std::vector<std::string> out;
    for (const auto& t : threads.value_or(std::vector<ThreadRecord>{})) {
      out.push_back(thread_line(t.thread_id, t.latest.mailbox_hash, t.latest.envelope_hash, t.message_count));
    }
    return out;
  }

  static std::string thread_line(const std::string& thread, const std::string& mailbox, const std::string& envelope,
                                 size_t count) {
    return fmt::format("{} latest={}/{} n={}", thread, mailbox, envelope, count);
  }

  std::vector<Modelled> model_;
  std::string last_copy_key_;  // of the copy or move queued last
};

TEST_F(QueuedListingTest, PagesAreThePagesWithTheChangesDone) {
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<Page> pages;
  };
  constexpr auto kMove = PendingOperationKind::move_message;
  constexpr auto kCopy = PendingOperationKind::copy_message;
  constexpr auto kDelete = PendingOperationKind::delete_message;
  constexpr auto kFlags = PendingOperationKind::set_flags;
  const std::vector<Case> cases = {
      {"one archive leaves INBOX and lands in Archive by date",
       {{kMove, "100", "300", "Archive"}},
       {{"INBOX", 50, 0, {}},
        {"INBOX", 50, 100, {}},
        {"Archive", 50, 0, {}},
        {"Archive", 50, 5990, {}},
        {"Archive", 5000, 1001, {}},
        {std::nullopt, 50, 5995, {}}}},
      {"messages leaving before the page shift it",
       {{kMove, "100", "300", "Archive"}, {kMove, "100", "299", "Sent"}, {kDelete, "100", "260", ""},
        {kFlags, "100", "250", ""}},
       {{"INBOX", 20, 0, {}},
        {"INBOX", 20, 40, {}},
        {"INBOX", 5, 48, {}},
        {"INBOX", 50, 296, {}},
        {"Sent", 50, 0, {}},
        {std::nullopt, 10, 6000, {}}}},
      {"copies arrive in date order",
       {{kCopy, "200", "10003", "INBOX"}, {kCopy, "100", "150", "Sent"}, {kCopy, "100", "151", "Sent"},
        {kCopy, "100", "149", "Archive"}},
       {{"INBOX", 3, 0, {}}, {"INBOX", 50, 298, {}}, {"Sent", 1, 1, {}}, {"Archive", 10, 5995, {}}}},
      {"a chain of changes counts as its end",
       {{kMove, "100", "298", "Sent"}, {kMove, "300", "298", "Archive"}, {kCopy, "100", "297", "Sent"},
        {kDelete, "100", "297", ""}, {kMove, "100", "296", "Sent"}, {kMove, "300", "296", "INBOX"}},
       {{"INBOX", 10, 0, {}}, {"Sent", 10, 0, {}}, {"Archive", 5, 5998, {}}}},
      {"a copy and a move of one message into one folder are two there",
       {{kCopy, "100", "300", "Archive"}, {kMove, "100", "300", "Archive"}},
       {{"INBOX", 5, 0, {}}, {"Archive", 5, 5997, {}}, {std::nullopt, 10, 5995, {}}, {"Archive", 5, 0, "300"}}},
      {"a copy moved back is a second message in its folder",
       {{kCopy, "100", "299", "Archive"}, {kMove, "200", "299", "INBOX"}, {kFlags, "100", "299", ""}},
       {{"INBOX", 5, 0, {}}, {"Archive", 5, 5997, {}}, {std::nullopt, 10, 5995, {}}, {"INBOX", 5, 0, "299"}}},
      {"a change after both acts on one of the two copies",
       {{kCopy, "100", "298", "Sent"}, {kCopy, "100", "298", "Sent"}, {kDelete, "300", "298", ""},
        {kMove, "300", "298", "Archive"}},
       {{"Sent", 5, 0, {}}, {"Archive", 5, 5997, {}}, {std::nullopt, 10, 5995, {}}}},
      {"a search sees the changes too",
       {{kMove, "100", "300", "Archive"}, {kMove, "200", "16000", "INBOX"}, {kCopy, "100", "17", "Sent"}},
       {{"INBOX", 10, 0, "bulk"},
        {"INBOX", 10, 295, "bulk"},
        {"Archive", 3, 5999, "bulk"},
        {"INBOX", 10, 0, "16000"},
        {"Archive", 10, 0, "300"},
        {std::nullopt, 10, 0, "17"}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    for (const auto& change : test_case.changes) {
      queue(change);
      apply(change);
    }
    for (const auto& page : test_case.pages) {
      SCOPED_TRACE(fmt::format("{} limit {} offset {} query {}", page.mailbox.value_or("(account)"), page.limit,
                               page.offset, page.query.value_or("(none)")));
      EXPECT_EQ(listed_messages(page), expected_messages(page));
      EXPECT_EQ(listed_threads(page), expected_threads(page));
    }
    auto connection = open();
    ASSERT_TRUE(connection.execute("DELETE FROM pending_operations; DELETE FROM message_fts; DELETE FROM messages"));
    model_.clear();
    fill();
  }
}

// The store keeps the queued changes between reads: every write of the queue, by the
// store or by any other connection to the file (another process), is seen by the next
// read. An archive is queued, then given up, queued again and cleared through a
// connection of the test's own; each page follows.
TEST_F(QueuedListingTest, PagesFollowEveryWriteOfTheQueueOnAnyConnection) {
  const Change archive{PendingOperationKind::move_message, "100", "300", "Archive"};
  const std::vector<Page> pages = {{"INBOX", 5, 0, {}}, {"Archive", 5, 5998, {}}};
  const std::vector<Modelled> unchanged = model_;
  queue(archive);
  apply(archive);
  const std::vector<Modelled> archived = model_;
  struct Step {
    std::string name;
    std::string sql;  // run on the test's own connection; empty: none
    const std::vector<Modelled>& model;
  };
  const std::vector<Step> steps = {
      {"queued by the store", "", archived},
      {"failed elsewhere", "UPDATE pending_operations SET status = 'failed'", unchanged},
      {"queued again elsewhere", "UPDATE pending_operations SET status = 'queued'", archived},
      {"removed elsewhere", "DELETE FROM pending_operations", unchanged},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.sql.empty()) {
      auto connection = open();
      ASSERT_TRUE(connection.execute(step.sql));
    }
    model_ = step.model;
    for (const auto& page : pages) {
      SCOPED_TRACE(fmt::format("{} offset {}", *page.mailbox, page.offset));
      EXPECT_EQ(listed_messages(page), expected_messages(page));
      EXPECT_EQ(listed_threads(page), expected_threads(page));
    }
  }
}

// What the lists make of the queued changes is kept between reads too, and it is read from
// the cached rows of the messages they name: every write of such a row, by the store or by
// any other connection (a sync in another process), is seen by the next read, and so is
// every write of the queue that changes what the lists show; one that only counts a try
// (attempts, the next attempt, an error) changes nothing there. An archive waits; its
// message is starred, moved on the server's word, and expunged.
TEST_F(QueuedListingTest, PagesFollowEveryWriteOfAWaitingMessageOnAnyConnection) {
  const Change archive{PendingOperationKind::move_message, "100", "300", "Archive"};
  const Page archive_end{"Archive", 5, 5998, {}};
  queue(archive);
  apply(archive);
  auto archived_flags = [&]() -> std::optional<uint32_t> {
    auto messages = store_.list_messages("a", archive_end.mailbox, archive_end.limit, archive_end.offset, {});
    EXPECT_TRUE(messages) << messages.error().chain_text();
    for (const auto& m : messages.value_or(std::vector<MessageRecord>{})) {
      if (m.envelope_hash == last_copy_key_) return m.flags;  // the archived message, under the key of its copy there
    }
    return std::nullopt;
  };
  EXPECT_EQ(archived_flags(), 0u);
  struct Step {
    std::string name;
    std::string sql;  // run on the test's own connection
    std::optional<uint32_t> flags;  // of the archived message in Archive's page
  };
  const std::vector<Step> steps = {
      {"a try counted elsewhere",
       "UPDATE pending_operations SET attempts = 1, next_attempt_at = 99, last_error = 'away', "
       "unreachable_waits = 1",
       0},
      {"running elsewhere", "UPDATE pending_operations SET status = 'running'", 0},
      {"starred elsewhere", "UPDATE messages SET flags = 36 WHERE mailbox_hash = '100' AND envelope_hash = '300'", 36},
      {"expunged elsewhere",
       "DELETE FROM message_fts WHERE rowid = (SELECT rowid FROM messages WHERE mailbox_hash = '100' "
       "AND envelope_hash = '300'); DELETE FROM messages WHERE mailbox_hash = '100' AND envelope_hash = '300'",
       std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    {
      auto connection = open();
      ASSERT_TRUE(connection.execute(step.sql));
    }
    if (!step.flags) std::erase_if(model_, [](const Modelled& m) { return m.envelope == "300"; });
    EXPECT_EQ(archived_flags(), step.flags);
    for (const auto& page : {archive_end, Page{std::nullopt, 10, 5995, {}}, Page{"INBOX", 5, 0, {}}}) {
      SCOPED_TRACE(fmt::format("{} offset {}", page.mailbox.value_or("(account)"), page.offset));
      EXPECT_EQ(listed_messages(page), expected_messages(page));
      EXPECT_EQ(listed_threads(page), expected_threads(page));
    }
  }
}

}  // namespace
}  // namespace wrenbox_core::mail_store
