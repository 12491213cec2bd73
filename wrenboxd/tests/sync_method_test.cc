// Sync through the real daemon against the test harness's real Dovecot, with mail put on
// the server by an independent IMAP client.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;

// The subjects the daemon lists for an account, after its first sync.
std::vector<std::string> subjects(v1::Wrenbox::Stub& stub, const std::string& account_id) {
  v1::ListMessagesRequest request;
  request.set_account_id(account_id);
  request.set_limit(5000);
  grpc::ClientContext context;
  v1::ListMessagesResponse response;
  EXPECT_TRUE(stub.ListMessages(&context, request, &response).ok());
  std::vector<std::string> result;
  for (const auto& message : response.messages()) result.push_back(message.subject());
  return result;
}

// A Sync of the account and mailbox (blank: every one).
grpc::Status sync(v1::Wrenbox::Stub& stub, const std::string& account_id, const std::string& mailbox,
                  v1::SyncResponse* report) {
  v1::SyncRequest request;
  request.set_account_id(account_id);
  request.set_mailbox(mailbox);
  grpc::ClientContext context;
  return stub.Sync(&context, request, report);
}

TEST(SyncMethodTest, FailingFirstAccountAnswersItsErrorWhileTheSecondIsStored) {
  wrenbox_core::testing::append_message(
      "INBOX", "From: ann@example.org\r\nSubject: Through the daemon\r\nMessage-ID: <daemon-sync@example.org>\r\n\r\nHi\r\n");
  config::AccountStoreFile file;
  file.accounts = {wrenbox_core::testing::harness_account("bad", "wrong password"),
                   wrenbox_core::testing::harness_account("good")};
  testing::AccountsDaemon daemon(file);
  ASSERT_FALSE(::testing::Test::HasFailure()) << daemon.process().standard_error();
  auto& stub = daemon.stub();

  // One account alone: counted once, its INBOX stored.
  v1::SyncResponse report;
  grpc::Status one = sync(stub, "good", "", &report);
  ASSERT_TRUE(one.ok()) << one.error_message() << daemon.process().standard_error();
  EXPECT_EQ(report.accounts_synced(), 1u);
  EXPECT_EQ(report.mailboxes_synced(), 1u);
  EXPECT_GE(report.messages_stored(), 1u);
  auto stored = subjects(stub, "good");
  EXPECT_NE(std::find(stored.begin(), stored.end(), "Through the daemon"), stored.end());

  // Every account: the first one's failure decides the answer.
  grpc::Status status = sync(stub, "", "", &report);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(status.error_message().empty());
  EXPECT_TRUE(daemon.process().wait_for_error_output("Request failed: ")) << daemon.process().standard_error();
  EXPECT_TRUE(daemon.process().wait_for_error_output("Starting sync account=good mailbox=INBOX"));
  EXPECT_TRUE(subjects(stub, "bad").empty());
}

// The account's folders as the daemon lists them: path to hash.
std::map<std::string, std::string> folders(v1::Wrenbox::Stub& stub, const std::string& account_id) {
  v1::ListMailboxesRequest request;
  request.set_account_id(account_id);
  grpc::ClientContext context;
  v1::ListMailboxesResponse response;
  EXPECT_TRUE(stub.ListMailboxes(&context, request, &response).ok());
  std::map<std::string, std::string> paths;
  for (const auto& mailbox : response.mailboxes()) paths[mailbox.path()] = mailbox.hash();
  return paths;
}

// The real daemon over the harness's account "work", whose server holds a folder "Doomed"
// with one message, and the empty folders `more`; every folder synced once.
std::unique_ptr<testing::AccountsDaemon> synced_with_doomed_folder(const std::vector<std::string>& more = {}) {
  wrenbox_core::testing::imapctl({"create", "Doomed"});
  for (const auto& folder : more) wrenbox_core::testing::imapctl({"create", folder});
  wrenbox_core::testing::append_message(
      "Doomed", "From: ann@example.org\r\nSubject: Soon gone\r\nMessage-ID: <doomed@example.org>\r\n\r\nHi\r\n");
  config::AccountStoreFile file;
  file.accounts = {wrenbox_core::testing::harness_account("work")};
  auto daemon = std::make_unique<testing::AccountsDaemon>(file);
  v1::SyncResponse report;
  grpc::Status all = sync(daemon->stub(), "work", "*", &report);
  EXPECT_TRUE(all.ok()) << all.error_message() << daemon->process().standard_error();
  return daemon;
}

