// The read methods of the real wrenboxd over real gRPC, on a store seeded through the
// mail store's own API on the daemon's database file.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/mail_daemon.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_proto/reply_limit.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using testing::MailDaemon;
using S = testing::Seeded;

// Pairs the status with the reply so that a test can check a refused call and a successful one in
// the same way. The helpers below assert nothing themselves; after a failed call the response is
// normally still empty, which lets a test expect a size of 0 beside an error code.
template <typename Response>
struct Answer {
  grpc::Status status;
  Response response;
};

// Sends its arguments as given, with no trimming or defaults of its own, so the daemon's handling
// of blanks, zero limits and odd queries is what gets tested. An empty mailbox asks for every
// mailbox and an empty query for no text filter.
Answer<v1::ListMessagesResponse> list_messages(MailDaemon& daemon, std::string mailbox, uint32_t limit,
                                               std::string query = "") {
  v1::ListMessagesRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_mailbox(std::move(mailbox));
  request.set_limit(limit);
  request.set_query(std::move(query));
  // gRPC allows a ClientContext to serve one call only, so each helper makes a fresh one.
  grpc::ClientContext context;
  Answer<v1::ListMessagesResponse> answer;
  answer.status = daemon.stub().ListMessages(&context, request, &answer.response);
  return answer;
}

// Has no query parameter, unlike list_messages; an empty mailbox again spans all mailboxes, and a
// limit of 0 leaves the page size to the daemon.
Answer<v1::ListThreadsResponse> list_threads(MailDaemon& daemon, std::string mailbox, uint32_t limit) {
  v1::ListThreadsRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_mailbox(std::move(mailbox));
  request.set_limit(limit);
  grpc::ClientContext context;
  Answer<v1::ListThreadsResponse> answer;
  answer.status = daemon.stub().ListThreads(&context, request, &answer.response);
  return answer;
}

// The hash is looked up within the one seeded account. With omit_raw the reply leaves out the raw
// bytes but keeps the summary, text, headers and HTML.
Answer<v1::GetMessageResponse> get_message(MailDaemon& daemon, std::string envelope_hash, bool omit_raw) {
  v1::GetMessageRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_envelope_hash(std::move(envelope_hash));
  request.set_omit_raw(omit_raw);
  grpc::ClientContext context;
  Answer<v1::GetMessageResponse> answer;
  answer.status = daemon.stub().GetMessage(&context, request, &answer.response);
  return answer;
}

// A mailbox narrows the thread to the messages held there; left empty, the thread comes back
// whole.
Answer<v1::GetThreadResponse> get_thread(MailDaemon& daemon, std::string thread_id, std::string mailbox = "") {
  v1::GetThreadRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_thread_id(std::move(thread_id));
  request.set_mailbox(std::move(mailbox));
  grpc::ClientContext context;
  Answer<v1::GetThreadResponse> answer;
  answer.status = daemon.stub().GetThread(&context, request, &answer.response);
  return answer;
}

TEST(MailReadsTest, MessageListLimitsAndDefaults) {
  MailDaemon daemon;
  struct Case {
    uint32_t limit;
    int expected;
  };
  // 0 is the default page of 50; a large limit is passed on and the store caps it at 5000,
  // above the 63 seeded messages.
  for (const Case& c : {Case{0, 50}, Case{1, 1}, Case{100000, S::kAllMessages}}) {
    // The empty mailbox spans INBOX with 3 messages and Archive with 60, while Projects/Alpha is
    // empty. That makes 63, enough to tell the default page of 50 from the full list.
    auto answer = list_messages(daemon, "", c.limit);
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.response.messages_size(), c.expected) << c.limit;
  }
  // Newest first: the conversation's last reply leads.
  auto first = list_messages(daemon, "", 1);
  EXPECT_EQ(first.response.messages(0).envelope_hash(), S::kReplyToReply);
}

