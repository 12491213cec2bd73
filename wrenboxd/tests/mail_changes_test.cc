// Queued changes, pending operations, the outbox, Sync and the required fields of every
// method, against the real wrenboxd over real gRPC with a seeded store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace pb = google::protobuf;
using testing::MailDaemon;
using S = testing::Seeded;

using testing::call;

v1::SetFlagsRequest set_flags(std::string envelope_hash, std::optional<bool> seen, std::optional<bool> flagged) {
  v1::SetFlagsRequest request;
  request.set_account_id(std::string(S::kAccount));
  request.set_mailbox_hash(std::string(S::kInbox));
  request.set_envelope_hash(std::move(envelope_hash));
  if (seen) request.set_seen(*seen);
  if (flagged) request.set_flagged(*flagged);
  return request;
}

template <typename Request>
Request copy_or_move(std::string destination) {
  Request request;
  request.set_account_id(std::string(S::kAccount));
  request.set_source_mailbox_hash(std::string(S::kInbox));
  request.set_destination_mailbox(std::move(destination));
  request.set_envelope_hash(std::string(S::kRoot));
  return request;
}

std::vector<v1::PendingOperation> pending(MailDaemon& daemon, std::string account_id = "", uint32_t limit = 0) {
  v1::ListPendingOperationsRequest request;
  request.set_account_id(std::move(account_id));
  request.set_limit(limit);
  v1::ListPendingOperationsResponse response;
  EXPECT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::ListPendingOperations, request, &response).ok());
  return {response.operations().begin(), response.operations().end()};
}

// What the operation stores; its status is the replay workers' business (they find the
// account's server unreachable), so it is not looked at here.
TEST(MailChangesTest, SetFlagsStoresTheRequestedChange) {
  MailDaemon daemon;
  v1::SetFlagsResponse response;
  ASSERT_TRUE(
      call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, set_flags(std::string(S::kReply), true, {}), &response).ok());
  const std::string id = response.operation_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(daemon.process().wait_for_error_output("Queued operation id=" + id +
                                                     " kind=set_flags account=work mailbox=101 envelope=2"));

  auto operations = pending(daemon);
  ASSERT_EQ(operations.size(), 1u);
  const v1::PendingOperation& operation = operations[0];
  EXPECT_EQ(operation.id(), id);
  EXPECT_EQ(operation.kind(), "set_flags");
  EXPECT_EQ(operation.account_id(), S::kAccount);
  EXPECT_EQ(operation.source_mailbox_hash(), S::kInbox);
  EXPECT_EQ(operation.envelope_hash(), S::kReply);
  ASSERT_TRUE(operation.has_seen());
  EXPECT_TRUE(operation.seen());
  EXPECT_FALSE(operation.has_flagged());
  EXPECT_EQ(operation.max_attempts(), 3u);
  EXPECT_GT(operation.created_at(), 0);
}

TEST(MailChangesTest, ChangeFailuresStoreNothing) {
  MailDaemon daemon;
  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  };
  auto& stub = daemon.stub();
  const Case cases[] = {
      {"no flag", [&] { v1::SetFlagsResponse r; return call(stub, &v1::Wrenbox::Stub::SetFlags, set_flags("404", {}, {}), &r); },
       grpc::StatusCode::INVALID_ARGUMENT, "At least one flag change is required"},
      {"hash with a blank", [&] { v1::SetFlagsResponse r; return call(stub, &v1::Wrenbox::Stub::SetFlags, set_flags(" 1", false, {}), &r); },
       grpc::StatusCode::NOT_FOUND, "No message ` 1` in mailbox `101` for account `work`"},
      {"same mailbox",
       [&] { v1::CopyMessageResponse r; return call(stub, &v1::Wrenbox::Stub::CopyMessage, copy_or_move<v1::CopyMessageRequest>("inbox"), &r); },
       grpc::StatusCode::INVALID_ARGUMENT, "Source and destination mailboxes are the same"},
      {"unknown destination",
       [&] { v1::MoveMessageResponse r; return call(stub, &v1::Wrenbox::Stub::MoveMessage, copy_or_move<v1::MoveMessageRequest>("Nowhere"), &r); },
       grpc::StatusCode::NOT_FOUND, "No mailbox `Nowhere` is cached for account `work`"},
  };
  for (const Case& c : cases) {
    grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }
  EXPECT_TRUE(pending(daemon).empty());
  EXPECT_EQ(daemon.process().standard_error().find("Queued operation"), std::string::npos);
}