// The user's Refresh of one folder (a Sync of its hash, as the desktop sends it) lists the
// account's folders: one another client made on the server shows at once, one it deleted
// leaves the cache. A change made in a folder deleted on the server fails naming it, and
// so does a Refresh of that folder, in words, not by its hash.
TEST(SyncMethodTest, ARefreshListsTheFoldersMadeAndDeletedOnTheServerAndNamesTheOneThatWent) {
  auto synced = synced_with_doomed_folder({"Gone"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto& daemon = *synced;
  auto& stub = daemon.stub();
  v1::SyncResponse report;
  auto before = folders(stub, "work");
  ASSERT_TRUE(before.contains("INBOX") && before.contains("Doomed") && before.contains("Gone"));

  wrenbox_core::testing::imapctl({"create", "Fresh"});
  wrenbox_core::testing::imapctl({"delete", "Gone"});
  grpc::Status inbox = sync(stub, "work", before["INBOX"], &report);
  ASSERT_TRUE(inbox.ok()) << inbox.error_message() << daemon.process().standard_error();
  auto after = folders(stub, "work");
  EXPECT_TRUE(after.contains("Fresh"));
  EXPECT_FALSE(after.contains("Gone"));

  // A star made in a folder deleted on the server since the last Refresh.
  wrenbox_core::testing::imapctl({"delete", "Doomed"});
  v1::ListMessagesRequest in_doomed;
  in_doomed.set_account_id("work");
  in_doomed.set_mailbox(before["Doomed"]);
  v1::ListMessagesResponse listed;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMessages, in_doomed, &listed).ok());
  ASSERT_EQ(listed.messages_size(), 1);
  v1::SetFlagsRequest star;
  star.set_account_id("work");
  star.set_mailbox_hash(before["Doomed"]);
  star.set_envelope_hash(listed.messages(0).envelope_hash());
  star.set_flagged(true);
  v1::SetFlagsResponse queued;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::SetFlags, star, &queued).ok());
  v1::PendingOperation operation;
  EXPECT_TRUE(wrenbox_core::testing::eventually([&] {
    v1::ListPendingOperationsRequest request;
    request.set_include_finished(true);
    v1::ListPendingOperationsResponse operations;
    if (!testing::call(stub, &v1::Wrenbox::Stub::ListPendingOperations, request, &operations).ok()) return false;
    for (const auto& candidate : operations.operations())
      if (candidate.id() == queued.operation_id()) operation = candidate;
    return operation.status() == "failed";
  }, std::chrono::minutes(2))) << daemon.process().standard_error();
  EXPECT_EQ(operation.last_error(), "Mailbox `Doomed` is no longer on the server; the change was not applied");

  // The star's own listing lacked the folder a second time, so the folder went with it: a
  // Refresh of it says so, as of a hash nothing knows any more.
  EXPECT_FALSE(folders(stub, "work").contains("Doomed"));
  grpc::Status doomed = sync(stub, "work", before["Doomed"], &report);
  EXPECT_EQ(doomed.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(doomed.error_message(), "The mailbox is no longer on the server");
}

// The account's folders as the daemon lists them, by path.
std::map<std::string, v1::Mailbox> mailbox_records(v1::Wrenbox::Stub& stub, const std::string& account_id) {
  v1::ListMailboxesResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMailboxes, testing::of_account<v1::ListMailboxesRequest>(account_id),
                            &response)
                  .ok());
  std::map<std::string, v1::Mailbox> records;
  for (const auto& mailbox : response.mailboxes()) records[mailbox.path()] = mailbox;
  return records;
}

// The subjects the daemon lists in one folder, newest first.
std::vector<std::string> subjects_in(v1::Wrenbox::Stub& stub, const std::string& account_id, const std::string& hash) {
  auto request = testing::of_account<v1::ListMessagesRequest>(account_id);
  request.set_mailbox(hash);
  request.set_limit(100);
  v1::ListMessagesResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMessages, request, &response).ok());
  std::vector<std::string> result;
  for (const auto& message : response.messages()) result.push_back(message.subject());
  return result;
}

