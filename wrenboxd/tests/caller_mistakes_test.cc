// A caller's mistake against the real wrenboxd over real gRPC: a name that matches nothing
// answers NOT_FOUND, input that can never be valid INVALID_ARGUMENT, each with the core's
// own sentence; the daemon logs one line naming the request, never an error of its own.
// What is no one's mistake but passes only later answers a code that says so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "support/mail_daemon.h"
#include "support/temp_dir.h"
#include "wrenbox_core/sqlite.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
using testing::call;
using testing::MailDaemon;
using testing::of_account;
using S = testing::Seeded;
using Stub = v1::Wrenbox::Stub;

// A call of one method with one request, made on the test's daemon.
using Call = std::function<grpc::Status(Stub&)>;

template <typename Request, typename Response>
Call calling(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Request request) {
  return [method, request = std::move(request)](Stub& stub) {
    Response response;
    return call(stub, method, request, &response);
  };
}

v1::ListMessagesRequest messages_in(std::string mailbox) {
  auto request = of_account<v1::ListMessagesRequest>(S::kAccount);
  request.set_mailbox(std::move(mailbox));
  return request;
}

v1::GetMessageRequest message(std::string_view account_id, std::string envelope_hash) {
  auto request = of_account<v1::GetMessageRequest>(account_id);
  request.set_envelope_hash(std::move(envelope_hash));
  return request;
}

v1::GetThreadRequest thread_of(std::string_view account_id) {
  auto request = of_account<v1::GetThreadRequest>(account_id);
  request.set_thread_id("root@example.org");
  return request;
}

v1::SetFlagsRequest seen_flag(std::string envelope_hash, bool with_change) {
  auto request = of_account<v1::SetFlagsRequest>(S::kAccount);
  request.set_mailbox_hash(std::string(S::kInbox));
  request.set_envelope_hash(std::move(envelope_hash));
  if (with_change) request.set_seen(true);
  return request;
}

v1::MoveMessageRequest move_to(std::string destination) {
  auto request = of_account<v1::MoveMessageRequest>(S::kAccount);
  request.set_source_mailbox_hash(std::string(S::kInbox));
  request.set_destination_mailbox(std::move(destination));
  request.set_envelope_hash(std::string(S::kRoot));
  return request;
}

v1::EnqueueSendRequest send(std::string_view account_id, std::vector<std::string> to) {
  auto request = of_account<v1::EnqueueSendRequest>(account_id);
  for (auto& address : to) request.add_to(std::move(address));
  request.set_subject("Hello");
  request.set_body("Hi");
  return request;
}

v1::EnqueueSendRequest send_from(std::string from) {
  auto request = send(S::kAccount, {"bob@example.org"});
  request.set_from(std::move(from));
  return request;
}

v1::DeleteOutboxMessageRequest outbox_message(std::string id) {
  v1::DeleteOutboxMessageRequest request;
  request.set_outbox_id(std::move(id));
  return request;
}

v1::RetryPendingOperationRequest operation(std::string id) {
  v1::RetryPendingOperationRequest request;
  request.set_operation_id(std::move(id));
  return request;
}