TEST(MailChangesTest, CopyMoveAndDeleteAreQueued) {
  MailDaemon daemon;
  auto& stub = daemon.stub();
  v1::CopyMessageResponse copied;
  ASSERT_TRUE(call(stub, &v1::Wrenbox::Stub::CopyMessage, copy_or_move<v1::CopyMessageRequest>("archive"), &copied).ok());
  v1::MoveMessageResponse moved;
  ASSERT_TRUE(
      call(stub, &v1::Wrenbox::Stub::MoveMessage, copy_or_move<v1::MoveMessageRequest>("Projects/Alpha"), &moved).ok());
  v1::DeleteMessageRequest deletion;
  deletion.set_account_id(std::string(S::kAccount));
  deletion.set_mailbox_hash(std::string(S::kInbox));
  deletion.set_envelope_hash(std::string(S::kReplyToReply));
  v1::DeleteMessageResponse first, second;
  ASSERT_TRUE(call(stub, &v1::Wrenbox::Stub::DeleteMessage, deletion, &first).ok());
  ASSERT_TRUE(call(stub, &v1::Wrenbox::Stub::DeleteMessage, deletion, &second).ok());
  EXPECT_NE(first.operation_id(), second.operation_id());

  auto operations = pending(daemon);  // newest first
  ASSERT_EQ(operations.size(), 4u);
  EXPECT_EQ(operations[0].id(), second.operation_id());
  EXPECT_EQ(operations[0].kind(), "delete_message");
  EXPECT_EQ(operations[0].destination_mailbox(), "");
  EXPECT_EQ(operations[2].kind(), "move_message");
  EXPECT_EQ(operations[2].destination_mailbox_hash(), S::kAlpha);
  EXPECT_EQ(operations[3].id(), copied.operation_id());
  EXPECT_EQ(operations[3].kind(), "copy_message");
  EXPECT_EQ(operations[3].destination_mailbox(), "archive");  // as sent
  EXPECT_EQ(operations[3].destination_mailbox_hash(), S::kArchive);
  EXPECT_FALSE(operations[3].has_seen());

  EXPECT_EQ(pending(daemon, "", 1).size(), 1u);
  EXPECT_EQ(pending(daemon, "  ").size(), 4u);  // blank: every account
  v1::ListPendingOperationsRequest unknown;
  unknown.set_account_id("home");  // no account has that id
  v1::ListPendingOperationsResponse none;
  EXPECT_EQ(call(stub, &v1::Wrenbox::Stub::ListPendingOperations, unknown, &none).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST(MailChangesTest, RetryOfAnUnknownOperation) {
  MailDaemon daemon;
  v1::RetryPendingOperationRequest request;
  request.set_operation_id("nope");
  v1::RetryPendingOperationResponse response;
  grpc::Status status = call(daemon.stub(), &v1::Wrenbox::Stub::RetryPendingOperation, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "No pending operation `nope`");
}

// A failed change whose mailbox the server has numbered afresh since it was queued can
// never be made: Retry refuses it with the reason, as a refusal the client can show, not
// as a fault of the daemon. The change stays failed.
TEST(MailChangesTest, RetryOfAChangeThatNoLongerMatchesIsRefusedWithTheReason) {
  MailDaemon daemon;
  auto connection = daemon.store().connect_durable();
  ASSERT_TRUE(connection);
  // Failed already, so no worker takes it; queued under the INBOX's numbering 7.
  ASSERT_TRUE(connection->run(
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, envelope_hash, flagged, "
      "attempts, max_attempts, last_error, created_at, updated_at, next_attempt_at, completed_at, "
      "addressed_uidvalidity) VALUES ('renumbered', ?1, 'set_flags', 'failed', ?2, ?3, 1, 3, 3, 'gone', 1, 1, 1, 1, "
      "7)",
      S::kAccount, S::kInbox, S::kRoot));
  ASSERT_TRUE(daemon.store().cache().set_mailbox_uidvalidity(S::kAccount, S::kInbox, 8));

  v1::RetryPendingOperationRequest request;
  request.set_operation_id("renumbered");
  v1::RetryPendingOperationResponse response;
  grpc::Status status = call(daemon.stub(), &v1::Wrenbox::Stub::RetryPendingOperation, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Pending operation `renumbered` cannot be retried: the mailbox was renumbered on "
                                    "the server; the change was not applied");
  for (const auto& operation : pending(daemon))
    if (operation.id() == "renumbered") {
      EXPECT_EQ(operation.status(), "failed");
    }
}

// ----- Required fields ------------------------------------------------------------------

// One method's required fields in their checking order, and a way to call it with any
// request of its type.
struct RequiredFields {
  std::string method;
  std::vector<std::string> fields;
  const pb::Message* prototype;
  std::function<grpc::Status(v1::Wrenbox::Stub&, const pb::Message&)> call;
};

template <typename Request, typename Response>
RequiredFields required(std::string method, std::vector<std::string> fields,
                        grpc::Status (v1::Wrenbox::Stub::*rpc)(grpc::ClientContext*, const Request&, Response*)) {
  return {std::move(method), std::move(fields), &Request::default_instance(),
          [rpc](v1::Wrenbox::Stub& stub, const pb::Message& request) {
            Response response;
            return call(stub, rpc, static_cast<const Request&>(request), &response);
          }};
}

TEST(MailChangesTest, FirstMissingRequiredFieldIsReportedAndNotLogged) {
  MailDaemon daemon;
  using Stub = v1::Wrenbox::Stub;
  const RequiredFields methods[] = {
      required("ListMailboxes", {"account_id"}, &Stub::ListMailboxes),
      required("ListMessages", {"account_id"}, &Stub::ListMessages),
      required("GetMessage", {"account_id", "envelope_hash"}, &Stub::GetMessage),
      required("ListThreads", {"account_id"}, &Stub::ListThreads),
      required("GetThread", {"account_id", "thread_id"}, &Stub::GetThread),
      required("SetFlags", {"account_id", "mailbox_hash", "envelope_hash"}, &Stub::SetFlags),
      required("CopyMessage", {"account_id", "source_mailbox_hash", "destination_mailbox", "envelope_hash"},
               &Stub::CopyMessage),
      required("MoveMessage", {"account_id", "source_mailbox_hash", "destination_mailbox", "envelope_hash"},
               &Stub::MoveMessage),
      required("DeleteMessage", {"account_id", "mailbox_hash", "envelope_hash"}, &Stub::DeleteMessage),
      required("RetryPendingOperation", {"operation_id"}, &Stub::RetryPendingOperation),
      required("EnqueueSend", {"account_id"}, &Stub::EnqueueSend),
  };
  const std::string blanks[] = {"", "   ", "\t\u00a0\n"};
  const size_t mark = daemon.log_mark();
  for (const RequiredFields& method : methods) {
    // Fields before `missing` are filled, `missing` and every later one are blank.
    for (size_t missing = 0; missing < method.fields.size(); ++missing) {
      std::unique_ptr<pb::Message> request(method.prototype->New());
      const pb::Reflection* reflection = request->GetReflection();
      for (size_t i = 0; i < method.fields.size(); ++i) {
        const pb::FieldDescriptor* field = request->GetDescriptor()->FindFieldByName(method.fields[i]);
        ASSERT_NE(field, nullptr) << method.method << "." << method.fields[i];
        reflection->SetString(request.get(), field, i < missing ? "x" : blanks[(i + missing) % 3]);
      }
      grpc::Status status = method.call(daemon.stub(), *request);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << method.method << " " << missing;
      EXPECT_EQ(status.error_message(), method.fields[missing] + " is required") << method.method;
    }
  }
  EXPECT_EQ(daemon.log_since(mark).find("Request failed"), std::string::npos) << daemon.log_since(mark);
  EXPECT_TRUE(pending(daemon).empty());
}

// ----- Outbox ---------------------------------------------------------------------------

v1::EnqueueSendRequest send_request(std::string account_id, std::vector<std::string> to) {
  v1::EnqueueSendRequest request;
  request.set_account_id(std::move(account_id));
  for (auto& recipient : to) request.add_to(std::move(recipient));
  request.set_subject("Hello");
  request.set_body("Body text");
  return request;
}

// The composed text of one outbox row, read from the store.
std::string outbox_text(MailDaemon& daemon, const std::string& id) {
  auto rows = daemon.store().outbox().pending_outbox(std::nullopt);
  EXPECT_TRUE(rows);
  for (const auto& row : *rows) {
    if (row.id == id) return row.raw_message;
  }
  ADD_FAILURE() << "no outbox row " << id;
  return {};
}

TEST(MailOutboxTest, EnqueueSendTable) {
  MailDaemon daemon;
  struct Case {
    std::string name;
    v1::EnqueueSendRequest request;
    grpc::StatusCode code;
    std::string message;
  };
  auto with_from = send_request("work", {"bob@example.org"});
  with_from.set_from("Other <other@example.org>");
  auto blank_from = send_request("work", {"bob@example.org"});
  blank_from.set_from("  ");
  auto references_only = send_request("work", {"bob@example.org"});
  references_only.set_in_reply_to(" ");
  references_only.add_references("<root@example.org>");
  auto empty_texts = send_request("work", {"bob@example.org"});
  empty_texts.clear_subject();
  empty_texts.clear_body();
  const Case cases[] = {
      {"blank account", send_request("  ", {"bob@example.org"}), grpc::StatusCode::INVALID_ARGUMENT,
       "account_id is required"},
      {"no recipient, unknown account", send_request("nobody", {}), grpc::StatusCode::INVALID_ARGUMENT,
       "At least one recipient is required"},
      {"account with blanks", send_request(" work ", {"bob@example.org"}), grpc::StatusCode::NOT_FOUND,
       "No account configured with id ` work `"},
      {"explicit sender", with_from, grpc::StatusCode::OK, ""},
      {"blank sender", blank_from, grpc::StatusCode::OK, ""},
      {"references without in-reply-to", references_only, grpc::StatusCode::OK, ""},
      {"only a blank recipient", send_request("work", {""}), grpc::StatusCode::INVALID_ARGUMENT,
       "At least one recipient is required"},
      {"empty subject and body", empty_texts, grpc::StatusCode::OK, ""},
  };
  std::vector<std::string> queued;
  for (const Case& c : cases) {
    v1::EnqueueSendResponse response;
    grpc::Status status = call(daemon.stub(), &v1::Wrenbox::Stub::EnqueueSend, c.request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    if (status.ok()) {
      EXPECT_EQ(response.outbox_id().size(), 36u) << c.name;
      queued.push_back(response.outbox_id());
    }
  }
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_NE(outbox_text(daemon, queued[0]).find("From: Other <other@example.org>\r\n"), std::string::npos);
  EXPECT_NE(outbox_text(daemon, queued[1]).find("From: Ann <ann@example.org>\r\n"), std::string::npos);
  const std::string threaded = outbox_text(daemon, queued[2]);
  EXPECT_EQ(threaded.find("In-Reply-To:"), std::string::npos) << threaded;
  EXPECT_NE(threaded.find("References: <root@example.org>\r\n"), std::string::npos) << threaded;

  // Failed requests stored nothing: exactly the four accepted rows are queued.
  auto rows = daemon.store().outbox().pending_outbox(std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);

  // Without an accounts file there is no account to send from.
  std::filesystem::remove(daemon.home().accounts_file());
  v1::EnqueueSendResponse response;
  EXPECT_EQ(call(daemon.stub(), &v1::Wrenbox::Stub::EnqueueSend, send_request("work", {"bob@example.org"}), &response)
                .error_message(),
            "No account configured with id `work`");
}

std::vector<v1::OutboxEntry> outbox(MailDaemon& daemon, std::string account_id, bool include_sent, uint32_t limit) {
  v1::ListOutboxRequest request;
  request.set_account_id(std::move(account_id));
  request.set_include_sent(include_sent);
  request.set_limit(limit);
  v1::ListOutboxResponse response;
  EXPECT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::ListOutbox, request, &response).ok());
  return {response.entries().begin(), response.entries().end()};
}

TEST(MailOutboxTest, ListOutbox) {
  MailDaemon daemon;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    v1::EnqueueSendResponse response;
    ASSERT_TRUE(
        call(daemon.stub(), &v1::Wrenbox::Stub::EnqueueSend, send_request("work", {"bob@example.org"}), &response).ok());
    ids.push_back(response.outbox_id());
  }
  // A row that was sent and one whose sending failed, as a flush records them.
  ASSERT_TRUE(daemon.store().outbox().mark_outbox_sent(ids[0]));
  ASSERT_TRUE(daemon.store().outbox().mark_outbox_failed(ids[1], "550 mailbox unavailable"));

  auto unsent = outbox(daemon, "", false, 0);
  ASSERT_EQ(unsent.size(), 2u);
  std::set<std::string> listed = {unsent[0].id(), unsent[1].id()};
  EXPECT_EQ(listed, (std::set<std::string>{ids[1], ids[2]}));
  for (const auto& entry : unsent) {
    if (entry.id() != ids[1]) continue;
    EXPECT_EQ(entry.status(), "failed");
    EXPECT_EQ(entry.attempts(), 1u);
    EXPECT_EQ(entry.last_error(), "550 mailbox unavailable");
    EXPECT_EQ(entry.sent_at(), 0);
  }
  EXPECT_EQ(outbox(daemon, "work", true, 0).size(), 3u);
  EXPECT_EQ(outbox(daemon, "work", true, 1).size(), 1u);
  v1::ListOutboxRequest unknown;
  unknown.set_account_id("home");  // no account has that id
  v1::ListOutboxResponse none;
  EXPECT_EQ(call(daemon.stub(), &v1::Wrenbox::Stub::ListOutbox, unknown, &none).error_code(),
            grpc::StatusCode::NOT_FOUND);
  for (const auto& entry : outbox(daemon, "", true, 0)) {
    if (entry.id() != ids[0]) continue;
    EXPECT_EQ(entry.status(), "sent");
    EXPECT_GT(entry.sent_at(), 0);
  }
}