// A selector may be a mailbox's path, its hash or the last part of its path, and the letter case
// of a path does not matter. A mailbox that exists but is empty gives OK with 0 messages, which is
// how `Alpha` differs from `Nowhere`.
TEST(MailReadsTest, MailboxSelectorTexts) {
  MailDaemon daemon;
  struct Case {
    std::string selector;
    grpc::StatusCode code;
    int count;
    std::string message;
  };
  // The padded ` INBOX ` is refused with its blanks kept in the message: a selector made up of
  // blanks alone means every mailbox, but blanks around a name are part of the name.
  const Case cases[] = {
      {"INBOX", grpc::StatusCode::OK, 3, ""},
      {"inbox", grpc::StatusCode::OK, 3, ""},
      {std::string(S::kInbox), grpc::StatusCode::OK, 3, ""},
      {"Alpha", grpc::StatusCode::OK, 0, ""},
      {"projects/alpha", grpc::StatusCode::OK, 0, ""},
      {" \t ", grpc::StatusCode::OK, 50, ""},  // blank: every mailbox
      {" INBOX ", grpc::StatusCode::NOT_FOUND, 0, "No mailbox ` INBOX ` is cached for account `work`"},
      {"Nowhere", grpc::StatusCode::NOT_FOUND, 0, "No mailbox `Nowhere` is cached for account `work`"},
  };
  for (const Case& c : cases) {
    // Limit 0 gives the default page, which is why the blank selector yields 50 and not all 63
    // messages.
    auto answer = list_messages(daemon, c.selector, 0);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.selector;
    EXPECT_EQ(answer.status.error_message(), c.message) << c.selector;
    EXPECT_EQ(answer.response.messages_size(), c.count) << c.selector;
  }
  // Logged before the reply, but read from the daemon's pipe by another thread.
  EXPECT_TRUE(daemon.process().wait_for_error_output(
      "Request refused method=ListMessages: No mailbox `Nowhere` is cached"))
      << daemon.process().standard_error();
}

TEST(MailReadsTest, FullTextQuery) {
  MailDaemon daemon;
  // The word stands in just one seeded message, the last reply, whose body is "Let us take the
  // zeppelin."
  auto rare = list_messages(daemon, "", 0, "zeppelin");
  ASSERT_TRUE(rare.status.ok()) << rare.status.error_message();
  ASSERT_EQ(rare.response.messages_size(), 1);
  EXPECT_EQ(rare.response.messages(0).envelope_hash(), S::kReplyToReply);

  // The limit of 100 exceeds the 60 archived messages, so the count shows what matched and not
  // where the page ended.
  EXPECT_EQ(list_messages(daemon, "", 100, "budget").response.messages_size(), S::kArchiveMessages);
  // Query and mailbox are applied together: every match for this word is in Archive, so INBOX
  // gives nothing.
  EXPECT_EQ(list_messages(daemon, "INBOX", 100, "budget").response.messages_size(), 0);
  EXPECT_EQ(list_messages(daemon, "", 100, "   ").response.messages_size(), S::kAllMessages);  // blank: no filter

  // Everyday text that is no FTS5 query finds its words instead of failing.
  for (const std::string text : {"\"zeppelin", "zeppelin:", "(zeppelin", "take zeppelin)", "the zeppelin."}) {
    // Passed raw to FTS5, a lone quote, a trailing colon or an unbalanced parenthesis would be a
    // syntax error. Here the punctuation falls away and the words remain, so `take zeppelin)`
    // still finds the one message that has both.
    auto words = list_messages(daemon, "", 0, text);
    ASSERT_TRUE(words.status.ok()) << text << ": " << words.status.error_message();
    ASSERT_EQ(words.response.messages_size(), 1) << text;
    EXPECT_EQ(words.response.messages(0).envelope_hash(), S::kReplyToReply) << text;
  }
  // The stray quote is dropped here too, and the word left over occurs in no message.
  EXPECT_EQ(list_messages(daemon, "", 0, "\"unterminated").response.messages_size(), 0);

  // No cached text holds a NUL: it separates words as a space does, and alone it is blank.
  const std::pair<std::string, int> with_nul[] = {
      {std::string("zeppelin\0", 9), 1},
      {std::string("\0zeppelin\0\0", 11), 1},
      {std::string("\"zep\0", 5), 0},
      {std::string("\0", 1), S::kAllMessages},
  };
  // The lengths given above keep the NULs, where a plain C string would end at the first: 8
  // letters and one NUL make 9, and one NUL, 8 letters and two NULs make 11. `zep` finds nothing
  // because whole words are matched, not beginnings. The limit of 100 leaves room for all 63.
  for (const auto& [text, count] : with_nul) {
    auto answer = list_messages(daemon, "", 100, text);
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.response.messages_size(), count) << answer.status.error_message();
  }
}

