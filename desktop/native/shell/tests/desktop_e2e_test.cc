// The whole desktop end to end: the real wrenbox-desktop in real WebKitGTK windows on a
// virtual X server, talking to the real wrenboxd, which syncs from the test harness's real
// Dovecot and sends through its real SMTP server. desktop_e2e.js acts in the windows
// through the development build's test hook; this side checks what reached the servers
// (with the independent IMAP client and the SMTP capture) and the accounts file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_driver.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/real_daemon.h"
#include "wrenbox_core/account_store.h"

namespace wrenbox_desktop_lib {
namespace {

using namespace testing;

// The seeded Inbox: the message the test reads, stars and answers, and two others.
std::string seeded_message(const std::string& from, const std::string& subject, const std::string& date,
                           const std::string& id, const std::string& body) {
  return "From: " + from + "\r\nTo: Wren Tester <wren@localhost>\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + id + ">\r\n\r\n" + body + "\r\n";
}

TEST(DesktopEndToEnd, ReadStarReplyAndChangeTheFetchInterval) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  namespace mail = wrenbox_core::testing;
  mail::append_message("INBOX", seeded_message("Ivo Marsh <ivo@example.org>", "Quarterly figures",
                                               "Wed, 3 Apr 2024 16:05:00 +0000", "figures@example.org",
                                               "The spreadsheet is in the shared folder."),
                       "\\Seen");
  const uint64_t harbour_uid = mail::append_message(
      "INBOX", seeded_message("Lena Park <lena@example.org>", "Harbour walk on Saturday",
                              "Fri, 5 Apr 2024 09:30:00 +0000", "harbour-walk@example.org",
                              "Shall we meet at the lighthouse at ten?\r\nBring a warm coat."));
  mail::append_message("INBOX", seeded_message("Book Club <club@example.org>", "April reading list",
                                               "Thu, 4 Apr 2024 18:00:00 +0000", "reading@example.org",
                                               "Three novels and a short story collection."));
  RealMailDaemon daemon;
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();
  ASSERT_EQ(daemon.sync_everything(), "") << daemon.process().standard_error();

  const std::filesystem::path screenshots = WRENBOX_DESKTOP_E2E_SCREENSHOTS;
  std::filesystem::remove_all(screenshots);
  std::filesystem::create_directories(screenshots);
  const auto& home = daemon.home();
  wrenbox_core::testing::TempDir scratch;
  const auto script = driver_script(
      scratch.path(), "window.__E2E_SCREENSHOTS__ = " + nlohmann::json(screenshots.string()).dump() + ";",
      "desktop_e2e.js");
  auto output = run_driven_desktop(daemon, display.name(), script);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "account Wren Wren Tester <wren@localhost>",
      "inbox 2 unread: Harbour walk on Saturday | April reading list | Quarterly figures",
      "read Lena Park <lena@example.org>: Harbour walk on Saturday: Shall we meet at the lighthouse at ten? / Bring a warm coat.",
      "starred",
      "changes done",
      "compose Reply | wren | Lena Park <lena@example.org> | Re: Harbour walk on Saturday",
      "snapshot compose 720x760",
      "sent Sent <id>.",
      "compose closed",
      "snapshot main 1400x900",
      "settings Wren | Wren Tester <wren@localhost> | localhost | localhost | Every 5 minutes",
      "interval Every 10 minutes",
      "snapshot settings 940x680",
  };
  EXPECT_EQ(lines_of(output->standard_output), expected) << output->standard_error;

  // The star reached the server (reading the message marked it seen there too).
  std::string flags;
  EXPECT_TRUE(wrenbox_core::testing::eventually(
      [&] {
        flags = mail::server_flags("INBOX")[harbour_uid];
        return flags.find("\\Flagged") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << flags;

  // The reply was delivered once, to the sender, as a reply, and Sent holds a copy.
  const auto captured = mail::captured_mail();
  ASSERT_EQ(captured.size(), 1u);
  const auto envelope = nlohmann::json::parse(captured[0].meta_json);
  EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json::array({"lena@example.org"}));
  EXPECT_NE(captured[0].data.find("Subject: Re: Harbour walk on Saturday"), std::string::npos) << captured[0].data;
  EXPECT_NE(captured[0].data.find("In-Reply-To: <harbour-walk@example.org>"), std::string::npos) << captured[0].data;
  EXPECT_NE(captured[0].data.find("Ten is fine. See you there!"), std::string::npos) << captured[0].data;
  const auto sent = mail::server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(mail::server_message("Sent", sent.begin()->first).find("Subject: Re: Harbour walk on Saturday"),
            std::string::npos);

  // The new interval is in the accounts file, next to the untouched account.
  wrenbox_core::account_store::AccountStore store(home.accounts_file());
  auto settings = store.daemon_config();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->sync_interval, wrenbox_core::Duration::from_seconds(600));
  auto account = store.account(RealMailDaemon::kAccount);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->identity, RealMailDaemon::kIdentity);

  for (const char* name : {"main", "compose", "settings"}) {
    EXPECT_GT(std::filesystem::file_size(screenshots / (std::string(name) + ".png")), 10000u) << name;
  }
}

}  // namespace
}  // namespace wrenbox_desktop_lib
