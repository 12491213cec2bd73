// One golden compact-JSON string per view record: key names, key order, value kinds, nulls.
#include "wrenbox_desktop/views.h"

#include <gtest/gtest.h>

#include <limits>

namespace wrenbox_desktop_lib {
namespace {

// The values are picked to expose mistakes in writing: the repeated reference must not be merged,
// the timestamp is negative, neighbouring booleans alternate, and the size is 2^64 - 1, which a
// signed or floating-point conversion would change.
MessageSummaryView sample_message() {
  return {.account_id = "acct",
          .mailbox_hash = "11",
          .envelope_hash = "22",
          .message_id = "<m@x>",
          .in_reply_to = "<p@x>",
          .references = {"<r@x>", "<r@x>"},
          .parent_message_id = "<p@x>",
          .thread_id = "<t@x>",
          .thread_depth = 2,
          .subject = "Hi",
          .from = "a@x",
          .to = "b@x",
          .timestamp = -5,
          .seen = true,
          .flagged = false,
          .replied = true,
          .has_attachments = false,
          .size = std::numeric_limits<uint64_t>::max()};
}

// Compared as text, so a reordered or renamed key fails. The thread test embeds the same string,
// which holds the nested message to the same form as a message on its own.
constexpr const char* kSampleMessageJson =
    R"({"accountId":"acct","mailboxHash":"11","envelopeHash":"22","messageId":"<m@x>","inReplyTo":"<p@x>",)"
    R"("references":["<r@x>","<r@x>"],"parentMessageId":"<p@x>","threadId":"<t@x>","threadDepth":2,)"
    R"("subject":"Hi","from":"a@x","to":"b@x","timestamp":-5,"seen":true,"flagged":false,"replied":true,)"
    R"("hasAttachments":false,"size":18446744073709551615})";

TEST(ViewsTest, AccountView) {
  EXPECT_EQ(view_json(AccountView{"a", "", "a@x"}), R"({"id":"a","displayName":"","identity":"a@x"})");
}

TEST(ViewsTest, MailboxViewWritesTotalsBeyond32BitsAndWhetherItWasSynced) {
  // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so a narrowed total would
  // show up as 705032704. The last two initialisers are selectable and synced; personal and
  // behindListing come from their defaults, true and false.
  EXPECT_EQ(view_json(MailboxView{"a", "123", "INBOX/Sub", "Sub", "", true, 5000000000ULL, 0, true, true}),
            R"({"accountId":"a","hash":"123","path":"INBOX/Sub","name":"Sub","specialUsage":"","subscribed":true,)"
            R"("total":5000000000,"unseen":0,"selectable":true,"synced":true,"personal":true,"behindListing":false})");
  // Stops after the unseen count, so the expected text also pins the default of synced, false.
  MailboxView level{"a", "124", "Projects", "Projects", "", true, 0, 0};
  level.selectable = false;
  EXPECT_EQ(view_json(level),
            R"({"accountId":"a","hash":"124","path":"Projects","name":"Projects","specialUsage":"","subscribed":true,)"
            R"("total":0,"unseen":0,"selectable":false,"synced":false,"personal":true,"behindListing":false})");
  // Here selectable is left alone and must come out as true, its default. The special usage is
  // written as its own key even where it equals the name.
  MailboxView archive{"a", "125", "Archive", "Archive", "Archive", true, 1, 0};
  archive.synced = false;
  EXPECT_EQ(view_json(archive),
            R"({"accountId":"a","hash":"125","path":"Archive","name":"Archive","specialUsage":"Archive",)"
            R"("subscribed":true,"total":1,"unseen":0,"selectable":true,"synced":false,"personal":true,)"
            R"("behindListing":false})");
  // A mailbox can have a special usage and still not be personal: the two fields are written
  // independently.
  MailboxView shared{"a", "126", "Public/Sent", "Sent", "Sent", true, 0, 0};
  shared.synced = true;
  shared.personal = false;
  EXPECT_EQ(view_json(shared),
            R"({"accountId":"a","hash":"126","path":"Public/Sent","name":"Sent","specialUsage":"Sent",)"
            R"("subscribed":true,"total":0,"unseen":0,"selectable":true,"synced":true,"personal":false,)"
            R"("behindListing":false})");
}

TEST(ViewsTest, MessageSummaryView) { EXPECT_EQ(view_json(sample_message()), kSampleMessageJson); }

// An empty list or text keeps its key, as [] or "", and is neither dropped nor turned into null.
// The trailing comma in each searched text makes sure that the value ends there.
TEST(ViewsTest, MessageSummaryWithoutReferencesHasAnEmptyArray) {
  auto message = sample_message();
  message.references.clear();
  message.subject.clear();
  const auto json = view_json(message);
  EXPECT_NE(json.find(R"("references":[],)"), std::string::npos);
  EXPECT_NE(json.find(R"("subject":"",)"), std::string::npos);
}

TEST(ViewsTest, ThreadSummaryViewWithAndWithoutLatest) {
  // The thread's own fields differ from those of the nested message, for example timestamp -7
  // against -5 and attachments true against false, so a value taken from the wrong level would be
  // noticed.
  ThreadSummaryView thread{"a", "<t@x>", sample_message(), 3, 1, true, -7};
  EXPECT_EQ(view_json(thread), std::string(R"({"accountId":"a","threadId":"<t@x>","latest":)") + kSampleMessageJson +
                                   R"(,"messageCount":3,"unreadCount":1,"hasAttachments":true,"latestTimestamp":-7})");
  // With no latest message the key stays in its place with null; the counts and the timestamp are
  // written as before.
  thread.latest.reset();
  EXPECT_EQ(view_json(thread), R"({"accountId":"a","threadId":"<t@x>","latest":null,"messageCount":3,"unreadCount":1,)"
                               R"("hasAttachments":true,"latestTimestamp":-7})");
}

TEST(ViewsTest, OutboxEntryView) {
  // 4294967295 is the largest 32-bit unsigned value; written through a signed 32-bit type it would
  // become -1.
  EXPECT_EQ(view_json(OutboxEntryView{"o1", "a", "failed", 4294967295U, "", 1, 2, 0}),
            R"({"id":"o1","accountId":"a","status":"failed","attempts":4294967295,"lastError":"","createdAt":1,)"
            R"("updatedAt":2,"sentAt":0})");
}

TEST(ViewsTest, FlushReportView) {
  EXPECT_EQ(view_json(FlushReportView{0, 0, 0}), R"({"attempted":0,"sent":0,"failed":0,"refused":[]})");
  // The refusals stand beside the counts and do not alter them: this report has one message sent,
  // none failed, and still one refused recipient.
  EXPECT_EQ(view_json(FlushReportView{1, 1, 0, {{"o1", "a", {"RCPT TO <b@x> refused: 550 no such user"}}}}),
            R"({"attempted":1,"sent":1,"failed":0,"refused":[{"outboxId":"o1","accountId":"a",)"
            R"("refusals":["RCPT TO <b@x> refused: 550 no such user"]}]})");
}

TEST(ViewsTest, PendingOperationViewWritesAbsentFlagsAsNull) {
  // The two nullopt values are seen and flagged; after them come attempts, maxAttempts, lastError,
  // createdAt, updatedAt, nextAttemptAt and completedAt. The last three keys of the expected text
  // are not initialised here and show their defaults.
  PendingOperationView operation{
      "op", "a", "move_message", "queued", "1", "Archive", "2", "3", std::nullopt, std::nullopt, 0, 3, "", 10, 11,
      12,   0};
  EXPECT_EQ(view_json(operation),
            R"({"id":"op","accountId":"a","kind":"move_message","status":"queued","sourceMailboxHash":"1",)"
            R"("destinationMailbox":"Archive","destinationMailboxHash":"2","envelopeHash":"3","seen":null,)"
            R"("flagged":null,"attempts":0,"maxAttempts":3,"lastError":"","createdAt":10,"updatedAt":11,)"
            R"("nextAttemptAt":12,"completedAt":0,"finalFailure":false,"waitsFor":"","waitsForOperationId":""})");
  // False and absent must stay apart: seen becomes false while flagged, still unset, remains null.
  operation.seen = false;
  EXPECT_NE(view_json(operation).find(R"("seen":false,"flagged":null)"), std::string::npos);
  operation.final_failure = true;
  EXPECT_NE(view_json(operation).find(R"("completedAt":0,"finalFailure":true,)"), std::string::npos);
  // Backticks need no escape in JSON. The closing brace in the searched text pins
  // waitsForOperationId as the last key.
  operation.waits_for = "Waits for the move of this message to `Archive`";
  operation.waits_for_operation_id = "op0";
  EXPECT_NE(view_json(operation).find(
                R"("waitsFor":"Waits for the move of this message to `Archive`","waitsForOperationId":"op0"})"),
            std::string::npos);
}

TEST(ViewsTest, AccountSettingsView) {
  // Both servers report whether a password is configured and where it comes from, and the full
  // comparison would fail if a key with the password itself were added.
  AccountSettingsView view{"a",
                           "",
                           "a@x",
                           {"imap.x", "u", 993, true, false, true, "raw"},
                           {"smtp.x", "u", 587, "startTls", true, true, "", false, ""}};
  EXPECT_EQ(view_json(view),
            R"({"id":"a","displayName":"","identity":"a@x","imap":{"serverHostname":"imap.x","serverUsername":"u",)"
            R"("serverPort":993,"useTls":true,"useStarttls":false,"passwordConfigured":true,"passwordSource":"raw"},)"
            R"("smtp":{"serverHostname":"smtp.x","serverUsername":"u","serverPort":587,"security":"startTls",)"
            R"("requireAuth":true,"saveSent":true,"sentMailbox":"","passwordConfigured":false,"passwordSource":""}})");
}

TEST(ViewsTest, MessageDetailViewCarriesHeadersAsAString) {
  // The headers are already JSON text and go out as a string value, so their quotes are escaped
  // and the reader has to parse them a second time. bodyHtmlClipped is not among the five
  // initialisers; false is its default, and its key still comes right after bodyHtml.
  MessageDetailView detail{std::nullopt, "body", "", R"({"Subject":"x"})", 10};
  EXPECT_EQ(view_json(detail),
            R"({"summary":null,"bodyText":"body","bodyHtml":"","bodyHtmlClipped":false,)"
            R"("headersJson":"{\"Subject\":\"x\"}","rawSize":10})");
}

TEST(ViewsTest, SyncReportView) {
  // Four different numbers, so that two swapped counters cannot pass.
  EXPECT_EQ(view_json(SyncReportView{1, 2, 3, 4}),
            R"({"accountsSynced":1,"mailboxesSynced":2,"messagesSeen":3,"messagesStored":4})");
}

TEST(ViewsTest, DaemonStatusView) {
  // A connected daemon has a version and a null error; the disconnected one below has the reverse.
  // Absent texts are null here, not empty strings.
  EXPECT_EQ(view_json(DaemonStatusView{"http://127.0.0.1:4477", true, "ok", "0.1.0", std::nullopt, "9.3"}),
            R"({"endpoint":"http://127.0.0.1:4477","connected":true,"status":"ok","version":"0.1.0","error":null,)"
            R"("cacheRevision":"9.3"})");
  EXPECT_EQ(view_json(DaemonStatusView{"http://x:1", false, "unhealthy", std::nullopt, "down", std::nullopt}),
            R"({"endpoint":"http://x:1","connected":false,"status":"unhealthy","version":null,"error":"down",)"
            R"("cacheRevision":null})");
}

TEST(ViewsTest, MutationReceiptView) { EXPECT_EQ(view_json(MutationReceiptView{"0b6c"}), R"({"operationId":"0b6c"})"); }

TEST(ViewsTest, DaemonSettingsView) {
  EXPECT_EQ(view_json(DaemonSettingsView{300}), R"({"inboxFetchIntervalSeconds":300})");
}

TEST(ViewsTest, SendResultViewWithoutFlushWithReportAndWithFailedFlush) {
  // The outbox id is present in all three results, since a failed flush does not take away the
  // queued message's id. Both flush keys are written even when neither has a value.
  EXPECT_EQ(view_json(SendResultView{"o1", std::nullopt, std::nullopt}),
            R"({"outboxId":"o1","flush":null,"flushError":null})");
  EXPECT_EQ(view_json(SendResultView{"o1", FlushReportView{2, 1, 1}, std::nullopt}),
            R"({"outboxId":"o1","flush":{"attempted":2,"sent":1,"failed":1,"refused":[]},"flushError":null})");
  EXPECT_EQ(view_json(SendResultView{"o1", std::nullopt, "status: Unavailable"}),
            R"({"outboxId":"o1","flush":null,"flushError":"status: Unavailable"})");
}

TEST(ViewsTest, ListsKeepOrderAndEmptyListIsEmptyArray) {
  EXPECT_EQ(view_json(std::vector<AccountView>{}), "[]");
  // "b" is given before "a" to show that the writer does not sort.
  EXPECT_EQ(view_json(std::vector<AccountView>{{"b", "", "b@x"}, {"a", "", "a@x"}}),
            R"([{"id":"b","displayName":"","identity":"b@x"},{"id":"a","displayName":"","identity":"a@x"}])");
}

TEST(ViewsTest, InvalidUtf8IsReplacedNotThrown) {
  // 0xff can never occur in UTF-8 and a lone 0xc3 lacks its second byte, so each becomes U+FFFD,
  // the bytes ef bf bd. In the third text the quote, the newline and 0x01 are escaped, while the
  // valid pair c3 a9 passes through as raw bytes.
  EXPECT_EQ(view_json(AccountView{"a\xff", "\xc3", "\"\n\x01 \xc3\xa9"}),
            "{\"id\":\"a\xef\xbf\xbd\",\"displayName\":\"\xef\xbf\xbd\",\"identity\":\"\\\"\\n\\u0001 \xc3\xa9\"}");
}

}  // namespace
}  // namespace wrenbox_desktop_lib