TEST(MailReadsTest, MessageSummaryFields) {
  MailDaemon daemon;
  auto answer = list_messages(daemon, "INBOX", 0);
  ASSERT_EQ(answer.response.messages_size(), 3);
  // With newest first, index 0 is the reply to the reply, 1 the reply and 2 the root. The middle
  // one is checked because it has both a parent and a thread root to report.
  const v1::MessageSummary& reply = answer.response.messages(1);  // second newest
  EXPECT_EQ(reply.account_id(), S::kAccount);
  EXPECT_EQ(reply.mailbox_hash(), S::kInbox);
  EXPECT_EQ(reply.envelope_hash(), S::kReply);
  EXPECT_EQ(reply.message_id(), "reply@example.org");
  EXPECT_EQ(reply.subject(), "Re: Lunch plans");
  EXPECT_EQ(reply.from(), "Bob <bob@example.org>");
  EXPECT_EQ(reply.to(), S::kIdentity);
  // One minute before the 1700000120 of the last reply, which is what puts this message second.
  EXPECT_EQ(reply.timestamp(), 1700000060);
  EXPECT_FALSE(reply.seen());
  EXPECT_EQ(reply.in_reply_to(), "root@example.org");
  ASSERT_EQ(reply.references_size(), 1);
  // The thread takes its id from the root's message id. For this first reply that equals
  // in_reply_to, as the root is also its direct parent.
  EXPECT_EQ(reply.thread_id(), "root@example.org");
  // The root is the one message of the three already seen, which agrees with the unread count of 2
  // in ThreadOfThreeMessages.
  EXPECT_TRUE(answer.response.messages(2).seen());
  // The Cc address is in the store but never in a summary.
  EXPECT_EQ(answer.response.SerializeAsString().find("carol@example.org"), std::string::npos);
}

TEST(MailReadsTest, GetMessageWithAndWithoutRaw) {
  MailDaemon daemon;
  auto full = get_message(daemon, std::string(S::kReplyToReply), false);
  ASSERT_TRUE(full.status.ok()) << full.status.error_message();
  // The expected bytes come from the same seeding support that filled the store, so this compares
  // the reply with what was written there.
  EXPECT_EQ(full.response.raw(), testing::seeded_raw_message(S::kReplyToReply));
  EXPECT_EQ(full.response.summary().envelope_hash(), S::kReplyToReply);
  EXPECT_EQ(full.response.body_text(), "Let us take the zeppelin.");
  EXPECT_EQ(full.response.headers_json(), R"([["Subject","seeded"]])");
  EXPECT_NE(full.response.body_html().find("<b>zeppelin</b>"), std::string::npos) << full.response.body_html();

  auto lean = get_message(daemon, std::string(S::kReplyToReply), true);
  ASSERT_TRUE(lean.status.ok()) << lean.status.error_message();
  EXPECT_TRUE(lean.response.raw().empty());
  // Comparing the serialized form covers every field of the summary at once, including ones added
  // later.
  EXPECT_EQ(lean.response.summary().SerializeAsString(), full.response.summary().SerializeAsString());
  EXPECT_EQ(lean.response.body_text(), full.response.body_text());
  EXPECT_EQ(lean.response.headers_json(), full.response.headers_json());
  EXPECT_EQ(lean.response.body_html(), full.response.body_html());
}

