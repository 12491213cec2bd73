// A step of the wall clock while a folder's presence is in doubt, through the real daemon
// under a stepped clock (libfaketime) over real gRPC, against the test harness's real
// Dovecot behind a scripted relay: how far apart two listings were is measured on the
// monotonic clock, so a step ahead does not turn a short gap into a deletion, and a step
// back does not keep a deleted folder for a day. Every test runs in its own process and so
// gets a fresh server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "support/rewriting_relay.h"
#include "support/stepped_clock.h"
#include "wrenbox_core/account_store.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::eventually;
using namespace std::chrono_literals;

// A scripted relay in front of the real Dovecot's cleartext port, standing for a server
// without the NONEXISTENT code (every such code is taken out of its answers) that, while
// `stutters` holds, leaves one folder out of its LIST answers and answers its STATUS with
// a bare NO: a server that says nothing of the folder. Clients must not compress.
class StutteringServer {
 public:
  explicit StutteringServer(std::string folder)
      : folder_(std::move(folder)),
        relay_(
            wrenbox_core::testing::mail_servers().imap_port,
            [this](std::string_view line) -> std::optional<std::string> {
              const std::string_view command = line.substr(line.find(' ') + 1);
              if (*stutters_ && command.starts_with("STATUS \"" + folder_ + "\" "))
                return "NO Mailbox doesn't exist (scripted)";
              return std::nullopt;
            },
            [this](std::string line) -> std::optional<std::string> {
              if (*stutters_ && line.starts_with("* LIST ") &&
                  (line.ends_with(" " + folder_) || line.ends_with(" \"" + folder_ + "\"")))
                return std::nullopt;
              static const std::regex coded("^([^* ]+) NO \\[NONEXISTENT\\] (.*)$");
              std::smatch match;
              if (std::regex_match(line, match, coded)) return match[1].str() + " NO " + match[2].str();
              return line;
            }) {}

  uint16_t port() const { return relay_.port(); }
  void stutter(bool on) { *stutters_ = on; }

 private:
  const std::string folder_;
  std::shared_ptr<std::atomic<bool>> stutters_ = std::make_shared<std::atomic<bool>>(false);
  wrenbox_core::testing::RewritingRelay relay_;  // declared last: relays once the rest is set
};

config::AccountStoreFile account_behind(uint16_t port) {
  auto account = wrenbox_core::testing::harness_account_behind_relay("work", port);
  config::AccountStoreFile file;
  file.accounts = {account};
  return file;
}

grpc::Status sync(v1::Wrenbox::Stub& stub, const std::string& mailbox) {
  v1::SyncRequest request;
  request.set_account_id("work");
  request.set_mailbox(mailbox);
  v1::SyncResponse report;
  return testing::call(stub, &v1::Wrenbox::Stub::Sync, request, &report);
}

std::map<std::string, std::string> folders(v1::Wrenbox::Stub& stub) {
  v1::ListMailboxesResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMailboxes,
                            testing::of_account<v1::ListMailboxesRequest>("work"), &response)
                  .ok());
  std::map<std::string, std::string> paths;
  for (const auto& mailbox : response.mailboxes()) paths[mailbox.path()] = mailbox.hash();
  return paths;
}

std::vector<v1::MessageSummary> messages_in(v1::Wrenbox::Stub& stub, const std::string& mailbox) {
  v1::ListMessagesRequest request;
  request.set_account_id("work");
  request.set_mailbox(mailbox);
  request.set_limit(500);
  v1::ListMessagesResponse listed;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMessages, request, &listed).ok());
  return {listed.messages().begin(), listed.messages().end()};
}

std::map<std::string, v1::PendingOperation> operations(v1::Wrenbox::Stub& stub) {
  v1::ListPendingOperationsRequest request;
  request.set_include_finished(true);
  request.set_limit(500);
  v1::ListPendingOperationsResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListPendingOperations, request, &response).ok());
  std::map<std::string, v1::PendingOperation> by_id;
  for (const auto& operation : response.operations()) by_id[operation.id()] = operation;
  return by_id;
}

bool all_ended(v1::Wrenbox::Stub& stub, const std::vector<std::string>& ids) {
  auto now = operations(stub);
  for (const auto& id : ids)
    if (!now.contains(id) || now.at(id).status() == "queued" || now.at(id).status() == "running") return false;
  return true;
}

std::string message(const std::string& subject) {
  return "From: ann@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nHi\r\n";
}

// The moves of the INBOX's messages into the folder; their ids.
std::vector<std::string> move_all(v1::Wrenbox::Stub& stub, const std::string& inbox, const std::string& folder) {
  std::vector<std::string> ids;
  for (const auto& summary : messages_in(stub, inbox)) {
    v1::MoveMessageRequest move;
    move.set_account_id("work");
    move.set_source_mailbox_hash(inbox);
    move.set_destination_mailbox(folder);
    move.set_envelope_hash(summary.envelope_hash());
    v1::MoveMessageResponse queued;
    EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::MoveMessage, move, &queued).ok());
    ids.push_back(queued.operation_id());
  }
  return ids;
}