TEST(MailOutboxTest, FlushWithNothingQueued) {
  MailDaemon daemon;
  v1::FlushOutboxRequest request;
  request.set_account_id("work");
  v1::FlushOutboxResponse response;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::FlushOutbox, request, &response).ok());
  EXPECT_EQ(response.attempted(), 0u);
  EXPECT_EQ(response.sent(), 0u);
  EXPECT_EQ(response.failed(), 0u);
}

// A message that never goes (here: it waits for its account, which is gone) can be taken
// out of the outbox; a sent one stays on record, and an unknown id is named in the error.
TEST(MailOutboxTest, DeleteOutboxMessageRemovesOnlyUnsentMessages) {
  MailDaemon daemon;
  auto failing = daemon.store().outbox().enqueue_raw_message("gone", std::nullopt, "Subject: never\r\n\r\nBody\r\n");
  ASSERT_TRUE(failing) << failing.error().chain_text();
  auto sent = daemon.store().outbox().enqueue_raw_message("gone", std::nullopt, "Subject: sent\r\n\r\nBody\r\n");
  ASSERT_TRUE(sent) << sent.error().chain_text();
  ASSERT_TRUE(daemon.store().outbox().mark_outbox_sent(*sent));
  v1::FlushOutboxRequest flush;  // every account's rows: "gone" is no longer configured
  v1::FlushOutboxResponse flushed;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::FlushOutbox, flush, &flushed).ok());
  ASSERT_EQ(flushed.attempted(), 0u);
  ASSERT_EQ(outbox(daemon, "", false, 0).at(0).status(), "queued");
  ASSERT_EQ(outbox(daemon, "", false, 0).at(0).last_error(),
            "Account `gone` is no longer configured; the message waits until it is added again");

  auto remove = [&](const std::string& id) {
    v1::DeleteOutboxMessageRequest request;
    request.set_outbox_id(id);
    v1::DeleteOutboxMessageResponse response;
    return call(daemon.stub(), &v1::Wrenbox::Stub::DeleteOutboxMessage, request, &response);
  };
  EXPECT_TRUE(remove(*failing).ok());
  EXPECT_TRUE(outbox(daemon, "", false, 0).empty());

  struct Refused {
    std::string id;
    grpc::StatusCode code;
    std::string message;
  };
  const Refused refused[] = {
      {*failing, grpc::StatusCode::NOT_FOUND, "No outbox message with id `" + *failing + "`"},
      {*sent, grpc::StatusCode::FAILED_PRECONDITION, "Outbox message `" + *sent + "` was already sent"},
      {"", grpc::StatusCode::INVALID_ARGUMENT, "outbox_id is required"},
  };
  for (const auto& r : refused) {
    grpc::Status status = remove(r.id);
    EXPECT_EQ(status.error_code(), r.code) << r.id;
    EXPECT_EQ(status.error_message(), r.message) << r.id;
  }
  auto kept = outbox(daemon, "", true, 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id(), *sent);
}