// A message of several MiB comes back whole: the raw bytes as stored, the stored text and
// the HTML part, in a reply larger than gRPC's default 4 MiB (clients raise their limit to
// the daemon's reply limit, as this one does).
TEST(MailReadsTest, GetMessageOfALargeMessageComesWhole) {
  MailDaemon daemon;
  std::string text, html = "<html><body>";
  // The loop stops once the text reaches 1.5 MiB. Each HTML line is longer than its plain
  // counterpart, so the HTML is larger still. The reply carries both twice, inside the raw bytes
  // and as fields of their own, which makes at least 6 MiB and clears the 4 MiB mark checked
  // below.
  for (int i = 0; text.size() < 1536 * 1024; ++i) {
    text += "Line " + std::to_string(i) + " of the plain part.\n";
    html += "<p>Line " + std::to_string(i) + " of the <b>HTML</b> part.</p>\n";
  }
  html += "</body></html>";
  // Mail lines end in CRLF while the expected text and HTML keep bare LF: "a\nb" becomes "a\r\nb"
  // in the raw message only.
  auto crlf = [](std::string_view lf) {
    std::string out;
    for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // In MIME the CRLF before a boundary line belongs to the boundary, so the HTML part ends exactly
  // at its closing tag and can be compared without trimming. No generated line may start with
  // `--b`, or the part would be cut short there.
  const std::string raw =
      "Message-ID: <large@example.org>\r\nSubject: Large\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      crlf(text) + "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + crlf(html) + "\r\n--b--\r\n";
  wrenbox_core::mail_store::MessageRecord record;
  record.account_id = S::kAccount;
  record.mailbox_hash = S::kInbox;
  record.envelope_hash = "4";
  record.message_id = "large@example.org";
  // Using its own message id as the thread id makes the message the root of a new thread, apart
  // from the seeded conversation.
  record.thread_id = record.message_id;
  record.subject = "Large";
  record.timestamp = 1700000500;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = R"([["Subject","Large"]])";
  // The plain text is handed to the store with the record, whereas no HTML is set on it; the HTML
  // in the reply has to come from the raw message.
  record.body_text = text;
  record.size = raw.size();
  std::vector<std::pair<wrenbox_core::mail_store::MessageRecord, std::string>> batch;
  batch.emplace_back(record, raw);
  auto stored = daemon.store().cache().store_messages_batch(batch);
  ASSERT_TRUE(stored) << stored.error().chain_text();

  // The receive limit is a property of the channel, so this test opens its own instead of using
  // daemon.stub(). The proxy is turned off so that proxy settings in the environment cannot divert
  // the call.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Without this the client would reject the reply itself with RESOURCE_EXHAUSTED, however well
  // the daemon had answered.
  arguments.SetMaxReceiveMessageSize(wrenbox_proto::kMaxReplyMessageBytes);
  auto stub = v1::Wrenbox::NewStub(
      grpc::CreateCustomChannel(daemon.address(), grpc::InsecureChannelCredentials(), arguments));
  v1::GetMessageRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_envelope_hash("4");
  grpc::ClientContext context;
  v1::GetMessageResponse response;
  const grpc::Status status = stub->GetMessage(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(response.ByteSizeLong(), 4u * 1024 * 1024);
  // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a mismatch prints two sizes and not
  // megabytes of content.
  EXPECT_TRUE(response.raw() == raw) << response.raw().size() << " bytes, stored " << raw.size();
  EXPECT_TRUE(response.body_text() == text) << response.body_text().size() << " bytes, stored " << text.size();
  // The part was sent with CRLF but is expected with LF, so this also pins down that line ends are
  // normalized in body_html, while raw keeps them as stored.
  EXPECT_TRUE(response.body_html() == html) << response.body_html().size() << " bytes, sent " << html.size();
  EXPECT_EQ(response.headers_json(), record.headers_json);
  EXPECT_EQ(response.summary().envelope_hash(), "4");
}

TEST(MailReadsTest, GetMessageFailures) {
  MailDaemon daemon;
  auto missing = get_message(daemon, "999", false);
  EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.status.error_message(), "No message `999` for account `work`");

  auto raw_path = daemon.store().cache().raw_path(S::kAccount, S::kInbox, S::kRoot);
  ASSERT_TRUE(raw_path);
  // remove returns false when there was nothing to delete, so the assertion also proves that the
  // raw file was at this path before.
  ASSERT_TRUE(std::filesystem::remove(*raw_path));
  // The message's row is still there, so the answer is INTERNAL and not NOT_FOUND. It fails even
  // with omit_raw set, because the raw file is read whether or not its bytes are returned.
  auto deleted = get_message(daemon, std::string(S::kRoot), true);
  EXPECT_EQ(deleted.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(deleted.status.error_message(), "Reading " + raw_path->string());
}

TEST(MailReadsTest, ThreadOfThreeMessages) {
  MailDaemon daemon;
  auto threads = list_threads(daemon, "INBOX", 0);
  ASSERT_TRUE(threads.status.ok()) << threads.status.error_message();
  ASSERT_EQ(threads.response.threads_size(), 1);
  const v1::ThreadSummary& thread = threads.response.threads(0);
  EXPECT_EQ(thread.account_id(), S::kAccount);
  EXPECT_EQ(thread.message_count(), 3u);
  EXPECT_EQ(thread.unread_count(), 2u);
  EXPECT_EQ(thread.latest_timestamp(), 1700000120);
  ASSERT_TRUE(thread.has_latest());
  EXPECT_EQ(thread.latest().envelope_hash(), S::kReplyToReply);

  auto messages = get_thread(daemon, thread.thread_id());
  ASSERT_TRUE(messages.status.ok()) << messages.status.error_message();
  ASSERT_EQ(messages.response.messages_size(), 3);
  // A thread reads oldest first, the reverse of a message list. Each message answers the one
  // before it, so the depths are 0, 1 and 2, the same as the positions.
  const std::string_view order[] = {S::kRoot, S::kReply, S::kReplyToReply};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages.response.messages(i).envelope_hash(), order[i]);
    EXPECT_EQ(messages.response.messages(i).thread_depth(), static_cast<uint32_t>(i));
  }

  EXPECT_EQ(get_thread(daemon, thread.thread_id(), "INBOX").response.messages_size(), 3);
  // Archive exists but holds none of this conversation, so the result is empty. A mailbox that
  // does not exist is an error, as the last check shows.
  EXPECT_EQ(get_thread(daemon, thread.thread_id(), "Archive").response.messages_size(), 0);
  // An unknown thread id is no error, unlike an unknown message hash in GetMessage: the call
  // succeeds with an empty list.
  auto unknown = get_thread(daemon, "nobody@example.org");
  EXPECT_TRUE(unknown.status.ok());
  EXPECT_EQ(unknown.response.messages_size(), 0);
  EXPECT_EQ(get_thread(daemon, thread.thread_id(), "Nowhere").status.error_message(),
            "No mailbox `Nowhere` is cached for account `work`");
}

