// The real wrenboxd over real gRPC while accounts.toml is half edited: cached mail stays
// readable under the last version of the file that parsed, and whatever must act on the
// file as it is now (a sync, a send, a settings change) refuses with its fault.
#include <gtest/gtest.h>

#include <string>

#include "support/mail_daemon.h"
#include "wrenbox_core/files.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using testing::call;
using testing::MailDaemon;
using testing::of_account;
using S = testing::Seeded;
using Stub = v1::Wrenbox::Stub;

// What the daemon's reads give for the seeded account: how many records each lists (the
// bytes of a message), or -1 for a read that failed (its text is then in `failures`).
struct Reads {
  int accounts = 0, mailboxes = 0, inbox_messages = 0, threads = 0, thread_messages = 0, message_bytes = 0,
      outbox = 0, operations = 0;
  std::vector<std::string> failures;
};

// The size `size` gives of a method's reply, or -1 when the call failed (its text is then
// added to `failures`).
template <typename Request, typename Response, typename Size>
int counted(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
            const Request& request, Size size, std::vector<std::string>& failures) {
  Response response;
  const grpc::Status status = call(stub, method, request, &response);
  if (status.ok()) return static_cast<int>(size(response));
  failures.push_back(status.error_message());
  return -1;
}

Reads read_everything(Stub& stub) {
  Reads reads;
  auto& failures = reads.failures;
  reads.accounts = counted(stub, &Stub::ListAccounts, v1::ListAccountsRequest(),
                           [](const auto& r) { return r.accounts_size(); }, failures);
  reads.mailboxes = counted(stub, &Stub::ListMailboxes, of_account<v1::ListMailboxesRequest>(S::kAccount),
                            [](const auto& r) { return r.mailboxes_size(); }, failures);
  auto inbox = of_account<v1::ListMessagesRequest>(S::kAccount);
  inbox.set_mailbox("INBOX");
  reads.inbox_messages =
      counted(stub, &Stub::ListMessages, inbox, [](const auto& r) { return r.messages_size(); }, failures);
  reads.threads = counted(stub, &Stub::ListThreads, of_account<v1::ListThreadsRequest>(S::kAccount),
                          [](const auto& r) { return r.threads_size(); }, failures);
  auto thread = of_account<v1::GetThreadRequest>(S::kAccount);
  thread.set_thread_id("root@example.org");
  reads.thread_messages =
      counted(stub, &Stub::GetThread, thread, [](const auto& r) { return r.messages_size(); }, failures);
  auto message = of_account<v1::GetMessageRequest>(S::kAccount);
  message.set_envelope_hash(std::string(S::kReplyToReply));
  reads.message_bytes =
      counted(stub, &Stub::GetMessage, message, [](const auto& r) { return r.raw().size(); }, failures);
  reads.outbox = counted(stub, &Stub::ListOutbox, of_account<v1::ListOutboxRequest>(S::kAccount),
                         [](const auto& r) { return r.entries_size(); }, failures);
  reads.operations = counted(stub, &Stub::ListPendingOperations,
                             of_account<v1::ListPendingOperationsRequest>(S::kAccount),
                             [](const auto& r) { return r.operations_size(); }, failures);
  return reads;
}

grpc::Status mailboxes_of(Stub& stub, std::string_view account_id) {
  v1::ListMailboxesResponse response;
  return call(stub, &Stub::ListMailboxes, of_account<v1::ListMailboxesRequest>(account_id), &response);
}

// The file as a hand edit leaves it halfway: the header of a new account table begun and
// its closing brackets not yet typed. Gives the text as it was.
std::string break_mid_edit(const MailDaemon& daemon) {
  const auto text = wrenbox_core::testing::read_file(daemon.home().accounts_file());
  wrenbox_core::testing::write_file(daemon.home().accounts_file(), text + "\n[[accounts\nid = \"new\"\n");
  return text;
}

TEST(BrokenAccountsFileTest, ReadsAnswerFromTheLastFileThatParsedAndTheRestRefusesWithItsFault) {
  MailDaemon daemon;
  auto& stub = daemon.stub();
  const std::string parsing = "Parsing " + daemon.home().accounts_file().string();

  // Broken before the daemon has served a single read: the file it started with stands.
  const std::string started_with = break_mid_edit(daemon);
  Reads reads = read_everything(stub);
  EXPECT_TRUE(reads.failures.empty()) << ::testing::PrintToString(reads.failures);
  EXPECT_EQ(reads.accounts, 1);
  EXPECT_EQ(reads.mailboxes, 3);
  EXPECT_EQ(reads.inbox_messages, 3);
  EXPECT_EQ(reads.threads, 50);  // a page of the 61
  EXPECT_EQ(reads.thread_messages, 3);
  EXPECT_EQ(reads.message_bytes, static_cast<int>(testing::seeded_raw_message(S::kReplyToReply).size()));
  EXPECT_EQ(reads.outbox, 0);
  EXPECT_EQ(reads.operations, 0);
  // An account that configuration lacks is refused as ever.
  grpc::Status unknown = mailboxes_of(stub, "home");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "No account configured with id `home`");
  EXPECT_TRUE(daemon.process().wait_for_error_output("WARN  config] Reads and queued changes use the last accounts "
                                                     "file that parsed: " + parsing + ": "))
      << daemon.process().standard_error();

  // Whatever acts on the file as it is now says what is wrong with it, under the code that
  // says the file must be mended first.
  v1::SyncResponse synced;
  grpc::Status sync = call(stub, &Stub::Sync, of_account<v1::SyncRequest>(S::kAccount), &synced);
  EXPECT_EQ(sync.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(sync.error_message(), parsing);
  auto letter = of_account<v1::EnqueueSendRequest>(S::kAccount);
  letter.add_to("bob@example.org");
  v1::EnqueueSendResponse queued;
  grpc::Status send = call(stub, &Stub::EnqueueSend, letter, &queued);
  EXPECT_EQ(send.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(send.error_message(), parsing);
  v1::UpdateDaemonSettingsRequest settings;
  settings.set_inbox_fetch_interval_seconds(60);
  v1::UpdateDaemonSettingsResponse updated;
  grpc::Status update = call(stub, &Stub::UpdateDaemonSettings, settings, &updated);
  EXPECT_EQ(update.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(update.error_message(), parsing);

  // Mended with another account, read once, and broken again: the newer file stands.
  wrenbox_core::testing::write_file(daemon.home().accounts_file(), started_with);
  ASSERT_TRUE(daemon.accounts().upsert_account(config::AccountConfig::new_imap_smtp(
      "home", "Ann <ann@home.example>", "127.0.0.1", "ann", config::PasswordSource::raw("secret"))));
  EXPECT_TRUE(mailboxes_of(stub, "home").ok());
  break_mid_edit(daemon);
  EXPECT_TRUE(mailboxes_of(stub, "home").ok());
  reads = read_everything(stub);
  EXPECT_TRUE(reads.failures.empty()) << ::testing::PrintToString(reads.failures);
  EXPECT_EQ(reads.accounts, 2);
  EXPECT_EQ(reads.inbox_messages, 3);
}

}  // namespace
}  // namespace wrenboxd