// An accounts file that cannot be read or parsed says nothing about any one message: the
// flush fails as a whole (the periodic one logs it) and every row stays as it was. Only an
// account missing from a readable file sets its own rows aside: they wait for it, and say
// so, at the requested flush and at the periodic one alike.
TEST(MailOutboxTest, BrokenAccountsFileFailsTheFlushNotTheRows) {
  MailDaemon daemon;
  // A periodic flush every second, so that its failure shows in the log.
  v1::UpdateDaemonSettingsRequest every_second;
  every_second.set_inbox_fetch_interval_seconds(1);
  v1::UpdateDaemonSettingsResponse updated;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::UpdateDaemonSettings, every_second, &updated).ok());

  const auto file = daemon.home().accounts_file();
  const std::string valid = wrenbox_core::testing::read_file(file);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
    grpc::StatusCode code;  // a file to mend by hand, or a fault of the machine's
  };
  const Case cases[] = {
      {"unparsable", [&] { daemon.home().write_accounts_file("[[accounts]\n"); }, "Parsing " + file.string(),
       grpc::StatusCode::FAILED_PRECONDITION},
      {"unreadable",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "Reading " + file.string(), grpc::StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    c.damage();
    // Queued while the file is broken, so no flush saw them with a readable file.
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto id = daemon.store().outbox().enqueue_raw_message(S::kAccount, std::nullopt, "Subject: queued\r\n\r\nBody\r\n");
      ASSERT_TRUE(id) << id.error().chain_text();
      ids.push_back(*id);
    }
    const size_t mark = daemon.log_mark();
    v1::FlushOutboxResponse response;
    grpc::Status status = call(daemon.stub(), &v1::Wrenbox::Stub::FlushOutbox, v1::FlushOutboxRequest(), &response);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.error) << c.name;
    ASSERT_TRUE(daemon.process().wait_for_error_output("Periodic outbox flush failed: " + c.error))
        << daemon.log_since(mark);
    auto rows = outbox(daemon, "", false, 0);
    EXPECT_EQ(rows.size(), 2u) << c.name;
    for (const auto& row : rows) {
      EXPECT_EQ(row.status(), "queued") << c.name;
      EXPECT_EQ(row.attempts(), 0u) << c.name;
      EXPECT_EQ(row.last_error(), "") << c.name;
    }
    // Out of the way before the file is mended, so that no flush ever sends them.
    for (const auto& id : ids) ASSERT_TRUE(daemon.store().outbox().mark_outbox_sent(id));
    std::filesystem::remove_all(file);
  }

  // A readable file without the account: its rows wait for it, each saying so.
  daemon.home().write_accounts_file(valid);
  ASSERT_TRUE(daemon.accounts().remove_account(S::kAccount).value());
  const std::string why = "Account `work` is no longer configured; the message waits until it is added again";
  const auto all_wait = [&] {
    auto rows = outbox(daemon, "", false, 0);
    return rows.size() == 2 && std::ranges::all_of(rows, [&](const auto& row) {
             return row.status() == "queued" && row.attempts() == 0 && row.last_error() == why;
           });
  };
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(daemon.store().outbox().enqueue_raw_message(S::kAccount, std::nullopt, "Subject: orphan\r\n\r\n"));
  const size_t mark = daemon.log_mark();
  EXPECT_TRUE(wrenbox_core::testing::eventually(all_wait))
      << "the periodic flush\n" << daemon.log_since(mark);
  EXPECT_EQ(daemon.log_since(mark).find("Periodic outbox flush failed"), std::string::npos) << daemon.log_since(mark);
  v1::FlushOutboxResponse response;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::FlushOutbox, v1::FlushOutboxRequest(), &response).ok());
  EXPECT_EQ(response.attempted(), 0u);
  EXPECT_EQ(response.failed(), 0u);
  EXPECT_TRUE(all_wait()) << "the requested flush";
}

