// The daemon-backed commands through the dispatcher, against a FAKE daemon (a real gRPC
// server on loopback with scripted replies and held calls; see proto/tests/support/fake_daemon.h):
// what each command puts on the wire, the exact JSON it answers, and how calls in flight,
// failures and a daemon that goes away are answered.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/fake_daemon.h"
#include "support/temp_dir.h"
#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_desktop/dispatcher.h"

namespace wrenbox_desktop_lib {
namespace {

namespace v1 = wrenbox::v1;
using nlohmann::json;
using wrenbox_proto::testing::FakeDaemon;

// A message of the named wrenbox.v1 type from its text form.
std::unique_ptr<google::protobuf::Message> message(const std::string& type, const std::string& text) {
  // The generated pool knows the messages compiled into the test, so a table row can name its type
  // as a string: "SyncResponse" is looked up as `wrenbox.v1.SyncResponse`.
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("wrenbox.v1." + type);
  EXPECT_NE(descriptor, nullptr) << type;
  // The prototype belongs to the factory and must not be changed. `New()` makes a separate,
  // mutable message that the caller owns.
  std::unique_ptr<google::protobuf::Message> built(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
  // An empty text parses to a message with no field set, which the tables use for empty requests
  // and replies. A misspelled field name fails here, with the text in the failure message.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, built.get())) << type << ": " << text;
  return built;
}

// Collects answers as they arrive, so tests can check order and count.
class Answers {
 public:
  // The label is stored with the outcome, so a test can tell several calls in flight apart. The
  // lock is needed because the test's thread may be searching `arrived_` while an answer comes in
  // on another one.
  CommandReply reply(std::string label) {
    return CommandReply([this, label = std::move(label)](CommandOutcome outcome) {
      std::lock_guard lock(mutex_);
      arrived_.emplace_back(label, std::move(outcome));
      changed_.notify_all();
    });
  }

  // Throws when no answer came within 30 s: a lost answer fails the test instead of
  // hanging it.
  CommandOutcome wait(const std::string& label) {
    // The lock is held until the outcome has been copied out. `found` points into the vector, and
    // a further answer could make the vector move its entries.
    std::unique_lock lock(mutex_);
    const std::pair<std::string, CommandOutcome>* found = nullptr;
    // The predicate is tried before the first wait, so an answer that came in before this call is
    // found at once. It also shields against wakeups meant for another label.
    const bool answered = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& entry : arrived_) {
        // The search does not stop at a match, so of two entries with the same label the later one
        // would be returned. Labels should therefore differ within a test.
        if (entry.first == label) found = &entry;
      }
      return found != nullptr;
    });
    if (!answered) throw std::runtime_error("no answer for `" + label + "` within 30 s");
    // Returns a copy and leaves the entry in place, so `order()` still counts answers that were
    // already waited for.
    return found->second;
  }

  // A call that was answered twice shows up twice in this list, which is how the tests detect a
  // surplus answer.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& entry : arrived_) labels.push_back(entry.first);
    return labels;
  }

 private:
  // Guards `arrived_`, which is written by the reply callbacks and read by `wait` and `order`.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CommandOutcome>> arrived_;
};

// Gives each test its own fake daemon, channel and command context. A test scripts replies on the
// daemon, sends a command through the dispatcher with `start` or `run`, and then compares the
// answer or the requests the daemon recorded.
class DaemonCommandsTest : public ::testing::Test {
 protected:
  // The daemon has to exist first, because the context is built from the endpoint it listens on.
  DaemonCommandsTest() : daemon_(std::make_unique<FakeDaemon>()) { make_context(daemon_->endpoint()); }

  // Replaces both the channel and the context, so a test can call it again to switch to another
  // endpoint. No connection is made here: the channel opens one when a command first needs it.
  void make_context(std::string endpoint) {
    channel_ = std::make_shared<DaemonChannel>([endpoint] { return endpoint; });
    // The fixture keeps its own pointer to the channel the context uses, so tests can connect it
    // early or check that it was not opened.
    context_ = std::make_unique<CommandContext>(channel_);
  }

  // Opens the shared connection before a test that holds calls, so that under a heavily
  // loaded machine the first connection attempt cannot fail the calls the test counts.
  void connect_first() {
    // This has to come before the next line, since `channel()` is null until a connection has been
    // handed out.
    ASSERT_TRUE(channel_->connect());
    ASSERT_TRUE(channel_->channel()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  }

  // Starts a command; its answer is collected under `label`.
  bool start(const std::string& name, const std::string& arguments, std::string label) {
    // The call is a named variable because the dispatcher takes it by reference and leaves it
    // untouched for an unknown name. In that case the reply is dropped when this function returns,
    // and its label is answered with an error.
    CommandCall call{name, CommandArguments::from_json(json::parse(arguments)), answers_.reply(std::move(label))};
    return dispatch_command(*context_, call);
  }

  CommandOutcome run(const std::string& name, const std::string& arguments = "{}") {
    // The counter keeps labels apart when a test runs the same command repeatedly: the first run
    // of list_threads gets "list_threads#1", and a second run right after it "list_threads#2".
    const auto label = name + "#" + std::to_string(++runs_);
    // The dispatcher has to claim the name. The wait below then turns the asynchronous answer into
    // a return value.
    EXPECT_TRUE(start(name, arguments, label));
    return answers_.wait(label);
  }

  std::string run_ok(const std::string& name, const std::string& arguments = "{}") {
    auto outcome = run(name, arguments);
    // The error text is evaluated just when the check fails, so `error()` is not called on an
    // outcome that holds a value.
    EXPECT_TRUE(outcome.has_value()) << name << ": " << outcome.error();
    // After a failure the test goes on with an empty text, which then also fails the caller's
    // comparison.
    return outcome.value_or("");
  }

  // Declared before the channel and the context and so destroyed after them. Tests may also reset
  // it earlier to make the daemon disappear.
  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<DaemonChannel> channel_;
  std::unique_ptr<CommandContext> context_;
  Answers answers_;
  // Counts the calls made through `run`; those made through `start` bring their own label and are
  // not counted.
  int runs_ = 0;
};

// ----- Every command: its request on the wire and its reply JSON ------------------------

struct CommandCase {
  // One row of the command table. `method` is the bare RPC name, and the request and response
  // types are derived from it: "Sync" leads to SyncRequest and SyncResponse.
  std::string command;
  std::string arguments;
  std::string method;
  std::string request;   // text form of the expected request
  std::string response;  // text form of the scripted reply
  std::string expected;  // the answer's JSON text, or "error: <text>"
};

// One message with values chosen to show losses on the way to JSON: a size of 2^64 - 1, a thread
// depth of 2^32 - 1, a negative timestamp, spaces around the subject and a repeated reference.
// Several rows embed it inside braces.
constexpr const char* kMessageText =
    R"(account_id: "a" mailbox_hash: "11" envelope_hash: "22" message_id: "<m@x>" subject: " Hi "
       from: "Ann <a@x>" to: "b@x" timestamp: -5 seen: true flagged: false replied: true has_attachments: true
       size: 18446744073709551615 in_reply_to: "<p@x>" references: "<r@x>" references: "<r@x>"
       parent_message_id: "<p@x>" thread_id: "<t@x>" thread_depth: 4294967295)";