// The wall clock steps two hours ahead during a folder's stutter of a few seconds, while
// moves into it and a star on its mail wait: the folder stays, hidden, and once the server
// lists it again every change is made.
TEST(SteppedClockTest, AStepAheadDuringAShortGapKeepsTheFolderAndItsChanges) {
  if (!testing::SteppedClock::available()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string folder = "Stutter";
  wrenbox_core::testing::mail_servers();
  wrenbox_core::testing::imapctl({"create", folder});
  for (const char* subject : {"stutter-plan", "stutter-budget"})
    wrenbox_core::testing::append_message(folder, message(subject));
  for (int i = 0; i < 3; ++i) wrenbox_core::testing::append_message("INBOX", message("move-" + std::to_string(i)));
  StutteringServer server(folder);
  testing::SteppedClock clock;
  testing::AccountsDaemon daemon(account_behind(server.port()), {}, clock.launcher());
  auto& stub = daemon.stub();
  ASSERT_TRUE(sync(stub, "*").ok()) << daemon.process().standard_error();
  auto paths = folders(stub);
  ASSERT_TRUE(paths.contains("INBOX") && paths.contains(folder));
  const std::string inbox = paths["INBOX"];
  const std::string folder_hash = paths[folder];
  const auto in_folder = messages_in(stub, folder_hash);
  ASSERT_EQ(in_folder.size(), 2u);

  server.stutter(true);
  const auto stutter_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync(stub, inbox).ok());  // the user's Refresh: the folder is hidden
  EXPECT_FALSE(folders(stub).contains(folder));
  std::vector<std::string> changes = move_all(stub, inbox, folder_hash);
  v1::SetFlagsRequest star;
  star.set_account_id("work");
  star.set_mailbox_hash(folder_hash);
  star.set_envelope_hash(in_folder.front().envelope_hash());
  star.set_flagged(true);
  v1::SetFlagsResponse starred;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::SetFlags, star, &starred).ok());
  changes.push_back(starred.operation_id());
  ASSERT_EQ(changes.size(), 4u);
  clock.step(2h);
  // Two checks of mail during the stutter, after the step.
  for (int refresh = 0; refresh < 2; ++refresh) (void)sync(stub, inbox);
  // A stutter that really lasted the whole confirmation is a deletion by the rule; only a
  // machine too busy to keep it short gets there, and then the step proves nothing.
  if (std::chrono::steady_clock::now() - stutter_began >= 8s)
    GTEST_SKIP() << "the stutter outlasted the confirmation on this busy machine";
  for (const auto& [id, operation] : operations(stub))
    EXPECT_NE(operation.status(), "failed") << operation.last_error();
  server.stutter(false);

  ASSERT_TRUE(sync(stub, inbox).ok());
  EXPECT_TRUE(folders(stub).contains(folder));
  EXPECT_TRUE(eventually([&] { return all_ended(stub, changes); }, 2min)) << daemon.process().standard_error();
  for (const auto& [id, operation] : operations(stub))
    EXPECT_EQ(operation.status(), "succeeded") << operation.kind() << ": " << operation.last_error();
  EXPECT_EQ(wrenbox_core::testing::server_messages(folder).size(), 5u);
}

// The wall clock steps a day back after another client deleted a folder on a server that
// does not say so (no NONEXISTENT): a move into it still ends, failed with the folder's
// name, within the spacing of two listings of a few checks of mail.
TEST(SteppedClockTest, AStepBackStillDropsADeletedFolderWithinItsConfirmation) {
  if (!testing::SteppedClock::available()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string folder = "Doomed";
  wrenbox_core::testing::mail_servers();
  wrenbox_core::testing::imapctl({"create", folder});
  wrenbox_core::testing::append_message(folder, message("doomed-plan"));
  wrenbox_core::testing::append_message("INBOX", message("into-doomed"));
  StutteringServer server(folder);
  testing::SteppedClock clock;
  testing::AccountsDaemon daemon(account_behind(server.port()), {}, clock.launcher());
  auto& stub = daemon.stub();
  ASSERT_TRUE(sync(stub, "*").ok()) << daemon.process().standard_error();
  auto paths = folders(stub);
  ASSERT_TRUE(paths.contains("INBOX") && paths.contains(folder));
  const std::string inbox = paths["INBOX"];

  wrenbox_core::testing::imapctl({"delete", folder});
  ASSERT_TRUE(sync(stub, inbox).ok());  // the user's Refresh: the folder is hidden
  EXPECT_FALSE(folders(stub).contains(folder));
  clock.step(-24h);
  const std::vector<std::string> changes = move_all(stub, inbox, paths[folder]);
  ASSERT_EQ(changes.size(), 1u);
  // Checks of mail, one after another, until the move ends: well within a minute, not a day.
  EXPECT_TRUE(eventually([&] {
    (void)sync(stub, inbox);
    return all_ended(stub, changes);
  }, 2min)) << daemon.process().standard_error();
  const auto move = operations(stub).at(changes.front());
  EXPECT_EQ(move.status(), "failed");
  EXPECT_EQ(move.last_error(), "Mailbox `Doomed` is no longer on the server; the change was not applied");
  EXPECT_FALSE(folders(stub).contains(folder));
  EXPECT_EQ(wrenbox_core::testing::server_messages("INBOX").size(), 1u);
}

}  // namespace
}  // namespace wrenboxd