TEST(CallerMistakesTest, ANameThatMatchesNothingOrInputThatCanNeverBeValidAnswersItsOwnStatus) {
  MailDaemon daemon;
  // A second folder whose last level is "Alpha", beside "Projects/Alpha": the bare name
  // "Alpha" no longer says which.
  wrenbox_core::mail_store::MailboxRecord clients;
  clients.account_id = S::kAccount;
  clients.hash = "104";
  clients.path = "Clients/Alpha";
  clients.name = "Alpha";
  clients.permissions_json = "{}";
  auto added = daemon.store().cache().upsert_mailboxes({clients});
  ASSERT_TRUE(added) << added.error().chain_text();

  const std::string unknown = "No account configured with id `nobody`";
  const std::string ambiguous = "Mailbox `Alpha` is ambiguous: Clients/Alpha, Projects/Alpha share that name; give the "
                                "whole path";
  struct Case {
    std::string method;
    Call call;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      // Every read of an account the file does not have.
      {"ListMailboxes", calling(&Stub::ListMailboxes, of_account<v1::ListMailboxesRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      {"ListMessages", calling(&Stub::ListMessages, of_account<v1::ListMessagesRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      {"ListThreads", calling(&Stub::ListThreads, of_account<v1::ListThreadsRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      {"GetThread", calling(&Stub::GetThread, thread_of("nobody")), grpc::StatusCode::NOT_FOUND, unknown},
      {"GetMessage", calling(&Stub::GetMessage, message("nobody", std::string(S::kRoot))),
       grpc::StatusCode::NOT_FOUND, unknown},
      {"ListOutbox", calling(&Stub::ListOutbox, of_account<v1::ListOutboxRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      {"ListPendingOperations",
       calling(&Stub::ListPendingOperations, of_account<v1::ListPendingOperationsRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      // The same account named by a change, a send or a sync.
      {"EnqueueSend", calling(&Stub::EnqueueSend, send("nobody", {"bob@example.org"})), grpc::StatusCode::NOT_FOUND,
       unknown},
      {"Sync", calling(&Stub::Sync, of_account<v1::SyncRequest>("nobody")), grpc::StatusCode::NOT_FOUND, unknown},
      {"FlushOutbox", calling(&Stub::FlushOutbox, of_account<v1::FlushOutboxRequest>("nobody")),
       grpc::StatusCode::NOT_FOUND, unknown},
      // Other names that match nothing.
      {"ListMessages", calling(&Stub::ListMessages, messages_in("Nowhere")), grpc::StatusCode::NOT_FOUND,
       "No mailbox `Nowhere` is cached for account `work`"},
      {"MoveMessage", calling(&Stub::MoveMessage, move_to("Nowhere")), grpc::StatusCode::NOT_FOUND,
       "No mailbox `Nowhere` is cached for account `work`"},
      {"GetMessage", calling(&Stub::GetMessage, message(S::kAccount, "999")), grpc::StatusCode::NOT_FOUND,
       "No message `999` for account `work`"},
      {"SetFlags", calling(&Stub::SetFlags, seen_flag("999", true)), grpc::StatusCode::NOT_FOUND,
       "No message `999` in mailbox `101` for account `work`"},
      {"DeleteOutboxMessage", calling(&Stub::DeleteOutboxMessage, outbox_message("no-such-id")),
       grpc::StatusCode::NOT_FOUND, "No outbox message with id `no-such-id`"},
      {"RetryPendingOperation", calling(&Stub::RetryPendingOperation, operation("no-such-id")),
       grpc::StatusCode::NOT_FOUND, "No pending operation `no-such-id`"},
      // Input that no state of the cache or the server could make valid as it is.
      {"ListMessages", calling(&Stub::ListMessages, messages_in("Alpha")), grpc::StatusCode::INVALID_ARGUMENT,
       ambiguous},
      {"MoveMessage", calling(&Stub::MoveMessage, move_to("Alpha")), grpc::StatusCode::INVALID_ARGUMENT, ambiguous},
      {"MoveMessage", calling(&Stub::MoveMessage, move_to("INBOX")), grpc::StatusCode::INVALID_ARGUMENT,
       "Source and destination mailboxes are the same"},
      {"SetFlags", calling(&Stub::SetFlags, seen_flag(std::string(S::kRoot), false)),
       grpc::StatusCode::INVALID_ARGUMENT, "At least one flag change is required"},
      {"EnqueueSend", calling(&Stub::EnqueueSend, send(S::kAccount, {"bob@example.org", "not an address"})),
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid recipient address `not an address`"},
      {"EnqueueSend", calling(&Stub::EnqueueSend, send(S::kAccount, {})),
       grpc::StatusCode::INVALID_ARGUMENT, "At least one recipient is required"},
      {"EnqueueSend", calling(&Stub::EnqueueSend, send(S::kAccount, {"", " , "})),
       grpc::StatusCode::INVALID_ARGUMENT, "At least one recipient is required"},
      {"EnqueueSend", calling(&Stub::EnqueueSend, send_from("no-such-thing")), grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid sender address `no-such-thing`"},
      {"EnqueueSend", calling(&Stub::EnqueueSend, send_from("Ann <ann@example.org>, Bob <bob@example.org>")),
       grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid sender address `Ann <ann@example.org>, Bob <bob@example.org>`: a message has one sender"},
  };
  const size_t mark = daemon.log_mark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + ": " + c.message);
    const grpc::Status status = c.call(daemon.stub());
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Each line was written before its reply; once a later request's line has come through
  // the daemon's pipe, so have they.
  v1::SyncRequest last;
  last.set_account_id("last");
  v1::SyncResponse ignored;
  call(daemon.stub(), &Stub::Sync, last, &ignored);
  const std::string last_line = "Sync request account=last";
  ASSERT_TRUE(daemon.process().wait_for_error_output(last_line)) << daemon.log_since(mark);
  const std::string log = daemon.log_since(mark);
  const std::string before_last = log.substr(0, log.find(last_line));
  for (const auto& c : cases) {
    EXPECT_NE(before_last.find("INFO  grpc] Request refused method=" + c.method + ": " + c.message + "\n"),
              std::string::npos)
        << c.method << ": " << c.message;
  }
  EXPECT_EQ(before_last.find("Request failed"), std::string::npos) << before_last;
  // Nothing was queued by any of them.
  v1::ListOutboxResponse outbox;
  ASSERT_TRUE(call(daemon.stub(), &Stub::ListOutbox, v1::ListOutboxRequest(), &outbox).ok());
  EXPECT_EQ(outbox.entries_size(), 0);
  v1::ListPendingOperationsResponse operations;
  ASSERT_TRUE(
      call(daemon.stub(), &Stub::ListPendingOperations, v1::ListPendingOperationsRequest(), &operations).ok());
  EXPECT_EQ(operations.operations_size(), 0);
}

// What no request can mend but time or the user can: a server out of reach and a store
// another writer holds past the wait answer UNAVAILABLE, gRPC's "try again later", and the
// same call passes once the writer is done; an accounts file half edited answers
// FAILED_PRECONDITION. Each leaves a warning, never an error of the daemon's own.
TEST(CallerMistakesTest, WhatOnlyTimeOrTheUserMendsAnswersACodeThatSaysSo) {
  MailDaemon daemon;
  auto& stub = daemon.stub();
  const auto accounts_file = daemon.home().accounts_file();
  const std::string parsing = "Parsing " + accounts_file.string();
  const Call star = calling(&Stub::SetFlags, seen_flag(std::string(S::kRoot), true));
  struct Case {
    std::string condition;
    std::function<grpc::Status()> call;  // brings the condition about, calls, and ends it
    grpc::StatusCode code;
    std::string message_start;
    std::string logged;  // how its log line starts
  };
  const Case cases[] = {
      // The seeded account's servers are a loopback port nothing listens on.
      {"server out of reach", [&] { return calling(&Stub::Sync, of_account<v1::SyncRequest>(S::kAccount))(stub); },
       grpc::StatusCode::UNAVAILABLE, "Connecting IMAP account `work` failed",
       "WARN  grpc] Request failed: Connecting IMAP account `work` failed"},
      {"store held by another writer",
       [&] {
         auto other = wrenbox_core::sqlite::Connection::open(daemon.store().database_file(), SQLITE_OPEN_READWRITE);
         EXPECT_TRUE(other && other->execute("BEGIN IMMEDIATE"));
         const grpc::Status status = star(stub);
         EXPECT_TRUE(other && other->execute("COMMIT"));
         return status;
       },
       grpc::StatusCode::UNAVAILABLE, "database is locked", "WARN  grpc] Request failed: database is locked"},
      {"accounts file half edited",
       [&] {
         const std::string text = wrenbox_core::testing::read_file(accounts_file);
         wrenbox_core::testing::write_file(accounts_file, text + "\n[[accounts\n");
         const grpc::Status status = calling(&Stub::Sync, of_account<v1::SyncRequest>(S::kAccount))(stub);
         wrenbox_core::testing::write_file(accounts_file, text);
         return status;
       },
       grpc::StatusCode::FAILED_PRECONDITION, parsing, "WARN  grpc] Request refused method=Sync: " + parsing + ": "},
  };
  const size_t mark = daemon.log_mark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_TRUE(status.error_message().starts_with(c.message_start)) << status.error_message();
    EXPECT_TRUE(daemon.process().wait_for_error_output(c.logged)) << daemon.log_since(mark);
  }
  // Once the other writer is done, the same change is taken; the refused one stored nothing.
  EXPECT_TRUE(star(stub).ok());
  v1::ListPendingOperationsResponse operations;
  ASSERT_TRUE(
      call(stub, &Stub::ListPendingOperations, v1::ListPendingOperationsRequest(), &operations).ok());
  EXPECT_EQ(operations.operations_size(), 1);
  EXPECT_EQ(daemon.log_since(mark).find("ERROR"), std::string::npos) << daemon.log_since(mark);
}

}  // namespace
}  // namespace wrenboxd