// What `kMessageText` must turn into. Answers are compared as text, so the order of the keys
// counts, and the size must appear with all its digits instead of as a rounded floating point
// number.
constexpr const char* kMessageJson =
    R"({"accountId":"a","mailboxHash":"11","envelopeHash":"22","messageId":"<m@x>","inReplyTo":"<p@x>",)"
    R"("references":["<r@x>","<r@x>"],"parentMessageId":"<p@x>","threadId":"<t@x>","threadDepth":4294967295,)"
    R"("subject":" Hi ","from":"Ann <a@x>","to":"b@x","timestamp":-5,"seen":true,"flagged":false,"replied":true,)"
    R"("hasAttachments":true,"size":18446744073709551615})";
// Leaves `flagged`, the destination fields and `completed_at` unset, so the JSON below shows how
// each kind of absent field is written.
constexpr const char* kOperationText =
    R"(id: "op-1" account_id: "a" kind: "set_flags" status: "failed" source_mailbox_hash: "11" envelope_hash: "22"
       seen: true attempts: 3 max_attempts: 3 last_error: "NO [TRYCREATE]" created_at: 10 updated_at: 11
       next_attempt_at: 12 final_failure: true waits_for: "Waits for the earlier delete of this message"
       waits_for_operation_id: "op-0")";
// An unset flag becomes null, because absent and false mean different things there, while unset
// texts become "" and unset times 0.
constexpr const char* kOperationJson =
    R"({"id":"op-1","accountId":"a","kind":"set_flags","status":"failed","sourceMailboxHash":"11",)"
    R"("destinationMailbox":"","destinationMailboxHash":"","envelopeHash":"22","seen":true,"flagged":null,)"
    R"("attempts":3,"maxAttempts":3,"lastError":"NO [TRYCREATE]","createdAt":10,"updatedAt":11,)"
    R"("nextAttemptAt":12,"completedAt":0,"finalFailure":true,)"
    R"("waitsFor":"Waits for the earlier delete of this message","waitsForOperationId":"op-0"})";