TEST(MailReadsTest, ThreadListLimits) {
  MailDaemon daemon;
  // 61 threads: the conversation and 60 single archived messages.
  for (auto [limit, expected] : {std::pair{0u, 50}, std::pair{1u, 1}, std::pair{100000u, 61}}) {
    // The limits work as they do for messages: 0 gives a page of 50 and a large value returns
    // everything.
    auto answer = list_threads(daemon, "", limit);
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.response.threads_size(), expected) << limit;
  }
}

// A move waits (its server is out of reach) while Projects/Alpha holds more than a listing
// window of mail newer than anything else: INBOX's lists lose only the moved message, and
// Archive lists it where its date puts it.
TEST(MailReadsTest, ListsWithAMoveWaitingBesideMoreNewerMailElsewhere) {
  MailDaemon daemon;
  // Writes the rows straight into the daemon's database, since thousands of stored messages with
  // raw files are not needed for tests that only list.
  auto connection = daemon.store().connect();
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // Makes 5001 rows, one more than the store's cap of 5000, with timestamps 1800000001 to
  // 1800005001, all later than the seeded 1700000120. Each row has a thread id of its own, so the
  // thread lists face as many newer threads as the message lists face newer messages.
  auto inserted = connection->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
      "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, thread_id, subject, from_addr, "
      "to_addr, cc_addr, bcc_addr, date_header, timestamp, flags, has_attachments, thread_hash, raw_path, "
      "headers_json, body_text, size, updated_at) SELECT 'work', '103', 50000 + i, 'n' || i || '@x', "
      "'n' || i || '@x', 'Newer ' || i, '', '', '', '', '', 1800000000 + i, 0, 0, '', '/nowhere', '{}', '', 0, 0 "
      "FROM n");
  ASSERT_TRUE(inserted) << inserted.error().chain_text();
  v1::MoveMessageRequest move;
  move.set_account_id(std::string(S::kAccount));
  move.set_source_mailbox_hash(std::string(S::kInbox));
  move.set_destination_mailbox("Archive");
  move.set_envelope_hash(std::string(S::kReplyToReply));
  v1::MoveMessageResponse moved;
  // The call succeeds although the server cannot be reached: the move is recorded to be carried
  // out later, and the reply's operation id identifies it.
  ASSERT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::MoveMessage, move, &moved).ok());

  // Were the newest 5000 messages picked first and the mailbox applied afterwards, the rows above
  // would fill that window and INBOX would come back empty.
  auto inbox = list_messages(daemon, "INBOX", 50);
  ASSERT_TRUE(inbox.status.ok()) << inbox.status.error_message();
  ASSERT_EQ(inbox.response.messages_size(), 2);
  EXPECT_EQ(inbox.response.messages(0).envelope_hash(), S::kReply);
  EXPECT_EQ(inbox.response.messages(1).envelope_hash(), S::kRoot);

  auto threads = list_threads(daemon, "INBOX", 50);
  ASSERT_TRUE(threads.status.ok()) << threads.status.error_message();
  ASSERT_EQ(threads.response.threads_size(), 1);
  // The summary follows the move as well: the count drops from 3 to 2, and the latest message is
  // now the first reply.
  EXPECT_EQ(threads.response.threads(0).message_count(), 2u);
  EXPECT_EQ(threads.response.threads(0).latest().envelope_hash(), S::kReply);

  // The limit of 100 leaves room for the 60 archived messages and the waiting one.
  auto archive = list_messages(daemon, "Archive", 100);
  ASSERT_TRUE(archive.status.ok()) << archive.status.error_message();
  ASSERT_EQ(archive.response.messages_size(), S::kArchiveMessages + 1);
  // The newest in Archive, under the key of its own that the waiting move gave it there.
  const std::string waiting = wrenbox_core::mail_store::waiting_copy_key(moved.operation_id());
  EXPECT_EQ(archive.response.messages(0).envelope_hash(), waiting);
  EXPECT_EQ(archive.response.messages(0).mailbox_hash(), S::kArchive);
  // With a limit of 1, the waiting copy's thread is returned only if it sorts ahead of the 60
  // archived ones.
  auto archive_threads = list_threads(daemon, "Archive", 1);
  ASSERT_TRUE(archive_threads.status.ok()) << archive_threads.status.error_message();
  ASSERT_EQ(archive_threads.response.threads_size(), 1);
  EXPECT_EQ(archive_threads.response.threads(0).latest().envelope_hash(), waiting);
}