// Another client puts a message into a folder that is not open; the user's Refresh of the
// INBOX (a Sync of its hash, as the desktop sends it) counts it, and the folder's record
// says that its list is behind what the listing showed, which is what makes the desktop's
// open of the folder sync it; that sync lists the message and catches the folder up. A
// Refresh that finds nothing new leaves every folder caught up.
TEST(SyncMethodTest, AFolderCountedAheadOfItsListSaysSoUntilItsOwnSyncListsWhatWasCounted) {
  auto synced = synced_with_doomed_folder({"Travel"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto& daemon = *synced;
  auto& stub = daemon.stub();
  auto before = mailbox_records(stub, "work");
  ASSERT_TRUE(before.contains("INBOX") && before.contains("Travel"));
  for (const auto& [path, mailbox] : before) EXPECT_FALSE(mailbox.behind_listing()) << path;
  const std::string inbox = before["INBOX"].hash();
  const std::string travel = before["Travel"].hash();

  wrenbox_core::testing::append_message(
      "Travel", "From: rail@example.org\r\nSubject: Your train tickets\r\nMessage-ID: <tickets@example.org>\r\n\r\nSeat 42\r\n");
  v1::SyncResponse report;
  grpc::Status refresh = sync(stub, "work", inbox, &report);
  ASSERT_TRUE(refresh.ok()) << refresh.error_message() << daemon.process().standard_error();
  auto counted = mailbox_records(stub, "work");
  EXPECT_EQ(counted["Travel"].total(), 1u);
  EXPECT_EQ(counted["Travel"].unseen(), 1u);
  EXPECT_TRUE(counted["Travel"].behind_listing());
  EXPECT_TRUE(counted["Travel"].synced());
  for (const auto& path : {"INBOX", "Doomed"}) EXPECT_FALSE(counted[path].behind_listing()) << path;
  EXPECT_TRUE(subjects_in(stub, "work", travel).empty());

  // What the open of the folder asks for.
  grpc::Status opened = sync(stub, "work", travel, &report);
  ASSERT_TRUE(opened.ok()) << opened.error_message() << daemon.process().standard_error();
  EXPECT_EQ(report.messages_stored(), 1u);
  EXPECT_EQ(subjects_in(stub, "work", travel), std::vector<std::string>{"Your train tickets"});
  EXPECT_FALSE(mailbox_records(stub, "work")["Travel"].behind_listing());

  grpc::Status quiet = sync(stub, "work", inbox, &report);
  ASSERT_TRUE(quiet.ok()) << quiet.error_message() << daemon.process().standard_error();
  for (const auto& [path, mailbox] : mailbox_records(stub, "work")) EXPECT_FALSE(mailbox.behind_listing()) << path;
}

// Another client deletes a folder; a `Sync *` lists the account without it; then the user
// refreshes that folder, which the daemon's last listing already lacks. One more listing
// settles it: the answer is NOT_FOUND naming the folder, and the daemon serves on.
TEST(SyncMethodTest, ASyncOfAFolderTheServerNoLongerListsAnswersNotFoundAndTheDaemonServesOn) {
  auto synced = synced_with_doomed_folder();
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto& daemon = *synced;
  auto& stub = daemon.stub();

  v1::SyncResponse report;
  wrenbox_core::testing::imapctl({"delete", "Doomed"});
  grpc::Status all = sync(stub, "work", "*", &report);
  ASSERT_TRUE(all.ok()) << all.error_message() << daemon.process().standard_error();

  grpc::Status doomed = sync(stub, "work", "Doomed", &report);
  EXPECT_EQ(doomed.error_code(), grpc::StatusCode::NOT_FOUND) << doomed.error_message();
  EXPECT_EQ(doomed.error_message(), "No IMAP mailbox matched selector `Doomed`");
  grpc::Status inbox = sync(stub, "work", "INBOX", &report);
  EXPECT_TRUE(inbox.ok()) << inbox.error_message() << daemon.process().standard_error();
}

}  // namespace
}  // namespace wrenboxd