// Expected requests leave out what does not travel: an argument of null, and a limit or offset of
// 0. A flag given as false does travel, as in the `seen: false` row. The get_message rows show
// where `rawSize` comes from: with a summary it is the summary's size, 18446744073709551615,
// although `raw` has 10 bytes; without a summary it is the length of `raw`, 10.
std::vector<CommandCase> command_cases() {
  // Copied into strings because the rows join them with literals, and two C string pointers cannot
  // be added.
  const std::string message_text = kMessageText;
  const std::string message_json = kMessageJson;
  return {
      {"get_daemon_settings", R"({"ignored":1})", "GetDaemonSettings", "",
       "settings { inbox_fetch_interval_seconds: 300 }", R"({"inboxFetchIntervalSeconds":300})"},
      {"get_daemon_settings", "{}", "GetDaemonSettings", "", "", "error: Daemon returned no settings"},
      {"save_daemon_settings", R"({"inboxFetchIntervalSeconds":300})", "UpdateDaemonSettings",
       "inbox_fetch_interval_seconds: 300", "settings { inbox_fetch_interval_seconds: 600 }",
       R"({"inboxFetchIntervalSeconds":600})"},
      {"save_daemon_settings", R"({"inboxFetchIntervalSeconds":0})", "UpdateDaemonSettings", "", "",
       "error: Daemon returned no settings"},
      {"list_accounts", R"({"accountId":"ignored"})", "ListAccounts", "",
       R"(accounts { id: "b" identity: "b@x" } accounts { id: "a" display_name: "Ann" identity: "a@x" })",
       R"([{"id":"b","displayName":"","identity":"b@x"},{"id":"a","displayName":"Ann","identity":"a@x"}])"},
      {"list_accounts", "{}", "ListAccounts", "", "", "[]"},
      {"list_mailboxes", R"({"accountId":"a"})", "ListMailboxes", R"(account_id: "a")",
       R"(mailboxes { account_id: "a" hash: "9" path: "INBOX" name: "INBOX" special_usage: "Inbox" subscribed: true
                      total: 5000000000 unseen: 2 synced: true })",
       R"([{"accountId":"a","hash":"9","path":"INBOX","name":"INBOX","specialUsage":"Inbox","subscribed":true,)"
       R"("total":5000000000,"unseen":2,"selectable":true,"synced":true,"personal":true,"behindListing":false}])"},
      // A level without mail says so; a daemon that does not send the flag lists selectable mailboxes. A mailbox
      // never synced by a pass of its own says so; one without the flag counts as synced. A mailbox of a shared
      // namespace says so; one without the flag counts as the user's own. One the last listing showed ahead of
      // its cache says so.
      {"list_mailboxes", R"({"accountId":"a"})", "ListMailboxes", R"(account_id: "a")",
       R"(mailboxes { account_id: "a" hash: "7" path: "Projects" name: "Projects" selectable: false }
          mailboxes { account_id: "a" hash: "8" path: "Projects/Q3" name: "Q3" selectable: true synced: false }
          mailboxes { account_id: "a" hash: "6" path: "Public/Sent" name: "Sent" personal: false
                      behind_listing: true })",
       R"([{"accountId":"a","hash":"7","path":"Projects","name":"Projects","specialUsage":"","subscribed":false,)"
       R"("total":0,"unseen":0,"selectable":false,"synced":true,"personal":true,"behindListing":false},)"
       R"({"accountId":"a","hash":"8","path":"Projects/Q3","name":"Q3","specialUsage":"","subscribed":false,)"
       R"("total":0,"unseen":0,"selectable":true,"synced":false,"personal":true,"behindListing":false},)"
       R"({"accountId":"a","hash":"6","path":"Public/Sent",)"
       R"("name":"Sent","specialUsage":"","subscribed":false,"total":0,"unseen":0,"selectable":true,"synced":true,)"
       R"("personal":false,"behindListing":true}])"},
      {"list_mailboxes", R"({"accountId":""})", "ListMailboxes", "", "", "[]"},
      {"list_messages", R"({"accountId":"a","mailbox":" INBOX ","limit":4294967295,"offset":1,"query":"hello world"})",
       "ListMessages", R"(account_id: "a" mailbox: " INBOX " limit: 4294967295 offset: 1 query: "hello world")",
       "messages { " + message_text + " }", "[" + message_json + "]"},
      {"list_threads", R"({"accountId":"a","limit":0,"offset":0})", "ListThreads", R"(account_id: "a")",
       R"(threads { account_id: "a" thread_id: "<t@x>" latest { )" + message_text +
           R"( } message_count: 2 unread_count: 1 has_attachments: true latest_timestamp: -5 }
          threads { account_id: "a" thread_id: "missing:7" message_count: 1 latest_timestamp: 3 })",
       R"([{"accountId":"a","threadId":"<t@x>","latest":)" + message_json +
           R"(,"messageCount":2,"unreadCount":1,"hasAttachments":true,"latestTimestamp":-5},)"
           R"({"accountId":"a","threadId":"missing:7","latest":null,"messageCount":1,"unreadCount":0,)"
           R"("hasAttachments":false,"latestTimestamp":3}])"},
      {"list_threads", R"({"accountId":"a","mailbox":null,"query":null,"limit":5,"offset":10})", "ListThreads",
       R"(account_id: "a" limit: 5 offset: 10)", "", "[]"},
      {"get_thread", R"({"accountId":"a","threadId":"<t@x>","mailbox":null})", "GetThread",
       R"(account_id: "a" thread_id: "<t@x>")",
       R"(messages { envelope_hash: "2" timestamp: 9 } messages { envelope_hash: "1" timestamp: 3 })",
       R"([{"accountId":"","mailboxHash":"","envelopeHash":"2","messageId":"","inReplyTo":"","references":[],)"
       R"("parentMessageId":"","threadId":"","threadDepth":0,"subject":"","from":"","to":"","timestamp":9,)"
       R"("seen":false,"flagged":false,"replied":false,"hasAttachments":false,"size":0},)"
       R"({"accountId":"","mailboxHash":"","envelopeHash":"1","messageId":"","inReplyTo":"","references":[],)"
       R"("parentMessageId":"","threadId":"","threadDepth":0,"subject":"","from":"","to":"","timestamp":3,)"
       R"("seen":false,"flagged":false,"replied":false,"hasAttachments":false,"size":0}])"},
      {"get_thread", R"({"accountId":"a","threadId":"t","mailbox":" Sent "})", "GetThread",
       R"(account_id: "a" thread_id: "t" mailbox: " Sent ")", "", "[]"},
      {"get_message", R"({"accountId":"a","envelopeHash":"22"})", "GetMessage",
       R"(account_id: "a" envelope_hash: "22" omit_raw: true)",
       "summary { " + message_text +
           R"( } raw: "0123456789" body_text: "Hello" headers_json: "not json {" body_html: "")",
       R"({"summary":)" + message_json +
           R"(,"bodyText":"Hello","bodyHtml":"","bodyHtmlClipped":false,"headersJson":"not json {",)"
           R"("rawSize":18446744073709551615})"},
      {"get_message", R"({"accountId":"a","envelopeHash":"22"})", "GetMessage",
       R"(account_id: "a" envelope_hash: "22" omit_raw: true)", R"(raw: "0123456789" body_html: "<p>x</p>")",
       R"({"summary":null,"bodyText":"","bodyHtml":"<p>x</p>","bodyHtmlClipped":false,"headersJson":"","rawSize":10})"},
      // A short mail's first part is the whole of it.
      {"get_message", R"({"accountId":"a","envelopeHash":"22","firstPart":true})", "GetMessage",
       R"(account_id: "a" envelope_hash: "22" omit_raw: true)", R"(raw: "0123456789" body_html: "<p>x</p>")",
       R"({"summary":null,"bodyText":"","bodyHtml":"<p>x</p>","bodyHtmlClipped":false,"headersJson":"","rawSize":10})"},
      {"sync_mail", "{}", "Sync", "", "accounts_synced: 1 mailboxes_synced: 2 messages_seen: 3 messages_stored: 4",
       R"({"accountsSynced":1,"mailboxesSynced":2,"messagesSeen":3,"messagesStored":4})"},
      {"sync_mail", R"({"accountId":null,"mailbox":"*"})", "Sync", R"(mailbox: "*")", "",
       R"({"accountsSynced":0,"mailboxesSynced":0,"messagesSeen":0,"messagesStored":0})"},
      {"set_message_flags", R"({"accountId":"a","mailboxHash":"1","envelopeHash":"2","seen":false})", "SetFlags",
       R"(account_id: "a" mailbox_hash: "1" envelope_hash: "2" seen: false)", R"(operation_id: "op-1")",
       R"({"operationId":"op-1"})"},
      {"set_message_flags", R"({"accountId":"a","mailboxHash":" 1 ","envelopeHash":"2","seen":null,"flagged":true})",
       "SetFlags", R"(account_id: "a" mailbox_hash: " 1 " envelope_hash: "2" flagged: true)", "",
       R"({"operationId":""})"},
      {"set_message_flags", R"({"accountId":"","mailboxHash":"1","envelopeHash":"2"})", "SetFlags",
       R"(mailbox_hash: "1" envelope_hash: "2")", R"(operation_id: "op-2")", R"({"operationId":"op-2"})"},
      {"copy_message", R"({"accountId":"a","sourceMailboxHash":"1","destinationMailbox":"archive","envelopeHash":"2"})",
       "CopyMessage", R"(account_id: "a" source_mailbox_hash: "1" destination_mailbox: "archive" envelope_hash: "2")",
       R"(operation_id: "op-3")", R"({"operationId":"op-3"})"},
      {"move_message", R"({"accountId":"a","sourceMailboxHash":"1","destinationMailbox":"Trash","envelopeHash":"2"})",
       "MoveMessage", R"(account_id: "a" source_mailbox_hash: "1" destination_mailbox: "Trash" envelope_hash: "2")",
       R"(operation_id: "op-4")", R"({"operationId":"op-4"})"},
      {"delete_message", R"({"accountId":"a","mailboxHash":"1","envelopeHash":"2"})", "DeleteMessage",
       R"(account_id: "a" mailbox_hash: "1" envelope_hash: "2")", R"(operation_id: "op-5")",
       R"({"operationId":"op-5"})"},
      {"list_pending_operations", R"({"includeFinished":true,"limit":0})", "ListPendingOperations",
       "include_finished: true", "operations { " + std::string(kOperationText) + " }",
       "[" + std::string(kOperationJson) + "]"},
      {"list_pending_operations", R"({"accountId":" a ","includeFinished":false,"limit":1000})",
       "ListPendingOperations", R"(account_id: " a " limit: 1000)", "", "[]"},
      {"retry_pending_operation", R"({"operationId":"op-1"})", "RetryPendingOperation", R"(operation_id: "op-1")",
       "operation { " + std::string(kOperationText) + " }", kOperationJson},
      {"retry_pending_operation", R"({"operationId":""})", "RetryPendingOperation", "", "",
       "error: Daemon returned no pending operation"},
      {"enqueue_send",
       R"({"accountId":"a","to":["b@x","","c@x"],"subject":"S","body":"B","references":["<r1>","<r2>"],)"
       R"("flush":false,"from":null})",
       "EnqueueSend",
       R"(account_id: "a" to: "b@x" to: "" to: "c@x" subject: "S" body: "B" references: "<r1>" references: "<r2>")",
       R"(outbox_id: "o-1")", R"({"outboxId":"o-1","flush":null,"flushError":null})"},
      {"enqueue_send",
       R"({"accountId":"a","from":"Me <m@x>","to":[],"subject":"","body":"","inReplyTo":"<p@x>",)"
       R"("references":[],"flush":false})",
       "EnqueueSend", R"(account_id: "a" from: "Me <m@x>" in_reply_to: "<p@x>")", R"(outbox_id: "o-2")",
       R"({"outboxId":"o-2","flush":null,"flushError":null})"},
      {"list_outbox", R"({"accountId":null,"includeSent":true,"limit":10})", "ListOutbox",
       "include_sent: true limit: 10",
       R"(entries { id: "o-1" account_id: "a" status: "sent" attempts: 1 created_at: 5 updated_at: 6 sent_at: 6 }
          entries { id: "o-2" account_id: "a" status: "queued" })",
       R"([{"id":"o-1","accountId":"a","status":"sent","attempts":1,"lastError":"","createdAt":5,"updatedAt":6,)"
       R"("sentAt":6},{"id":"o-2","accountId":"a","status":"queued","attempts":0,"lastError":"","createdAt":0,)"
       R"("updatedAt":0,"sentAt":0}])"},
      {"flush_outbox", "{}", "FlushOutbox", "", "", R"({"attempted":0,"sent":0,"failed":0,"refused":[]})"},
      {"flush_outbox", R"({"accountId":"a"})", "FlushOutbox", R"(account_id: "a")", "attempted: 2 sent: 1 failed: 1",
       R"({"attempted":2,"sent":1,"failed":1,"refused":[]})"},
      {"delete_outbox_message", R"({"outboxId":"o-1"})", "DeleteOutboxMessage", R"(outbox_id: "o-1")", "", "null"},
  };
}

