// Each folder's message and unread counts as the real wrenboxd shows them over real gRPC,
// after a Refresh and after a periodic pass, against the test harness's real Dovecot
// (without LIST-STATUS: every folder's counts come from a STATUS of their own) behind a
// fake that changes its STATUS answers as other servers give them. Each test runs in its
// own process and so gets fresh servers.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "support/mail_daemon.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/rewriting_relay.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::RewritingRelay;
using Counts = std::pair<uint64_t, uint64_t>;  // total, unseen

const wrenbox_core::testing::MailServers& servers() {
  return wrenbox_core::testing::mail_servers_recording_without_list_status();
}

// `total` messages into the folder on the server, `unseen` of them not yet read.
void seed_folder(const std::string& folder, int total, int unseen) {
  static int numbered = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 0; i < total; ++i)
    messages.emplace_back(wrenbox_core::testing::sample_message(++numbered), i < unseen ? "" : "S");
  wrenbox_core::testing::seed_maildir_on(servers(), folder, messages);
}

// The real daemon with one account "work" on the harness's Dovecot, reached through the
// fake in front of it.
class RelayedDaemon {
 public:
  explicit RelayedDaemon(uint16_t relay_port) : file_(accounts_file(relay_port)), daemon_(file_) {}

  // What the user's Refresh asks with the Inbox open: the Inbox passed, every folder listed.
  void refresh() { sync("INBOX"); }

