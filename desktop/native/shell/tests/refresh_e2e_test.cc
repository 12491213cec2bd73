// What a Refresh and the open of a folder bring, end to end: the real wrenbox-desktop on a
// virtual X server, the real wrenboxd with an account it never synced, the test harness's
// real Dovecot, and mail another client puts there meanwhile. refresh_e2e.js acts in the
// window and reports what it shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "desktop_driver.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"

namespace wrenbox_desktop_lib {
namespace {

using namespace testing;

std::string message(const std::string& subject, const std::string& date, const std::string& id) {
  return "From: Ivo Marsh <ivo@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + id + ">\r\n\r\nSee you there.\r\n";
}

// An account added to the accounts file and never synced lists no folders; a Refresh of the
// Inbox of all accounts syncs it. Then another client puts a message into Travel, which
// is not open: one Refresh in the INBOX counts it, and Travel opened lists it.
TEST(DesktopEndToEnd, ARefreshSyncsANeverSyncedAccountAndAFolderOpenedListsTheMailItsCountShows) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  namespace mail = wrenbox_core::testing;
  mail::append_message(
      "INBOX", message("Harbour walk on Saturday", "Fri, 5 Apr 2024 09:30:00 +0000", "walk@example.org"), "\\Seen");
  mail::imapctl({"create", "Travel"});
  mail::append_message(
      "Travel", message("Hotel booking confirmed", "Mon, 1 Apr 2024 10:00:00 +0000", "hotel@example.org"), "\\Seen");
  RealMailDaemon daemon;  // never synced: the account is only in the accounts file
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();

  wrenbox_core::testing::TempDir scratch;
  const auto delivered = scratch.path() / "delivered";
  const auto reports = scratch.path() / "reports";
  wrenbox_core::testing::write_file(reports, "");  // read while the program writes it
  const auto script = driver_script(
      scratch.path(), "window.__REFRESH__ = " + nlohmann::json{{"delivered", delivered.string()}}.dump() + ";",
      "refresh_e2e.js");
  auto desktop = std::async(std::launch::async, [&] {
    return run_driven_desktop(daemon, display.name(), script, {.report_file = reports});
  });

  // Once Travel was synced and the INBOX is open again, another client delivers into Travel.
  const auto limit = std::chrono::seconds(240);
  const bool ready = mail::eventually(
      [&] {
        const auto lines = wrenbox_core::testing::read_file(reports);
        return lines.find("ready for delivery") != std::string::npos ||
               lines.find("failed at") != std::string::npos;
      },
      limit);
  EXPECT_TRUE(ready) << wrenbox_core::testing::read_file(reports);
  mail::append_message("Travel",
                       message("Your train tickets", "Thu, 4 Apr 2024 18:00:00 +0000", "tickets@example.org"));
  wrenbox_core::testing::write_file(delivered, "delivered\n");

  auto output = desktop.get();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "Inbox: No mailboxes",
      "refreshed: Synced 1 mailbox, stored 1 message. | Harbour walk on Saturday",
      "ready for delivery",
      "counted: Travel 1 unread",
      "opened: Your train tickets | Hotel booking confirmed",
  };
  EXPECT_EQ(lines_of(wrenbox_core::testing::read_file(reports)), expected) << output->standard_error;
}

// An account never synced whose INBOX holds thousands of messages: its first Refresh takes
// long enough that the window reads the cache again meanwhile and finds the INBOX listed,
// counted ahead of its list. That folder is being synced by the account's sync; the words
// the window ends with are those of the sync that stored the mail, not of a second one
// that found nothing left to store.
TEST(DesktopEndToEnd, TheFirstRefreshOfAnAccountSaysWhatItStored) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  constexpr int kMessages = 5000;
  std::vector<std::string> inbox;
  for (int number = 1; number <= kMessages; ++number) inbox.push_back(wrenbox_core::testing::sample_message(number));
  wrenbox_core::testing::seed_maildir("INBOX", inbox);
  RealMailDaemon daemon;  // never synced: the account is only in the accounts file
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();

  wrenbox_core::testing::TempDir scratch;
  const auto script = driver_script(scratch.path(), "", "first_refresh_e2e.js");
  auto output = run_driven_desktop(daemon, display.name(), script);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  EXPECT_EQ(lines_of(output->standard_output),
            std::vector<std::string>{"refreshed: Synced 1 mailbox, stored 5000 messages."})
      << output->standard_error << daemon.process().standard_error();
}

}  // namespace
}  // namespace wrenbox_desktop_lib