// Runs the rows in order against one daemon, which keeps the requests of earlier rows. A row is
// therefore checked against the newest request of its method and not against the whole list.
TEST_F(DaemonCommandsTest, EveryCommandSendsItsRequestAndAnswersExactJson) {
  // Counts, for each method, the rows that have already run.
  std::map<std::string, size_t> seen_requests;
  for (const auto& c : command_cases()) {
    const auto response_type = c.method + "Response";
    // Scripted anew for each row, since several rows share a method and expect different replies.
    daemon_->reply(c.method, *message(response_type, c.response));
    auto outcome = run(c.command, c.arguments);
    // Puts values and errors into one text, so a row can expect either with the same column.
    const auto answer = outcome ? *outcome : "error: " + outcome.error();
    EXPECT_EQ(answer, c.expected) << c.command << " " << c.arguments;

    // The count before the increment is the position of this row's request. For the second
    // GetThread row it is 1, so two requests must be there and the one at position 1 is compared.
    const auto index = seen_requests[c.method]++;
    const auto sent = daemon_->requests(c.method);
    // Has to stop the test on a mismatch, because the next check reads `sent[index]`. It also
    // shows that a command made exactly one call of its method.
    ASSERT_EQ(sent.size(), index + 1) << c.command << " made one call";
    // Same content gives the same bytes: fields go out in field-number order, and a
    // present false flag is written while an absent one is not.
    EXPECT_EQ(sent[index], message(c.method + "Request", c.request)->SerializeAsString())
        << c.command << " " << c.arguments;
  }
  // The two come from the two flush_outbox rows. A further row for that command changes this
  // number, while an enqueue_send row without a flush must not.
  EXPECT_EQ(daemon_->requests("FlushOutbox").size(), 2u) << "enqueue_send without flush asks for none";
}

// ----- enqueue_send with a flush ---------------------------------------------------------

constexpr const char* kSendArguments =
    R"({"accountId":"a","to":["b@x"],"subject":"S","body":"B","references":[],"flush":true})";

TEST_F(DaemonCommandsTest, EnqueueSendWithFlushReportsTheFlushOfTheSameAccount) {
  // Both replies are scripted because one command makes two calls: the message is queued first,
  // and the flush follows.
  daemon_->reply("EnqueueSend", *message("EnqueueSendResponse", R"(outbox_id: "o-9")"));
  daemon_->reply("FlushOutbox", *message("FlushOutboxResponse", "attempted: 2 sent: 1 failed: 1"));
  EXPECT_EQ(run_ok("enqueue_send", kSendArguments),
            R"({"outboxId":"o-9","flush":{"attempted":2,"sent":1,"failed":1,"refused":[]},"flushError":null})");
  // The command has a single account argument, and it has to reach the second call as well.
  // Without it the flush request would name no account.
  EXPECT_EQ(daemon_->request<v1::FlushOutboxRequest>("FlushOutbox").account_id(), "a");
}

TEST_F(DaemonCommandsTest, AFailedFlushStillAnswersTheQueuedMessage) {
  daemon_->reply("EnqueueSend", *message("EnqueueSendResponse", R"(outbox_id: "o-9")"));
  // The message is already in the outbox when this call fails. An error for the whole command
  // would hide the outbox id, so the failure goes into `flushError` and `flush` stays null.
  daemon_->fail("FlushOutbox", grpc::Status(grpc::StatusCode::INTERNAL, "No account configured with id `gone`"));
  EXPECT_EQ(run_ok("enqueue_send", kSendArguments),
            R"({"outboxId":"o-9","flush":null,"flushError":"status: Internal, message: \"No account configured )"
            R"(with id `gone`\", details: [], metadata: {}"})");
  // The failed flush must not lead to the message being queued a second time.
  EXPECT_EQ(daemon_->requests("EnqueueSend").size(), 1u);
}

TEST_F(DaemonCommandsTest, AFailedEnqueueIsAnErrorAndAsksForNoFlush) {
  // With no outbox id there is nothing to report beside the error, so here the whole command
  // fails, in contrast to a failed flush.
  daemon_->fail("EnqueueSend", grpc::Status(grpc::StatusCode::INTERNAL, "At least one recipient is required"));
  EXPECT_EQ(run("enqueue_send", kSendArguments).error(),
            R"(status: Internal, message: "At least one recipient is required", details: [], metadata: {})");
  // The arguments ask for a flush, so an empty list shows that the failure ended the command
  // before its second call.
  EXPECT_TRUE(daemon_->requests("FlushOutbox").empty());
}

// ----- Errors -----------------------------------------------------------------------------