TEST(MailReadsTest, MailboxesInPathOrder) {
  MailDaemon daemon;
  v1::ListMailboxesRequest request;
  request.set_account_id(std::string(S::kAccount));
  grpc::ClientContext context;
  v1::ListMailboxesResponse response;
  ASSERT_TRUE(daemon.stub().ListMailboxes(&context, request, &response).ok());
  ASSERT_EQ(response.mailboxes_size(), 3);
  EXPECT_EQ(response.mailboxes(0).path(), "Archive");
  EXPECT_EQ(response.mailboxes(0).total(), 60u);
  EXPECT_EQ(response.mailboxes(1).path(), "INBOX");
  EXPECT_EQ(response.mailboxes(1).hash(), S::kInbox);
  EXPECT_EQ(response.mailboxes(2).path(), "Projects/Alpha");
  // The name is the last part of the path, the same short form that `Alpha` uses as a selector in
  // MailboxSelectorTexts.
  EXPECT_EQ(response.mailboxes(2).name(), "Alpha");

  request.set_account_id(" work ");  // passed with its blanks: no account has that id
  grpc::ClientContext padded_context;
  auto padded = daemon.stub().ListMailboxes(&padded_context, request, &response);
  EXPECT_EQ(padded.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(padded.error_message(), "No account configured with id ` work `");
}

TEST(MailReadsTest, AccountsFollowTheFile) {
  MailDaemon daemon;
  // Every call asks the daemon afresh, so the test can change the accounts file between calls and
  // compare the answers.
  auto list = [&] {
    grpc::ClientContext context;
    Answer<v1::ListAccountsResponse> answer;
    answer.status = daemon.stub().ListAccounts(&context, {}, &answer.response);
    return answer;
  };
  auto first = list();
  ASSERT_TRUE(first.status.ok());
  ASSERT_EQ(first.response.accounts_size(), 1);
  EXPECT_EQ(first.response.accounts(0).id(), S::kAccount);
  EXPECT_EQ(first.response.accounts(0).identity(), S::kIdentity);
  // Searching the serialized reply finds the text in whichever field it might appear.
  EXPECT_EQ(first.response.SerializeAsString().find("secret"), std::string::npos);

  // Another program adds an account; the running daemon lists it at once.
  auto added = config::AccountConfig::new_imap_smtp("home", "Ann <ann@home.example>", "imap.home.example", "ann",
                                                    config::PasswordSource::raw("secret"));
  added.display_name = "Home";
  ASSERT_TRUE(daemon.accounts().upsert_account(added));
  // The file is read back to learn its order, so the test does not depend on where upsert_account
  // places a new entry.
  auto file = daemon.accounts().load_file();
  ASSERT_TRUE(file);
  auto second = list();
  ASSERT_EQ(second.response.accounts_size(), 2);
  for (int i = 0; i < 2; ++i) {  // in the file's order
    EXPECT_EQ(second.response.accounts(i).id(), file->accounts[static_cast<size_t>(i)].id);
  }
  // Picks the new account by id, since either position is allowed.
  const auto& home = second.response.accounts(second.response.accounts(0).id() == "home" ? 0 : 1);
  EXPECT_EQ(home.display_name(), "Home");

  // Half edited, the file lists what it listed when it last parsed.
  wrenbox_core::testing::write_file(daemon.home().accounts_file(), "[daemon\n");
  // The answer has to match the second list, not the first. That list was fetched before the file
  // was broken, so the daemon had already parsed the version with two accounts.
  auto broken = list();
  ASSERT_TRUE(broken.status.ok()) << broken.status.error_message();
  EXPECT_EQ(broken.response.SerializeAsString(), second.response.SerializeAsString());

  // A missing file is treated differently from a broken one: the remembered accounts are dropped
  // and the list is empty, still with an OK status.
  std::filesystem::remove(daemon.home().accounts_file());
  auto none = list();
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.response.accounts_size(), 0);
}

}  // namespace
}  // namespace wrenboxd