  // A Sync of one folder (by hash, path or name), as the open of a folder behind its
  // listing asks.
  void sync(const std::string& mailbox) {
    v1::SyncRequest request;
    request.set_account_id("work");
    request.set_mailbox(mailbox);
    v1::SyncResponse response;
    grpc::Status status = testing::call(daemon_.stub(), &v1::Wrenbox::Stub::Sync, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_.process().standard_error();
  }

  // The folder as the folder list shows it.
  v1::Mailbox folder(const std::string& path) {
    v1::ListMailboxesResponse response;
    auto request = testing::of_account<v1::ListMailboxesRequest>("work");
    EXPECT_TRUE(testing::call(daemon_.stub(), &v1::Wrenbox::Stub::ListMailboxes, request, &response).ok());
    for (const auto& mailbox : response.mailboxes())
      if (mailbox.path() == path) return mailbox;
    ADD_FAILURE() << "no folder " << path;
    return {};
  }

  // The subjects the folder's list shows.
  std::set<std::string> subjects(const std::string& hash) {
    auto request = testing::of_account<v1::ListMessagesRequest>("work");
    request.set_mailbox(hash);
    request.set_limit(100);
    v1::ListMessagesResponse response;
    EXPECT_TRUE(testing::call(daemon_.stub(), &v1::Wrenbox::Stub::ListMessages, request, &response).ok());
    std::set<std::string> shown;
    for (const auto& message : response.messages()) shown.insert(message.subject());
    return shown;
  }

  // Waits for the next periodic pass to end, setting the interval to a second (the
  // default, five minutes, keeps passes out of the way until then).
  void periodic_pass() {
    const std::string tick = "Periodic sync tick";
    const int ticks = daemon_.process().error_output_times(tick);
    v1::UpdateDaemonSettingsRequest request;
    request.set_inbox_fetch_interval_seconds(1);
    v1::UpdateDaemonSettingsResponse response;
    ASSERT_TRUE(testing::call(daemon_.stub(), &v1::Wrenbox::Stub::UpdateDaemonSettings, request, &response).ok());
    // The pass's end follows its tick in the log; the Refresh before it logged its own end
    // before any tick.
    auto ended = [&] {
      const std::string log = daemon_.process().standard_error();
      size_t at = 0;
      for (int i = 0; i <= ticks; ++i) {
        at = log.find(tick, at);
        if (at == std::string::npos) return false;
        at += tick.size();
      }
      return log.find("Finished sync account=work ", at) != std::string::npos;
    };
    ASSERT_TRUE(wrenbox_core::testing::eventually(ended, std::chrono::minutes(2)))
        << daemon_.process().standard_error();
  }

  // The folder's counts as the folder list shows them.
  Counts counts(const std::string& path) {
    v1::ListMailboxesResponse response;
    auto request = testing::of_account<v1::ListMailboxesRequest>("work");
    EXPECT_TRUE(testing::call(daemon_.stub(), &v1::Wrenbox::Stub::ListMailboxes, request, &response).ok());
    for (const auto& mailbox : response.mailboxes())
      if (mailbox.path() == path) return {mailbox.total(), mailbox.unseen()};
    ADD_FAILURE() << "no folder " << path;
    return {};
  }

  // A new daemon process on the same store: its session knows nothing the last one read.
  void restart() { daemon_.restart(file_); }

 private:
  static config::AccountStoreFile accounts_file(uint16_t relay_port) {
    auto account = wrenbox_core::testing::harness_account_behind_relay("work", relay_port);
    config::AccountStoreFile file;
    file.accounts = {std::move(account)};
    return file;
  }

  config::AccountStoreFile file_;
  testing::AccountsDaemon daemon_;
};

// The server refuses one folder's STATUS for a while (a fake in front of the real Dovecot
// answers it NO [UNAVAILABLE], as a server whose storage is busy does), while the folder
// gets more mail: the folder keeps the counts last read, through Refreshes and periodic
// passes, in the session that read them and in a new one.
TEST(FolderCountsTest, AFolderWhoseStatusIsRefusedKeepsItsLastCounts) {
  std::atomic<bool> refusing = false;
  RewritingRelay relay(servers().imap_port, [&](std::string_view command) -> std::optional<std::string> {
    if (refusing && command.find(" STATUS \"Projects\" ") != std::string_view::npos)
      return "NO [UNAVAILABLE] Mailbox is busy, try again later";
    return std::nullopt;
  });
  seed_folder("Projects", 6, 4);
  RelayedDaemon daemon(relay.port());
  daemon.refresh();
  ASSERT_EQ(daemon.counts("Projects"), Counts(6, 4));

  seed_folder("Projects", 3, 3);
  refusing = true;
  daemon.refresh();
  EXPECT_EQ(daemon.counts("Projects"), Counts(6, 4));
  daemon.periodic_pass();
  EXPECT_EQ(daemon.counts("Projects"), Counts(6, 4));
  daemon.restart();
  daemon.refresh();
  EXPECT_EQ(daemon.counts("Projects"), Counts(6, 4));
  daemon.periodic_pass();
  EXPECT_EQ(daemon.counts("Projects"), Counts(6, 4));
  EXPECT_GE(relay.refused(), 4);

  // Once the server answers again, its counts are read.
  refusing = false;
  daemon.refresh();
  EXPECT_EQ(daemon.counts("Projects"), Counts(9, 7));
}

// GNU imap4d writes a name that holds a space unquoted in its STATUS answer
// ("* STATUS My Folder (MESSAGES 3 UNSEEN 1)"): a fake in front of the real Dovecot writes
// its answers so. Such a folder reads its counts like any other.
TEST(FolderCountsTest, AStatusAnswerWithTheNameUnquotedIsRead) {
  const std::regex quoted_name(R"re(^\* STATUS "([^"\\]*)" \()re");
  RewritingRelay relay(
      servers().imap_port, [](std::string_view) { return std::nullopt; },
      [&](std::string line) { return std::regex_replace(line, quoted_name, "* STATUS $1 ("); });
  seed_folder("My Folder", 3, 1);
  seed_folder("INBOX", 2, 2);
  RelayedDaemon daemon(relay.port());
  daemon.refresh();
  EXPECT_EQ(daemon.counts("My Folder"), Counts(3, 1));
  EXPECT_EQ(daemon.counts("INBOX"), Counts(2, 2));

  seed_folder("My Folder", 2, 2);
  daemon.periodic_pass();
  EXPECT_EQ(daemon.counts("My Folder"), Counts(5, 3));
}

// A server without CONDSTORE (a fake in front of the real Dovecot takes CONDSTORE and
// QRESYNC out of its capabilities): another client puts a message into a folder the user
// had opened before and expunges the one that was there, so its count stays where it was. The
// user's Refresh marks the folder behind its listing by its UIDNEXT, and opening it (a
// Sync of it, as the window asks for a folder so marked) lists the new message and not
// the expunged one.
TEST(FolderCountsTest, WithoutCondstoreAFolderWhoseMailChangedAtAnEqualCountIsBehindAndOpensCaughtUp) {
  const std::regex condstore(" (CONDSTORE|QRESYNC)(?=[ \\]]|$)");
  std::atomic<int> stripped = 0;
  RewritingRelay relay(
      servers().imap_port, [](std::string_view) { return std::nullopt; },
      [&](std::string line) -> std::optional<std::string> {
        if (line.find("CAPABILITY") == std::string::npos) return line;
        std::string without = std::regex_replace(line, condstore, "");
        if (without != line) ++stripped;
        return without;
      });
  const auto message = [](const std::string& subject) {
    return std::pair<std::string, std::string>(
        "From: ann@example.org\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.org>\n\nHi\n", "");
  };
  wrenbox_core::testing::seed_maildir_on(servers(), "Projects", {message("Taken away")});
  RelayedDaemon daemon(relay.port());
  daemon.refresh();
  const std::string projects = daemon.folder("Projects").hash();
  daemon.sync(projects);
  ASSERT_EQ(daemon.subjects(projects), std::set<std::string>{"Taken away"});
  ASSERT_FALSE(daemon.folder("Projects").behind_listing());
  ASSERT_GT(stripped.load(), 0);
  // The user goes back to the Inbox and refreshes it: Projects is no longer open.
  daemon.refresh();
  ASSERT_FALSE(daemon.folder("Projects").behind_listing());

  wrenbox_core::testing::seed_maildir_on(servers(), "Projects", {message("Filed now")});
  wrenbox_core::testing::imapctl_on(servers(), {"expunge", "Projects", "1"});
  daemon.refresh();
  const v1::Mailbox counted = daemon.folder("Projects");
  EXPECT_EQ(counted.total(), 1u);
  EXPECT_TRUE(counted.behind_listing());
  if (counted.behind_listing()) daemon.sync(projects);
  EXPECT_EQ(daemon.subjects(projects), std::set<std::string>{"Filed now"});
  EXPECT_FALSE(daemon.folder("Projects").behind_listing());
}

}  // namespace
}  // namespace wrenboxd