TEST_F(DaemonCommandsTest, TheDaemonsRefusalBecomesTheStatusText) {
  // The status code is spelled as a name without underscores in the answer: INVALID_ARGUMENT
  // becomes InvalidArgument.
  daemon_->fail("ListThreads", grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "account_id is required"));
  EXPECT_EQ(run("list_threads", R"({"accountId":"","limit":0,"offset":0})").error(),
            R"(status: InvalidArgument, message: "account_id is required", details: [], metadata: {})");
  // The quote inside the message has to be escaped in the answer, and metadata sent along with the
  // failure has to be listed there.
  daemon_->fail("Sync", grpc::Status(grpc::StatusCode::INTERNAL, "No IMAP mailbox matched selector `x\"y`"),
                {{"x-request", "42"}});
  // The raw string holds JSON in which `\"` stands for one quote, so the selector itself is `x"y`.
  EXPECT_EQ(run("sync_mail", R"({"mailbox":"x\"y"})").error(),
            R"(status: Internal, message: "No IMAP mailbox matched selector `x\"y`", details: [], )"
            R"(metadata: {"x-request": "42"})");
  // A method the daemon does not know.
  EXPECT_EQ(run("list_outbox", R"({"includeSent":false,"limit":0})").error(),
            R"(status: Unimplemented, message: "", details: [], metadata: {})");
}

TEST_F(DaemonCommandsTest, UnknownFieldsInRepliesAreSkipped) {
  // Built by hand and not from text, because unknown fields have no names that the text form could
  // use.
  v1::ListAccountsResponse response;
  auto* account = response.add_accounts();
  account->set_id("a");
  // One unknown field sits inside an account and one on the reply itself, each with a different
  // wire type, so skipping is checked at both levels. The known `id` must still come through.
  account->GetReflection()->MutableUnknownFields(account)->AddLengthDelimited(42, "later addition");
  response.GetReflection()->MutableUnknownFields(&response)->AddVarint(99, 7);
  daemon_->reply("ListAccounts", response);
  EXPECT_EQ(run_ok("list_accounts"), R"([{"id":"a","displayName":"","identity":""}])");
}

// In both replies the first account is intact. The answer must still be an error and not a list of
// one, which would look complete to the window.
TEST_F(DaemonCommandsTest, AnUndecodableReplyFailsTheWholeList) {
  // accounts { id: "ok" }, then an account whose id is not UTF-8, or whose length runs
  // past the end of the reply.
  // The texts are those of the control program's client, which decodes the same way.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {std::string("\x0a\x04\x0a\x02ok\x0a\x03\x0a\x01\xff", 11),
       R"(status: Internal, message: "failed to decode Protobuf message: Account.id: invalid string value: data )"
       R"(is not UTF-8 encoded", details: [], metadata: {})"},
      {std::string("\x0a\x04\x0a\x02ok\x0a\x09\x0a\x01x", 11),
       R"(status: Internal, message: "failed to decode Protobuf message: invalid wire format", details: [], )"
       R"(metadata: {})"}};
  for (const auto& [bytes, text] : replies) {
    // Sent as raw bytes, since a typed message is not a way to produce a broken encoding.
    daemon_->reply_bytes("ListAccounts", bytes);
    auto outcome = run("list_accounts");
    // Stops the test if a value came back, because the next line reads `error()`, which needs a
    // failed outcome.
    ASSERT_FALSE(outcome) << outcome.value_or("");
    EXPECT_EQ(outcome.error(), text);
  }
}

TEST_F(DaemonCommandsTest, AReplyWithoutAMessageIsAnError) {
  // Ending the call with status OK and no reply gives a stream that succeeded but carried no
  // message. The client must report that as an error instead of answering with an empty list.
  daemon_->fail("ListAccounts", grpc::Status::OK);
  auto outcome = run("list_accounts");
  ASSERT_FALSE(outcome) << outcome.value_or("");
  EXPECT_EQ(outcome.error(), R"(status: Internal, message: "Missing response message.", details: [], metadata: {})");
  // An empty message is a reply: all its fields at their defaults.
  daemon_->reply("ListAccounts", v1::ListAccountsResponse());
  // The contrast to the case above: here a message arrived, though it has no content, so the
  // answer is an empty list.
  EXPECT_EQ(run_ok("list_accounts"), "[]");
}

TEST_F(DaemonCommandsTest, ArgumentErrorsSendNothingAndCreateNoChannel) {
  // Each row has at least one argument that is missing or of the wrong kind. The enqueue_send rows
  // without `references` or `flush` show that these two are required, although an empty list and
  // false are accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"list_mailboxes", R"({"account_id":"a"})"},
      {"get_message", R"({"accountId":null,"envelopeHash":"1"})"},
      {"list_threads", R"({"limit":"10","offset":0})"},
      {"list_threads", R"({"accountId":"a","limit":-1,"offset":0})"},
      {"list_threads", R"({"accountId":"a","limit":1,"offset":2.5})"},
      {"set_message_flags", R"({"accountId":"a","mailboxHash":"1","envelopeHash":"2","seen":"true"})"},
      {"set_message_flags", R"({"accountId":"a","mailboxHash":"1","envelopeHash":"2","flagged":1})"},
      {"enqueue_send", R"({"accountId":"a","to":"b@x","subject":"","body":"","references":[],"flush":true})"},
      {"enqueue_send", R"({"accountId":"a","to":["b@x",1],"subject":"","body":"","references":[],"flush":true})"},
      {"enqueue_send", R"({"accountId":"a","to":[],"subject":"","body":"","flush":true})"},
      {"enqueue_send", R"({"accountId":"a","to":[],"subject":"","body":"","references":[]})"},
      {"list_outbox", R"({"includeSent":"true","limit":0})"},
      {"list_pending_operations", R"({"limit":0})"},
      {"save_daemon_settings", R"({"inboxFetchIntervalSeconds":60.5})"},
      {"sync_mail", R"({"accountId":7})"},
      {"retry_pending_operation", "{}"},
      {"delete_outbox_message", "{}"},
  };
  // No reply is scripted on the daemon, so a command that went ahead despite a bad argument would
  // fail with a status text, which does not match the prefix below.
  for (const auto& [command, arguments] : cases) {
    auto outcome = run(command, arguments);
    ASSERT_FALSE(outcome) << command << " " << arguments;
    EXPECT_TRUE(outcome.error().starts_with("Invalid argument `")) << outcome.error();
    // The name is looked for separately, because the argument named before it differs from row to
    // row.
    EXPECT_NE(outcome.error().find("for command `" + command + "`"), std::string::npos) << outcome.error();
  }
  // Both arguments are wrong here. That `accountId` is the one reported fixes the reading order:
  // it comes before `limit`.
  EXPECT_EQ(run("list_threads", R"({"limit":"10","offset":0})").error(),
            "Invalid argument `accountId` for command `list_threads`: missing required key `accountId`");
  // The requests are counted over the whole daemon, so this covers each row above and not just the
  // last one.
  EXPECT_EQ(daemon_->total_requests(), 0u);
  // Commands have to read their arguments before they ask for the channel. If one asked earlier,
  // the channel would exist by now.
  EXPECT_EQ(channel_->channel(), nullptr);
}

