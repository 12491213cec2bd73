// The desktop keeps its daemon: the real wrenbox-desktop on a virtual X server starts the
// real wrenboxd itself, the daemon is ended by its pid (as a logout script, an out-of-memory
// kill or a crash would end it), and the same window reaps it, starts another and lists a
// folder from it without being started again. daemon_restart_e2e.js acts in the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <future>

#include "desktop_driver.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"

namespace wrenbox_desktop_lib {
namespace {

using namespace testing;
using wrenbox_core::testing::ScopedEnv;

// The process ids the daemons the desktop started wrote into its log, in order (the FAKE
// launcher in front of the real daemon notes its id, which the daemon then keeps).
std::vector<pid_t> daemon_pids(const std::filesystem::path& log) {
  std::vector<pid_t> pids;
  for (const auto& line : lines_of(wrenbox_core::testing::read_file(log))) {
    if (auto at = line.find("pid "); at != std::string::npos) pids.push_back(std::stoi(line.substr(at + 4)));
  }
  return pids;
}

TEST(DesktopEndToEnd, TheDaemonItStartedIsReapedAndStartedAgainWhenEndedByItsPid) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  namespace mail = wrenbox_core::testing;
  const std::string subject = "Lighthouse keepers' rota";
  mail::append_message("INBOX", "From: Ivo Marsh <ivo@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: " +
                                    subject + "\r\nDate: Mon, 8 Apr 2024 08:00:00 +0000\r\n"
                                              "Message-ID: <rota@example.org>\r\n\r\nWho takes Sunday?\r\n");
  // The test's own daemon fills the cache, then gives its place to the one the desktop starts.
  RealMailDaemon daemon;
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();
  ASSERT_EQ(daemon.sync_everything(), "") << daemon.process().standard_error();
  daemon.process().send_signal(SIGTERM);
  ASSERT_EQ(daemon.process().wait_exit(), 0) << daemon.process().standard_error();

  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exec");
  ScopedEnv exec("FAKE_WRENBOXD_EXEC", WRENBOXD_REAL_BIN);
  ScopedEnv ca("SSL_CERT_FILE", mail::mail_servers().ca_file);
  // The sanitized daemon may take longer than the program's 8 s to come up on a busy machine.
  ScopedEnv patience("WRENBOX_DESKTOP_TEST_SIDECAR_PATIENCE", "120");
  wrenbox_core::testing::TempDir scratch;
  const auto ended = scratch.path() / "ended";
  const auto reports = scratch.path() / "reports";
  wrenbox_core::testing::write_file(reports, "");  // read while the program writes it
  const auto script = driver_script(
      scratch.path(),
      "window.__RESTART__ = " + nlohmann::json{{"subject", subject}, {"ended", ended.string()}}.dump() + ";",
      "daemon_restart_e2e.js");
  auto desktop = std::async(std::launch::async, [&] {
    return run_driven_desktop(daemon, display.name(), script, {.autostart = true, .report_file = reports});
  });

  // Once the window has listed its folder, its daemon is ended by its pid.
  const auto log = daemon.home().data_dir() / "wrenboxd.log";
  const auto limit = std::chrono::seconds(240);
  EXPECT_TRUE(mail::eventually([&] { return wrenbox_core::testing::read_file(reports).find("listed") != std::string::npos; },
                               limit))
      << wrenbox_core::testing::read_file(reports);
  const auto first = daemon_pids(log);
  ASSERT_EQ(first.size(), 1u) << wrenbox_core::testing::read_file(log);
  ASSERT_EQ(::kill(first[0], SIGTERM), 0);
  // Reaped by the window: a zombie would still take the signal test.
  EXPECT_TRUE(mail::eventually([&] { return process_gone(first[0]); }, std::chrono::seconds(60)));
  wrenbox_core::testing::write_file(ended, "ended\n");

  auto output = desktop.get();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "listed INBOX",
      "listed Inbox",
      "said The mail service stopped; starting it again...",
  };
  EXPECT_EQ(lines_of(wrenbox_core::testing::read_file(reports)), expected) << output->standard_error;
  // The same window started a second daemon, and stopped it when it closed.
  const auto pids = daemon_pids(log);
  ASSERT_EQ(pids.size(), 2u) << wrenbox_core::testing::read_file(log);
  EXPECT_NE(pids[1], pids[0]);
  EXPECT_TRUE(process_gone(pids[1]));
  EXPECT_EQ(output->standard_error.find("auto-start failed"), std::string::npos) << output->standard_error;
}

}  // namespace
}  // namespace wrenbox_desktop_lib