// ----- Sync -----------------------------------------------------------------------------

TEST(MailSyncTest, NoAccountsAndUnknownAccount) {
  MailDaemon daemon;
  std::filesystem::remove(daemon.home().accounts_file());
  v1::SyncRequest request;
  request.set_account_id(" \t");
  v1::SyncResponse response;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::Sync, request, &response).ok());
  EXPECT_EQ(response.SerializeAsString(), "");  // four zeros
  // The daemon wrote both lines before it replied, but they reach the test through a pipe
  // read by another thread: wait for them rather than look once.
  EXPECT_TRUE(daemon.process().wait_for_error_output("INFO  grpc] Sync request account=* mailbox=*\n"))
      << daemon.process().standard_error();
  EXPECT_TRUE(daemon.process().wait_for_error_output("WARN  sync] Sync requested with no configured accounts\n"))
      << daemon.process().standard_error();

  request.set_account_id("nobody");
  request.set_mailbox("Archive");
  grpc::Status unknown = call(daemon.stub(), &v1::Wrenbox::Stub::Sync, request, &response);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "No account configured with id `nobody`");
  EXPECT_TRUE(daemon.process().wait_for_error_output("Sync request account=nobody mailbox=Archive"));
}

// Health's cache revision: what a client asks every few seconds instead of reloading its
// lists. It stays while nothing is written and moves with the first write.
TEST(MailChangesTest, HealthGivesACacheRevisionThatMovesOnlyWithAWrite) {
  MailDaemon daemon;
  auto revision = [&daemon] {
    v1::HealthResponse response;
    EXPECT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::Health, v1::HealthRequest(), &response).ok());
    return response.cache_revision();
  };
  // Once the daemon's own start-up writes are done, reads in a row agree.
  std::string idle;
  ASSERT_TRUE(wrenbox_core::testing::eventually([&] {
    idle = revision();
    return revision() == idle && revision() == idle;
  }));
  EXPECT_FALSE(idle.empty());

  v1::SetFlagsResponse queued;
  ASSERT_TRUE(
      call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, set_flags(std::string(S::kReply), true, {}), &queued).ok());
  EXPECT_NE(revision(), idle);
}

}  // namespace
}  // namespace wrenboxd