TEST_F(DaemonCommandsTest, UnknownNamesAreLeftToTheShell) {
  // Near misses of a real name, differing in a capital, a trailing space or the spelling, then an
  // empty name and the name of the dispatcher function itself. Names must match exactly.
  for (const std::string name : {"List_threads", "list_threads ", "listThreads", "", "dispatch_command"}) {
    // Declared before the call, so that it is still there when the reply is destroyed.
    bool answered = false;
    CommandCall call{name, CommandArguments::from_json(json::object()),
                     CommandReply([&answered](CommandOutcome) { answered = true; })};
    // A return of false means that the call still belongs to the caller, with its reply unanswered
    // and not moved away.
    EXPECT_FALSE(dispatch_command(*context_, call)) << name;
    EXPECT_FALSE(answered) << name;
    // Works just because the dispatcher left the reply alone. Had it been taken, the flag below
    // could not be set by this answer.
    call.reply.fail(command_not_found_text(name));  // what the shell does with it
    EXPECT_TRUE(answered);
  }
  EXPECT_EQ(command_not_found_text("listThreads"), "Command `listThreads` not found");
}

// Arguments must be a JSON object; null stands for none. Anything else is refused before
// any argument is read or any call made, while an unknown name stays the shell's to answer.
TEST_F(DaemonCommandsTest, ArgumentsThatAreNoObjectAreRefused) {
  struct Case {
    std::string command;
    std::string arguments;
    std::string expected;  // the answer, or "error: <text>"
  };
  // The two rows with null behave as if no arguments were given: list_mailboxes then misses its
  // required key, while list_accounts needs none and reaches the daemon. The other rows differ in
  // the JSON kind that the error names.
  const Case cases[] = {
      {"list_accounts", R"(["a"])",
       "error: Invalid arguments for command `list_accounts`: invalid type: sequence, expected an object of "
       "arguments"},
      {"list_threads", R"("accountId")",
       "error: Invalid arguments for command `list_threads`: invalid type: string \"accountId\", expected an object "
       "of arguments"},
      {"flush_outbox", "5",
       "error: Invalid arguments for command `flush_outbox`: invalid type: integer `5`, expected an object of "
       "arguments"},
      {"open_external_url", "true",
       "error: Invalid arguments for command `open_external_url`: invalid type: boolean `true`, expected an object "
       "of arguments"},
      {"list_mailboxes", "null",
       "error: Invalid argument `accountId` for command `list_mailboxes`: missing required key `accountId`"},
      {"list_accounts", "null", "[]"},
  };
  // Needed for the last row alone, the one that gets as far as a call.
  daemon_->reply("ListAccounts", v1::ListAccountsResponse());
  for (const auto& c : cases) {
    auto outcome = run(c.command, c.arguments);
    EXPECT_EQ(outcome ? *outcome : "error: " + outcome.error(), c.expected) << c.command << " " << c.arguments;
  }
  EXPECT_EQ(daemon_->total_requests(), 1u);  // the one list_accounts without arguments

  bool answered = false;
  // Both the name and the arguments are wrong. A return of false shows that the name is looked up
  // before the arguments are checked; the other order would answer a call that belongs to the
  // shell.
  CommandCall unknown{"no_such_command", CommandArguments::from_json(json::array()),
                      CommandReply([&answered](CommandOutcome) { answered = true; })};
  EXPECT_FALSE(dispatch_command(*context_, unknown));
  EXPECT_FALSE(answered);
  unknown.reply.fail(command_not_found_text("no_such_command"));
}

// ----- Concurrency ----------------------------------------------------------------------

TEST_F(DaemonCommandsTest, ABlockedSyncDoesNotHoldUpOtherCommands) {
  connect_first();
  // From here on the daemon accepts Sync calls but does not answer them until they are released.
  daemon_->hold("Sync");
  daemon_->reply("Sync", *message("SyncResponse", "accounts_synced: 1"));
  daemon_->reply("ListAccounts", *message("ListAccountsResponse", R"(accounts { id: "a" })"));
  // More syncs in flight than the runtime has threads.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(start("sync_mail", "{}", "sync" + std::to_string(i)));
  // Without this wait the list call could overtake the syncs, and the test would pass without a
  // sync being in flight.
  daemon_->wait_for_requests("Sync", 4);
  ASSERT_TRUE(start("list_accounts", "{}", "accounts"));
  EXPECT_EQ(*answers_.wait("accounts"), R"([{"id":"a","displayName":"","identity":""}])");
  // Still the sole answer at this point, which shows that the syncs were pending the whole time
  // and that the list did not wait for them.
  EXPECT_EQ(answers_.order(), std::vector<std::string>{"accounts"});

  daemon_->release("Sync");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*answers_.wait("sync" + std::to_string(i)),
              R"({"accountsSynced":1,"mailboxesSynced":0,"messagesSeen":0,"messagesStored":0})");
  }
  // Four syncs and one list make five. A call answered twice would raise the count.
  EXPECT_EQ(answers_.order().size(), 5u) << "every call answered exactly once";
}

TEST_F(DaemonCommandsTest, AnswersComeInCompletionOrder) {
  connect_first();
  // Holds the first command back, so that the second one is certain to finish earlier.
  daemon_->hold("ListThreads");
  daemon_->reply("ListThreads", *message("ListThreadsResponse", ""));
  daemon_->reply("ListMessages", *message("ListMessagesResponse", ""));
  ASSERT_TRUE(start("list_threads", R"({"accountId":"a","limit":0,"offset":0})", "first"));
  // Makes sure that the first call has reached the daemon before the second one starts, so the
  // start order is fixed.
  daemon_->wait_for_requests("ListThreads", 1);
  ASSERT_TRUE(start("list_messages", R"({"accountId":"a","limit":0,"offset":0})", "second"));
  // The second answer has to be in before the first call is released; otherwise both could arrive
  // at nearly the same time and in either order.
  answers_.wait("second");
  daemon_->release("ListThreads");
  answers_.wait("first");
  EXPECT_EQ(answers_.order(), (std::vector<std::string>{"second", "first"}));
}

// Stands in for a window that receives answers; the reply made for it must cope with the window
// being gone.
struct Window {
  std::vector<CommandOutcome> delivered;
};

