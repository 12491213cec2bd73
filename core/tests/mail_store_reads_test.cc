/*
 * Checks what the store's read calls return (mailboxes, message pages, searches, single messages),
 * from cached rows alone and with queued moves, copies, deletes and flag changes laid over them. A
 * test fills the cache with put, which stores through the store, or bulk, which writes the tables
 * directly. It then reads with list and compares keys, which hold mailbox, envelope and page order
 * in one value. A queued change leaves the cached row as it is and alters only what the reads
 * show, so marking the operations failed brings the earlier page back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/message_record.h"

namespace wrenbox_core::mail_store {
namespace {

using Messages = std::vector<MessageRecord>;

// Account "a" with INBOX (100), Archive (200) and Sent (300).
class MailStoreReadsTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // INBOX's 3 and 1 are its total and unseen counts. MailboxesInPathOrder reads them back with
    // no message cached, and the 3 is the base that inbox_total counts down from later.
    ASSERT_TRUE(store_.cache().upsert_mailboxes(
        {mailbox("a", "100", "INBOX", 3, 1), mailbox("a", "200", "Archive"), mailbox("a", "300", "Sent")}));
  }

  // The timestamp decides a message's place in the lists. The message id is built from the
  // envelope (envelope "1" gives m1@x) and appears in both the record and the raw text, so the two
  // agree.
  void put(const std::string& mailbox_hash, const std::string& envelope, int64_t timestamp, uint32_t flags = 0,
           const std::string& subject = "") {
    MessageRecord record = message("a", mailbox_hash, envelope, "m" + envelope + "@x");
    record.timestamp = timestamp;
    record.flags = flags;
    // An empty subject keeps the one message() made, such as "Subject of m1@x", which some tests
    // compare against.
    if (!subject.empty()) record.subject = subject;
    store(record, raw_message("<m" + envelope + "@x>", record.subject));
  }

  // Cached rows written straight into the tables, many at once: envelopes first..first+count-1,
  // timestamps 1000 + envelope, full-text rows alongside.
  void bulk(const std::string& mailbox_hash, int first, int count) {
    auto connection = open();
    // Both ends are included: first 1 and count 3 give 1, 2 and 3. A count below 1 would still
    // insert the first row, since the recursion starts from it. The text is put before both
    // statements because a WITH clause serves only the statement it opens.
    const std::string range = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", first, first + count - 1);
    // The order matters: the full-text rows take their rowid from the message rows, joined by
    // account, mailbox and envelope, so the messages must be inserted first. Without the second
    // statement the rows would be listed but no search would find them.
    auto inserted = connection.execute(
        range +
        "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
        "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
        "headers_json, body_text, size, updated_at) SELECT 'a', '" +
        mailbox_hash +
        "', i, 'b' || i || '@x', 'b' || i || '@x', 'bulk ' || i, 'x@y', 'z@y', '', '', '', 1000 + i, 0, 0, '', "
        "'/nowhere', '{}', 'bulk body', 10, 0 FROM n;" +
        range +
        "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
        "body_text) SELECT m.rowid, m.account_id, m.mailbox_hash, m.envelope_hash, m.subject, m.from_addr, m.to_addr, "
        "m.body_text FROM n JOIN messages AS m ON m.account_id = 'a' AND m.mailbox_hash = '" +
        mailbox_hash + "' AND m.envelope_hash = i");
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  Messages list(std::optional<std::string> mailbox, uint32_t limit = 50, uint32_t offset = 0,
                std::optional<std::string> query = std::nullopt) {
    auto messages = store_.list_messages("a", mailbox, limit, offset, query);
    // A failed read is reported here and then gives an empty list, so the test goes on. Tests that
    // expect an error call the store directly instead.
    EXPECT_TRUE(messages) << messages.error().chain_text();
    return messages.value_or(Messages{});
  }

  // Keeps the page's order, so comparing the result checks the sorting as well as the content. For
  // a waiting copy or move the second part is the copy's own key, not the source's envelope.
  static std::vector<std::string> keys(const Messages& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.mailbox_hash + "/" + m.envelope_hash);
    return out;
  }

  // Ends the effect of queued changes without the store's help, through a second connection. It
  // touches only the queue, so the messages' cached rows are still there to be listed again.
  void fail_all_operations() {
    auto connection = open();
    ASSERT_TRUE(connection.execute("UPDATE pending_operations SET status = 'failed'"));
  }
};

TEST_F(MailStoreReadsTest, MailboxesInPathOrder) {
  auto mailboxes = store_.list_mailboxes("a");
  ASSERT_TRUE(mailboxes);
  std::vector<std::string> paths;
  for (const auto& m : *mailboxes) paths.push_back(m.path);
  // The mailboxes were stored with INBOX first, so this order comes from the paths. It also puts
  // INBOX at index 1 for the two checks below.
  EXPECT_EQ(paths, (std::vector<std::string>{"Archive", "INBOX", "Sent"}));
  EXPECT_EQ((*mailboxes)[1].total, 3u);
  EXPECT_EQ((*mailboxes)[1].unseen, 1u);
}

TEST_F(MailStoreReadsTest, ListingsNewestFirstWithoutHeadersOrBody) {
  put("100", "1", 10);
  put("100", "2", 30);
  put("200", "3", 20);
  EXPECT_EQ(keys(list(std::nullopt)), (std::vector<std::string>{"100/2", "200/3", "100/1"}));
  EXPECT_EQ(keys(list("   ")), (std::vector<std::string>{"100/2", "200/3", "100/1"}));  // blank: no filter
  // A selector may be a path in another case, or a mailbox hash as on the next line. There, limit
  // 1 and offset 1 skip 100/2 and leave 100/1.
  EXPECT_EQ(keys(list("inbox")), (std::vector<std::string>{"100/2", "100/1"}));
  EXPECT_EQ(keys(list("100", 1, 1)), (std::vector<std::string>{"100/1"}));
  const Messages all = list(std::nullopt);
  // The cached rows do have a body: get_message returns it in
  // GetMessageReturnsEverythingWithTheHtmlBody. Lists leave it out along with the headers.
  for (const auto& m : all) {
    EXPECT_EQ(m.headers_json, "");
    EXPECT_EQ(m.body_text, "");
    EXPECT_EQ(m.subject, "Subject of m" + m.envelope_hash + "@x");
  }
}

TEST_F(MailStoreReadsTest, UnknownMailboxSelectorFails) {
  auto messages = store_.list_messages("a", "Nowhere", 50, 0, std::nullopt);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error().message(), "No mailbox `Nowhere` is cached for account `a`");
  // Spaces around a name are not trimmed, although a selector of nothing but spaces means no
  // filter.
  auto threads = store_.list_threads("a", " INBOX ", 50, 0, std::nullopt);
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().message(), "No mailbox ` INBOX ` is cached for account `a`");
}

TEST_F(MailStoreReadsTest, PageSizeIsClamped) {
  // One row more than the largest page, so the clamp to 5000 shows. A limit of 0 becomes 1. The
  // offset is applied in full: 5001 rows less 4990 leave 11.
  bulk("100", 1, 5001);
  EXPECT_EQ(list(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(list(std::nullopt, 100000).size(), 5000u);
  EXPECT_EQ(list("INBOX", 100000, 4990).size(), 11u);
}

TEST_F(MailStoreReadsTest, FullTextQueries) {
  put("100", "1", 10, 0, "Quarterly report");
  put("100", "2", 20, 0, "Lunch plans");
  put("200", "3", 30, 0, "Report draft");
  EXPECT_EQ(keys(list(std::nullopt, 50, 0, "report")), (std::vector<std::string>{"200/3", "100/1"}));
  EXPECT_EQ(keys(list("INBOX", 50, 0, "report")), (std::vector<std::string>{"100/1"}));
  // A column prefix is honoured, so the word is sought in the subject alone.
  EXPECT_EQ(keys(list(std::nullopt, 50, 0, "subject:lunch")), (std::vector<std::string>{"100/2"}));
  EXPECT_EQ(list(std::nullopt, 50, 0, "  ").size(), 3u);  // a blank query is no query
}

// Everyday text that is no FTS5 query is searched for as words; text that is one keeps
// its meaning.
TEST_F(MailStoreReadsTest, SearchTextThatIsNoQueryFindsItsWords) {
  // Sender and body go only into the record, not the raw text, so hits on them show that the index
  // is filled from the record. Times rise with the envelope, so hits come in the order 4, 3, 2, 1.
  auto put_text = [&](const std::string& envelope, int64_t timestamp, const std::string& subject,
                      const std::string& from, const std::string& body) {
    MessageRecord record = message("a", "100", envelope, "m" + envelope + "@x");
    record.timestamp = timestamp;
    record.subject = subject;
    record.from_addr = from;
    record.body_text = body;
    store(record, raw_message("<m" + envelope + "@x>", subject));
  };
  put_text("1", 10, "Re: meeting on Monday", "alice@example.com", "Agenda attached.");
  put_text("2", 20, "Plan-B for the launch", "bob@example.org", "We don't ship on Friday.");
  put_text("3", 30, "Cats and dogs", "carol@example.net", "Near the park, \"quoted words\" and (notes).");
  put_text("4", 40, "Meeting notes", "alice@example.org", "Cats or dogs? Plan first, then b.");

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // not FTS5: the words in sequence inside each token, the tokens ANDed
      {"alice@example.com", {"100/1"}},
      {"re: meeting", {"100/1"}},
      {"plan-b", {"100/2"}},
      {"don't", {"100/2"}},
      {"\"quoted words", {"100/3"}},
      {"quoted words\"", {"100/3"}},
      {"(notes", {"100/4", "100/3"}},
      {"notes)", {"100/4", "100/3"}},
      {"AND", {"100/3"}},
      {"cats AND", {"100/3"}},
      {"OR dogs", {"100/4"}},
      {"NEAR", {"100/3"}},
      {"NEAR(the park", {"100/3"}},
      {"\"", {}},
      {"nobody@nowhere.example", {}},
      // FTS5 queries keep their meaning
      {"cats AND dogs", {"100/4", "100/3"}},
      {"plan NOT launch", {"100/4"}},
      {"meeting OR launch", {"100/4", "100/2", "100/1"}},
      {"\"cats and dogs\"", {"100/3"}},
      {"NEAR(cats dogs, 1)", {"100/4", "100/3"}},
      {"meet*", {"100/4", "100/1"}},
      {"subject:notes", {"100/4"}},
      {"from_addr:(alice example org)", {"100/4"}},
  };
  for (const auto& [text, expected] : cases) {
    auto found = store_.list_messages("a", std::nullopt, 50, 0, text);
    ASSERT_TRUE(found) << text << ": " << found.error().chain_text();
    EXPECT_EQ(keys(*found), expected) << text;
    // The thread list must accept the same texts; only its success is checked here.
    auto threads = store_.list_threads("a", std::nullopt, 50, 0, text);
    EXPECT_TRUE(threads) << text << ": " << threads.error().chain_text();
  }
}

TEST_F(MailStoreReadsTest, QueuedFlagChangesKeepTheSqlPage) {
  put("100", "1", 10);
  put("100", "2", 20, kFlagSeen | kFlagFlagged);
  // The two last arguments are seen and flagged. Message 1 goes from no flags to both; for message
  // 2 nullopt leaves seen as it was and false clears flagged, so only seen remains.
  ASSERT_TRUE(store_.changes().enqueue_set_flags_operation("a", "100", "1", true, true));
  ASSERT_TRUE(store_.changes().enqueue_set_flags_operation("a", "100", "2", std::nullopt, false));
  const Messages page = list("INBOX");
  ASSERT_EQ(keys(page), (std::vector<std::string>{"100/2", "100/1"}));
  EXPECT_EQ(page[0].flags, kFlagSeen);
  EXPECT_EQ(page[1].flags, kFlagSeen | kFlagFlagged);
}

TEST_F(MailStoreReadsTest, QueuedMoveShowsTheMessageInItsNewMailbox) {
  put("100", "1", 10);
  put("100", "2", 20);
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Archive", "1");
  ASSERT_TRUE(moved);
  const std::string waiting = "200/" + moved->copy_key;  // the waiting copy's own key
  EXPECT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/2"}));
  EXPECT_EQ(keys(list("Archive")), (std::vector<std::string>{waiting}));
  // The moved message keeps its time, 10, so it stays below 100/2 in the account's list. An offset
  // past the end, as on the next line, gives an empty page, not an error.
  EXPECT_EQ(keys(list(std::nullopt)), (std::vector<std::string>{"100/2", waiting}));
  EXPECT_TRUE(list(std::nullopt, 50, 5000).empty());
  fail_all_operations();
  // With the move failed, the message is back in INBOX under its own envelope, not the copy's key.
  EXPECT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/2", "100/1"}));
}

// A move or copy into a folder the server's last listing lacked may find it gone: until
// the server made it, every list shows the message where it is (the folder's counts
// too), and once the folder is listed again the waiting move shows done.
TEST_F(MailStoreReadsTest, AMoveIntoAFolderTheLastListingLackedLeavesItsMessageWhereItIs) {
  put("100", "1", 10);
  put("100", "2", 20);
  put("100", "3", 30);
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Archive", "1");
  auto copied = store_.changes().enqueue_copy_operation("a", "100", "Archive", "2");
  auto sent = store_.changes().enqueue_move_operation("a", "100", "Sent", "3");
  ASSERT_TRUE(moved && copied && sent);
  ASSERT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/2"}));  // the reads now keep the queue
  // Gives 999 when INBOX is missing, a number no check here expects, so the test fails instead of
  // passing by chance.
  auto inbox_total = [&] {
    auto mailboxes = store_.list_mailboxes("a");
    EXPECT_TRUE(mailboxes) << mailboxes.error().chain_text();
    for (const auto& mailbox : mailboxes.value_or(std::vector<MailboxRecord>{}))
      if (mailbox.hash == "100") return mailbox.total;
    return uint64_t{999};
  };
  // 3 cached on the mailbox, less the two moves out; the copy to Archive takes nothing from INBOX.
  EXPECT_EQ(inbox_total(), 1u);

  // This writes neither the queue nor a message, yet it comes after a read, so the next lists must
  // not rest on what that read made of the queue.
  ASSERT_TRUE(store_.cache().set_mailboxes_unlisted("a", {"200"}, true));
  EXPECT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/2", "100/1"}));
  // Only changes bound for Archive are held back. Sent is still listed, so the move there keeps
  // showing as done.
  EXPECT_EQ(keys(list(std::nullopt)), (std::vector<std::string>{"300/" + sent->copy_key, "100/2", "100/1"}));
  EXPECT_EQ(keys(list("200")), (std::vector<std::string>{}));
  // Now only the move to Sent counts: 3 less 1.
  EXPECT_EQ(inbox_total(), 2u);
  auto shown = store_.get_message("a", "1");
  ASSERT_TRUE(shown) << shown.error().chain_text();
  EXPECT_EQ(shown->message.mailbox_hash, "100");

  ASSERT_TRUE(store_.cache().set_mailboxes_unlisted("a", {"200"}, false));
  EXPECT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/2"}));
  // Both changes show again without being queued anew, the copy (time 20) before the move (time
  // 10).
  EXPECT_EQ(keys(list("Archive")),
            (std::vector<std::string>{"200/" + copied->copy_key, "200/" + moved->copy_key}));
}

// A waiting move leaves every other mailbox's list whole, however much newer mail the
// account holds elsewhere, and the moved message shows in its new mailbox.
TEST_F(MailStoreReadsTest, WaitingMoveKeepsListsWholeBesideNewerMail) {
  // Times 11000 to 15999, against 1001 to 1003 in Archive. 5000 is also the largest page, so a
  // window of the account's newest 5000 messages would hold none of Archive's.
  bulk("100", 10000, 5000);  // newer than anything in Archive
  bulk("200", 1, 3);
  put("100", "50000", 1);
  EXPECT_EQ(list("Archive").size(), 3u);
  auto moved = store_.changes().enqueue_move_operation("a", "100", "Sent", "50000");
  ASSERT_TRUE(moved);
  EXPECT_EQ(list("Archive").size(), 3u);
  EXPECT_EQ(keys(list("Sent")), (std::vector<std::string>{"300/" + moved->copy_key}));
  // Message 50000 has time 1, so it was the last of INBOX's 5001, at offset 5000. With it gone,
  // 5000 remain and that offset is past the end.
  EXPECT_EQ(keys(list("INBOX", 1, 5000)), (std::vector<std::string>{})) << "the moved message left INBOX";
  fail_all_operations();
  EXPECT_EQ(keys(list("INBOX", 1, 5000)), (std::vector<std::string>{"100/50000"}));
}

TEST_F(MailStoreReadsTest, InMemoryListingBreaksTimeTiesByEnvelopeHash) {
  put("100", "3", 10);
  put("100", "12", 10);
  put("100", "2", 10);
  put("100", "9", 5);
  // The waiting delete means the page must be worked out with the queue applied; message 9 is
  // there only to be deleted, and the three that tie are left.
  ASSERT_TRUE(store_.changes().enqueue_delete_operation("a", "100", "9"));
  // Envelope hashes compare as text, not as numbers, so "12" comes before "2".
  EXPECT_EQ(keys(list("INBOX")), (std::vector<std::string>{"100/12", "100/2", "100/3"}));
  EXPECT_EQ(keys(list("INBOX", 1, 1)), (std::vector<std::string>{"100/2"}));
}

// A message with only an HTML body is found by the words its character references spell,
// the way the full-text index folds case and accents.
TEST_F(MailStoreReadsTest, HtmlOnlyMessageIsFoundByItsDecodedWords) {
  const std::string raw =
      "From: news@example.org\r\nTo: a@example.org\r\nSubject: Newsletter\r\nMessage-ID: <n1@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
      "<html><body><p>Caf&eacute; cr&egrave;me &amp; croissants</p></body></html>\r\n";
  imap::Envelope envelope;
  envelope.hash = 7;
  envelope.internal_date = 1700000000;
  // The record is made the way sync makes one, so its body text is taken from the HTML part. Hash
  // 7 in mailbox 100 becomes the key 100/7.
  auto record = sync::message_record_from_envelope("a", 100, envelope, raw);
  ASSERT_TRUE(record) << record.error().chain_text();
  EXPECT_EQ(record->body_text, "Caf\u00e9 cr\u00e8me & croissants");
  store(*record, raw);
  for (const std::string query : {"caf\u00e9", "Caf\u00e9", "cafe", "CAFE", "cr\u00e8me", "creme croissants"})
    EXPECT_EQ(keys(list(std::nullopt, 50, 0, query)), (std::vector<std::string>{"100/7"})) << query;
  // The names of the references must not be indexed as words, or a search for "amp" would find any
  // HTML mail with an ampersand in it.
  for (const std::string query : {"eacute", "egrave", "amp"}) EXPECT_TRUE(list(std::nullopt, 50, 0, query).empty()) << query;
  auto detail = store_.get_message("a", "7");
  ASSERT_TRUE(detail) << detail.error().chain_text();
  // Folding happens only in the index; the stored text keeps its accents.
  EXPECT_EQ(detail->message.body_text, "Caf\u00e9 cr\u00e8me & croissants");
}

TEST_F(MailStoreReadsTest, GetMessageReturnsEverythingWithTheHtmlBody) {
  MessageRecord record = message("a", "100", "1", "m1@x");
  record.headers_json = R"({"Subject":"Hi"})";
  const std::string raw =
      "Message-ID: <m1@x>\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>rich</p>\r\n--b--\r\n";
  store(record, raw);
  auto detail = store_.get_message("a", "1");
  ASSERT_TRUE(detail) << detail.error().chain_text();
  EXPECT_EQ(detail->message.headers_json, R"({"Subject":"Hi"})");
  // This text is the record's, while the raw message's plain part says "plain". So body and
  // headers come from the cached row, and raw and html_body from the raw file.
  EXPECT_EQ(detail->message.body_text, "body of m1@x");
  EXPECT_EQ(detail->raw, raw);
  EXPECT_NE(detail->html_body.find("<p>rich</p>"), std::string::npos) << detail->html_body;
  // Of the two alternatives only the HTML part is used when there is one.
  EXPECT_EQ(detail->html_body.find("plain"), std::string::npos) << detail->html_body;
}

TEST_F(MailStoreReadsTest, GetMessageShowsQueuedChanges) {
  put("100", "1", 10);
  put("100", "2", 20);
  ASSERT_TRUE(store_.changes().enqueue_move_operation("a", "100", "Sent", "1"));
  ASSERT_TRUE(store_.changes().enqueue_delete_operation("a", "100", "2"));

  // The source's envelope still finds the message after the move is queued, now shown in Sent.
  auto moved = store_.get_message("a", "1");
  ASSERT_TRUE(moved) << moved.error().chain_text();
  EXPECT_EQ(moved->message.mailbox_hash, "300");
  // The raw file stays in the folder of the source mailbox while the move waits, so the path still
  // names 100 although the message shows in 300.
  EXPECT_EQ(moved->message.raw_path, (data_dir_ / "mail" / "a" / "100" / "1.eml").string());
  EXPECT_EQ(moved->raw, raw_message("<m1@x>", "Subject of m1@x"));

  auto deleted = store_.get_message("a", "2");
  ASSERT_FALSE(deleted);
  // A message waiting to be deleted gives the same error as one never cached, like 77 below.
  EXPECT_EQ(deleted.error().message(), "No message `2` for account `a`");
  EXPECT_EQ(store_.get_message("a", "77").error().message(), "No message `77` for account `a`");
  // The lookup is bound to the account: "1" exists, but only under "a".
  EXPECT_EQ(store_.get_message("b", "1").error().message(), "No message `1` for account `b`");
}

TEST_F(MailStoreReadsTest, GetMessageNeedsItsRawFile) {
  put("100", "1", 10);
  const auto path = data_dir_ / "mail" / "a" / "100" / "1.eml";
  // The row stays cached while its file goes, so the read finds the message and then fails as a
  // whole, naming the path, instead of returning a record without its raw text.
  std::filesystem::remove(path);
  auto detail = store_.get_message("a", "1");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().chain_text(), "Reading " + path.string() + ": No such file or directory");
}

TEST_F(MailStoreReadsTest, UnparsableRawMessageGivesAnEmptyHtmlBody) {
  // Must be set up before the call whose log line it is to catch.
  logging::LogCapture capture;
  EXPECT_EQ(html_body_from_raw(""), "");
  EXPECT_TRUE(capture.contains("Unable to parse raw message for HTML body: ", "db"));
  // With no HTML part, the plain text is given in its place, its line end turned from CRLF to a
  // single newline.
  EXPECT_EQ(html_body_from_raw("Subject: x\r\n\r\njust text\r\n"), "just text\n");
}

}  // namespace
}  // namespace wrenbox_core::mail_store