TEST_F(DaemonCommandsTest, AReplyForAClosedWindowIsDropped) {
  connect_first();
  daemon_->hold("ListAccounts");
  daemon_->reply("ListAccounts", *message("ListAccountsResponse", ""));
  auto window = std::make_shared<Window>();
  // The callback gets the window as a parameter and does not capture it. A captured shared pointer
  // would keep the window alive and defeat the test.
  CommandCall call{
      "list_accounts", CommandArguments::from_json(json::object()),
      reply_to<Window>(window, [](Window& w, CommandOutcome outcome) { w.delivered.push_back(std::move(outcome)); })};
  ASSERT_TRUE(dispatch_command(*context_, call));
  // The call must be in flight when the window goes away. Without the wait the window could close
  // before the daemon had seen the request.
  daemon_->wait_for_requests("ListAccounts", 1);
  window.reset();  // the window closes while the daemon works
  daemon_->release("ListAccounts");
  // The context's runtime and the channel carry on: a later call is answered normally.
  daemon_->reply("ListAccounts", *message("ListAccountsResponse", ""));
  // The dropped answer itself leaves nothing to look at, so the test checks that the same context
  // still serves a new call.
  EXPECT_EQ(run_ok("list_accounts"), "[]");
}

// ----- The daemon goes away and comes back ------------------------------------------------

TEST_F(DaemonCommandsTest, DaemonDownGivesUnavailableThenSucceedsOnceItIsBack) {
  daemon_->reply("ListAccounts", *message("ListAccountsResponse", R"(accounts { id: "a" })"));
  ASSERT_EQ(run_ok("list_accounts"), R"([{"id":"a","displayName":"","identity":""}])");
  // Remembered before the daemon goes, because the channel keeps its endpoint and the new daemon
  // has to listen on the same port.
  const int port = daemon_->port();
  // Destroys the fake server while the channel to it stays open on the client's side.
  daemon_.reset();

  auto down = run("list_accounts");
  ASSERT_FALSE(down);
  // Just the start is compared, since the rest of the text comes from gRPC and the system.
  EXPECT_TRUE(down.error().starts_with("status: Unavailable, message: ")) << down.error();
  // A daemon that is down is a result of this command and not a failure of it: the answer is a
  // value with `connected` false and the reason under `error`.
  auto status = json::parse(run_ok("daemon_status"));
  EXPECT_EQ(status["connected"], false);
  // "unhealthy" is for an endpoint that is usable but does not answer. An endpoint that cannot be
  // used at all gives "disconnected", as a later test shows.
  EXPECT_EQ(status["status"], "unhealthy");
  EXPECT_EQ(status["version"], nullptr);
  EXPECT_EQ(status["cacheRevision"], nullptr);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("status: Unavailable, message: "));

  // A new server on the old port. It starts without scripted replies, so the list has to be
  // scripted again, this time with another id.
  daemon_ = std::make_unique<FakeDaemon>(port);
  daemon_->reply("ListAccounts", *message("ListAccountsResponse", R"(accounts { id: "back" })"));
  // The same shared channel finds the daemon again by itself.
  ASSERT_TRUE(channel_->channel()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  // The id "back" shows that the answer came from the new daemon over the channel that was opened
  // for the old one.
  EXPECT_EQ(run_ok("list_accounts"), R"([{"id":"back","displayName":"","identity":""}])");
}

// ----- daemon_status --------------------------------------------------------------------

TEST_F(DaemonCommandsTest, DaemonStatusOfAHealthyDaemon) {
  // The command combines two calls, Health and GetVersion, so both need a reply.
  daemon_->reply("Health", *message("HealthResponse", R"(status: "ok" cache_revision: "17.42")"));
  daemon_->reply("GetVersion", *message("GetVersionResponse", R"(version: "0.1.0")"));
  // The unknown key `extra` is ignored. The endpoint is joined in at run time because the fake
  // daemon's port is not fixed in the test.
  EXPECT_EQ(run_ok("daemon_status", R"({"extra":true})"),
            R"({"endpoint":")" + daemon_->endpoint() +
                R"(","connected":true,"status":"ok","version":"0.1.0","error":null,"cacheRevision":"17.42"})");
}

TEST_F(DaemonCommandsTest, DaemonStatusPassesAnyHealthTextAndToleratesNoVersion) {
  // GetVersion is left without a reply on purpose, so that call fails. The status text has a
  // trailing space, which must come through unchanged.
  daemon_->reply("Health", *message("HealthResponse", R"(status: "OK ")"));
  // A successful Health call is enough for `connected`, whatever its text says. The failed version
  // call gives a null version and is not reported under `error`, and a cache revision that was not
  // sent is null too.
  EXPECT_EQ(run_ok("daemon_status"), R"({"endpoint":")" + daemon_->endpoint() +
                                         R"(","connected":true,"status":"OK ","version":null,"error":null,)"
                                         R"("cacheRevision":null})");
  EXPECT_EQ(daemon_->requests("Health").size(), 1u);
  // The version was asked for once, so the null above stands for a failed call and not for one
  // that was skipped.
  EXPECT_EQ(daemon_->requests("GetVersion").size(), 1u);
}

TEST_F(DaemonCommandsTest, DaemonStatusWithAnUnusableEndpoint) {
  // The first endpoint has no host and the second uses https. Both are refused as endpoints,
  // before there is a connection to try.
  for (const std::string endpoint : {"http://", "https://127.0.0.1:1"}) {
    // Leaves the fixture's daemon running but unused; from here on the commands go to the endpoint
    // given.
    make_context(endpoint);
    auto status = json::parse(run_ok("daemon_status"));
    // The answer repeats the endpoint as configured, also when it is unusable, so a user can see
    // what was tried.
    EXPECT_EQ(status["endpoint"], endpoint);
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["status"], "disconnected");
    // The reason that follows the endpoint differs between the two cases, so just the part in
    // front of it is compared.
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("Invalid daemon endpoint " + endpoint + ": "));
  }
}

// ----- Deadlines ------------------------------------------------------------------------

// A daemon that takes a call and never answers it, as one that stands still does (stopped
// by a debugger, job control or a frozen cgroup). The daemon here is the FAKE, which holds
// calls on demand. A read fails at the deadline of reads, as not answered in time; a sync,
// which waits on mail servers, keeps the longer deadline of its kind and is answered when
// the daemon goes on.
TEST_F(DaemonCommandsTest, ACallTheDaemonDoesNotAnswerEndsAtTheDeadlineOfItsKind) {
  const std::string endpoint = daemon_->endpoint();
  // The first duration is for quick calls and the second for slow ones. With 300 ms the list runs
  // out of time soon, while the 5 minutes for a sync cannot end within the test's waits of 30 s.
  channel_ = std::make_shared<DaemonChannel>([endpoint] { return endpoint; },
                                             CallDeadlines{std::chrono::milliseconds(300), std::chrono::minutes(5)});
  // The context made by the fixture still uses the old channel with its default deadlines, so it
  // has to be replaced as well.
  context_ = std::make_unique<CommandContext>(channel_);
  daemon_->reply("ListThreads", v1::ListThreadsResponse());
  daemon_->reply("Sync", v1::SyncResponse());
  // With a deadline of just 300 ms, the time for a first connection could use it up and make the
  // list call fail for the wrong reason.
  connect_first();
  daemon_->hold("ListThreads");
  daemon_->hold("Sync");
  ASSERT_TRUE(start("sync_mail", "{}", "sync"));
  // The sync has to be pending at the daemon before the list call starts, so that it has waited at
  // least as long when the list call gives up.
  daemon_->wait_for_requests("Sync", 1, std::chrono::seconds(30));
  const auto list = run("list_threads", R"({"accountId":"a","limit":50,"offset":0})");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().starts_with("status: DeadlineExceeded, ")) << list.error();
  // The list call has ended and the sync has not, although it started earlier. The label ends in 1
  // because the sync went through `start`, which does not count.
  EXPECT_EQ(answers_.order(), std::vector<std::string>{"list_threads#1"});
  daemon_->release("Sync");
  EXPECT_TRUE(answers_.wait("sync").has_value());
  // Lifts the hold, so the next list call can be answered. The missed deadline must not have made
  // the channel unusable.
  daemon_->release("ListThreads");
  EXPECT_EQ(run_ok("list_threads", R"({"accountId":"a","limit":50,"offset":0})"), "[]");
}

// The default deadlines. SetFlags has the short one although it changes something, since the
// command is answered with the id of a queued operation. Sync and FlushOutbox have the long one.
TEST(CallDeadlines, ByKind) {
  const CallDeadlines deadlines;
  EXPECT_EQ(deadlines.for_method("ListThreads"), std::chrono::seconds(10));
  EXPECT_EQ(deadlines.for_method("GetMessage"), std::chrono::seconds(10));
  EXPECT_EQ(deadlines.for_method("SetFlags"), std::chrono::seconds(10));
  EXPECT_EQ(deadlines.for_method("Sync"), std::chrono::minutes(5));
  EXPECT_EQ(deadlines.for_method("FlushOutbox"), std::chrono::minutes(5));
}

// ----- The endpoint from the environment -----------------------------------------------

TEST(DaemonChannelTest, AFailedHandOutIsNotRememberedAndTheEnvironmentIsReadAgain) {
  FakeDaemon daemon;
  daemon.reply("ListAccounts", v1::ListAccountsResponse());
  // Built without a function for the endpoint, so this channel takes it from the environment when
  // it is first asked to connect.
  auto channel = std::make_shared<DaemonChannel>();
  CommandContext context(channel);
  // Runs one list_accounts call and blocks until it is answered. The channel and context are the
  // same for all calls in this test, so what one call leaves behind is visible to the next.
  auto run_list = [&context] {
    std::promise<CommandOutcome> answer;
    CommandCall call{"list_accounts", CommandArguments::from_json(json::object()),
                     CommandReply([&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); })};
    EXPECT_TRUE(dispatch_command(context, call));
    return answer.get_future().get();
  };
  {
    wrenbox_core::testing::ScopedEnv env("WRENBOXD_ENDPOINT", "");
    EXPECT_EQ(run_list().error(), "Invalid daemon endpoint http://: invalid URI");
    // The repeated call must fail in the same way, and the check below shows that no channel was
    // stored by either attempt.
    EXPECT_EQ(run_list().error(), "Invalid daemon endpoint http://: invalid URI");
    EXPECT_EQ(channel->channel(), nullptr);
  }
  {
    // The value is a plain host and port without a scheme, which is accepted. The same channel
    // object that failed twice now succeeds, so the variable was read again.
    wrenbox_core::testing::ScopedEnv env("WRENBOXD_ENDPOINT", "127.0.0.1:" + std::to_string(daemon.port()));
    EXPECT_EQ(run_list(), "[]");
  }
  // Once set, the channel keeps its endpoint whatever the environment says later.
  wrenbox_core::testing::ScopedEnv env("WRENBOXD_ENDPOINT", "");
  // The variable is unusable again, as in the first block, yet the call succeeds because the
  // channel made in the second block is kept.
  EXPECT_EQ(run_list(), "[]");
}

// A user who moved the daemon to another port in accounts.toml: without WRENBOXD_ENDPOINT
// the commands reach it there, as the control program does.
TEST(DaemonChannelTest, WithoutTheVariableTheAccountsFileNamesTheDaemon) {
  FakeDaemon daemon;
  daemon.reply("ListAccounts", v1::ListAccountsResponse());
  wrenbox_core::testing::TempDir config;
  // The accounts file is looked up in a `wrenbox` folder below the configuration directory, and
  // that folder must exist before the file can be written.
  std::filesystem::create_directories(config.path() / "wrenbox");
  // Names the address of this fake daemon, whose port the commands could not find out in another
  // way here.
  wrenbox_core::testing::write_file(config.path() / "wrenbox" / "accounts.toml",
                                    "[daemon]\nlisten_addr = \"" + daemon.address() + "\"\n");
  wrenbox_core::testing::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().string());
  // The variable is removed and not set to an empty text. One that is set, for instance in the
  // shell that runs the tests, would get in the way of the file.
  wrenbox_core::testing::ScopedEnv unset("WRENBOXD_ENDPOINT", std::nullopt);
  Answers answers;
  CommandContext context(std::make_shared<DaemonChannel>());
  CommandCall call{"list_accounts", CommandArguments::from_json(json::object()), answers.reply("list")};
  ASSERT_TRUE(dispatch_command(context, call));
  EXPECT_EQ(answers.wait("list"), "[]");
  // An empty list alone would not show who sent it; the recorded request shows that this daemon
  // was the one reached.
  EXPECT_EQ(daemon.requests("ListAccounts").size(), 1u);
}

TEST(DaemonChannelTest, ConcurrentHandOutsShareOneChannel) {
  // The test starts no daemon for this address. Handing out a channel does not wait for a
  // connection, so `connect()` succeeds all the same.
  DaemonChannel channel([] { return std::string("http://127.0.0.1:1"); });
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i) {
    // The launch policy matters: without it the calls could be deferred and run one after another
    // on this thread, and nothing would compete.
    results.push_back(std::async(std::launch::async, [&channel] { return channel.connect().has_value(); }));
  }
  // `get()` also waits for the thread's result, so all eight hand-outs are finished before the
  // channel is looked at.
  for (auto& result : results) EXPECT_TRUE(result.get());
  const auto first = channel.channel();
  ASSERT_TRUE(channel.connect());
  // Compares pointers: a later hand-out must return the channel that already exists and not
  // replace it.
  EXPECT_EQ(channel.channel(), first);
}

}  // namespace
}  // namespace wrenbox_desktop_lib
