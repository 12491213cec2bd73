// The real program in real windows on a virtual X server (Xvfb, started per test): exit
// status without a display, the main window, the page bridge, permissions between
// windows, shared local storage, a painted page and the daemon child at exit. The page is
// driven by the development build's test hook (WRENBOX_DESKTOP_TEST_HOOKS and
// WRENBOX_DESKTOP_TEST_SCRIPT), which runs a script in the main window once it has loaded.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "child_process.h"
#include "shell_test_support.h"
#include "sidecar.h"
#include "support/fake_daemon.h"
#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_core/process.h"

namespace wrenbox_desktop_lib {
namespace {

using wrenbox_core::testing::ScopedEnv;
using wrenbox_core::testing::TempDir;
using namespace testing;

// How long the program waits for a daemon it started, instead of its own 8 s: the real
// daemon, built with sanitizers, can take longer to come up on a loaded machine, and these
// tests check what the program does with it, not how fast it starts.
constexpr std::chrono::seconds kDaemonPatience{120};
// How long one run of the program may take before it is stopped.
constexpr std::chrono::seconds kDesktopLimit{240};

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty()) GTEST_FAIL() << "Xvfb did not start";
  }

  wrenbox_core::ProcessOutput run_desktop(const std::filesystem::path& script) {
    ScopedEnv display("DISPLAY", display_.name());
    ScopedEnv hooks("WRENBOX_DESKTOP_TEST_HOOKS", "1");
    ScopedEnv test_script("WRENBOX_DESKTOP_TEST_SCRIPT", script.string());
    auto output = wrenbox_core::run_process({"timeout", std::to_string(kDesktopLimit.count()), WRENBOX_DESKTOP_BIN});
    EXPECT_TRUE(output);
    return output ? *output : wrenbox_core::ProcessOutput{};
  }

  // The script with a line in front that names where the snapshot goes.
  std::filesystem::path probe_script() {
    std::ifstream in(std::string(WRENBOX_DESKTOP_SHELL_TESTS) + "/window_probe.js");
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto path = scratch_.path() / "probe.js";
    wrenbox_core::testing::write_file(path, "window.__WRENBOX_SNAPSHOT__ = \"" + snapshot().string() + "\";\n" + body);
    return path;
  }
  std::filesystem::path snapshot() const { return scratch_.path() / "main.png"; }

  VirtualDisplay display_;
  TestUserDirs dirs_;
  TempDir scratch_;
  ScopedEnv asan_{"ASAN_OPTIONS", sanitizer_options()};
  ScopedEnv lsan_{"LSAN_OPTIONS", std::string("suppressions=") + WRENBOX_DESKTOP_LSAN_SUPPRESSIONS};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv autostart_{"WRENBOXD_AUTOSTART", "off"};
  ScopedEnv daemon_patience_{"WRENBOX_DESKTOP_TEST_SIDECAR_PATIENCE", std::to_string(kDaemonPatience.count())};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShellWithoutDisplay, ExitsWith101) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv autostart("WRENBOXD_AUTOSTART", std::nullopt);
  auto output = wrenbox_core::run_process({WRENBOX_DESKTOP_BIN});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 101);
  EXPECT_NE(output->standard_error.find("failed to initialize GTK"), std::string::npos) << output->standard_error;
}

TEST_F(ShellWindowTest, MainWindowBridgePermissionsEventsAndStorage) {
  auto output = run_desktop(probe_script());
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  const std::vector<std::string> expected{
      "label main",
      R"(info {"decorated":false,"height":900,"label":"main","minHeight":680,"minWidth":980,"title":"WrenBox",)"
      R"("uri":"wrenbox://localhost/index.html","width":1400})",
      "shrunk 980x680",
      "command ok []",
      "command-error error Invalid argument `account` for command `save_account_settings`: missing required key "
      "`account`",
      "unknown error Command `no_such_command_here` not found",
      "denied error window:set_title not allowed on window `main`",
      R"(snapshot ok {"height":900,"width":1400})",
      "create ok null",
      "duplicate error a window with label `compose-1712345678901-a1b2c3` already exists",
      "foreign error window address `https://example.com/` is not a page of the application",
      R"(event {"create":"webview:create_webview_window not allowed on window `compose-1712345678901-a1b2c3`",)"
      R"("focus":"window:set_focus not allowed on window `compose-1712345678901-a1b2c3`",)"
      R"("label":"compose-1712345678901-a1b2c3","stored":"written in main"})",
      R"(windows ["compose-1712345678901-a1b2c3","main"])",
  };
  EXPECT_EQ(lines_of(output.standard_output), expected) << output.standard_error;
  // The snapshot is a PNG of the painted page.
  std::ifstream png(snapshot(), std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  EXPECT_GT(std::filesystem::file_size(snapshot()), 10000u);
}

TEST_F(ShellWindowTest, ClosingTheLastWindowStopsTheDaemonItStarted) {
  if (std::string(WRENBOXD_REAL_BIN).empty()) GTEST_SKIP() << "wrenboxd is not part of this build";
  ScopedEnv autostart("WRENBOXD_AUTOSTART", std::nullopt);
  ScopedEnv endpoint("WRENBOXD_ENDPOINT", "127.0.0.1:" + std::to_string(free_port()));
  // The fake notes its process id in the daemon's log, then becomes the real daemon.
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exec");
  ScopedEnv exec("FAKE_WRENBOXD_EXEC", WRENBOXD_REAL_BIN);
  auto script = scratch_.path() / "close.js";
  wrenbox_core::testing::write_file(script, R"(window.__WRENBOX_SHELL__.invoke("daemon_status", {})
      .then((status) => window.__WRENBOX_SHELL__.call("test:report", { line: "daemon " + status.status }))
      .finally(() => window.__WRENBOX_SHELL__.call("window:close", {}));)");
  auto output = run_desktop(script);
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(output.standard_output, "daemon ok\n") << output.standard_error;
  const std::string log = wrenbox_core::testing::read_file(dirs_.data_dir() / "wrenboxd.log");
  ASSERT_NE(log.find("pid "), std::string::npos);
  EXPECT_TRUE(process_gone(std::stoi(log.substr(log.rfind("pid ") + 4))));
}

// A user who moved the daemon to another port in accounts.toml and set no
// WRENBOXD_ENDPOINT: the desktop starts the daemon at that address and talks to it there.
TEST_F(ShellWindowTest, TheAccountsFileNamesTheDaemonsAddress) {
  if (std::string(WRENBOXD_REAL_BIN).empty()) GTEST_SKIP() << "wrenboxd is not part of this build";
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  std::filesystem::create_directories(dirs_.root() / "config" / "wrenbox");
  wrenbox_core::testing::write_file(dirs_.root() / "config" / "wrenbox" / "accounts.toml",
                                    "[daemon]\nlisten_addr = \"" + address + "\"\n");
  ScopedEnv autostart("WRENBOXD_AUTOSTART", std::nullopt);
  ScopedEnv endpoint("WRENBOXD_ENDPOINT", std::nullopt);
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv argv("FAKE_WRENBOXD_ARGV", (scratch_.path() / "argv").string());
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exec");
  ScopedEnv exec("FAKE_WRENBOXD_EXEC", WRENBOXD_REAL_BIN);
  auto script = scratch_.path() / "status.js";
  wrenbox_core::testing::write_file(script, R"(window.__WRENBOX_SHELL__.invoke("daemon_status", {})
      .then((status) => window.__WRENBOX_SHELL__.call("test:report", { line: status.endpoint + " " + status.status }))
      .finally(() => window.__WRENBOX_SHELL__.call("window:close", {}));)");
  auto output = run_desktop(script);
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(output.standard_output, "http://" + address + " ok\n") << output.standard_error;
  EXPECT_EQ(wrenbox_core::testing::read_file(scratch_.path() / "argv"), "--listen " + address + "\n");
}

// Calls still held by the daemon when the last window closes are answered later, on gRPC's
// threads, once the program cancels them on its way out: the answers must be dropped, not
// delivered into web views that are gone. The daemon is a FAKE (a scripted gRPC server in
// this process), since only it can hold calls on demand.
TEST_F(ShellWindowTest, AnswersAfterTheLastWindowClosedAreDropped) {
  wrenbox_proto::testing::FakeDaemon daemon;
  daemon.reply("Sync", wrenbox::v1::SyncResponse());
  daemon.reply("ListAccounts", wrenbox::v1::ListAccountsResponse());
  daemon.hold("Sync");
  daemon.hold("ListAccounts");
  ScopedEnv endpoint("WRENBOXD_ENDPOINT", daemon.endpoint());
  ScopedEnv log("WRENBOX_LOG", "desktop=debug");
  auto script = scratch_.path() / "late.js";
  wrenbox_core::testing::write_file(script, R"(const shell = window.__WRENBOX_SHELL__;
      for (let i = 0; i < 3; ++i) shell.invoke("sync_mail", {}).catch(() => undefined);
      shell.invoke("list_accounts", {})
        .then(() => shell.call("test:report", { line: "closing with syncs in flight" }))
        .finally(() => shell.call("window:close", {}));)");
  auto desktop = std::async(std::launch::async, [&] { return run_desktop(script); });
  // The program has to start, load its page and run the script first: on a loaded machine
  // that can take far longer than a call. Past the program's own time limit nothing comes.
  daemon.wait_for_requests("Sync", 3, kDesktopLimit + std::chrono::seconds(30));
  daemon.wait_for_requests("ListAccounts", 1, kDesktopLimit + std::chrono::seconds(30));
  daemon.release("ListAccounts");
  auto output = desktop.get();
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(output.standard_output, "closing with syncs in flight\n") << output.standard_error;
  EXPECT_EQ(output.standard_error.find("Sanitizer"), std::string::npos) << output.standard_error;
  // Each of the three cancelled syncs answered after the loop had ended, and was dropped.
  size_t dropped = 0;
  for (const auto& line : lines_of(output.standard_error)) {
    if (line.find("Dropped the answer of a command that finished after the last window closed") != std::string::npos) {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 3u) << output.standard_error;
  EXPECT_EQ(daemon.requests("Sync").size(), 3u);
}

// Synthetic double clicks on a title bar: only the bar's own surface toggles maximised,
// not its title text, an icon or a button inside it.
TEST_F(ShellWindowTest, DoubleClickMaximisesOnlyOnTheBarsOwnSurface) {
  auto script = scratch_.path() / "double_click.js";
  wrenbox_core::testing::write_file(script, R"((async () => {
    const shell = window.__WRENBOX_SHELL__;
    const bar = document.createElement("header");
    bar.setAttribute("data-wrenbox-drag-region", "true");
    bar.innerHTML = '<span>Inbox</span><svg width="8" height="8"><rect width="8" height="8"></rect></svg>' +
      '<button>Reply</button>';
    document.body.appendChild(bar);
    const targets = [["text", bar.querySelector("span")], ["icon", bar.querySelector("rect")],
                     ["button", bar.querySelector("button")], ["bar", bar]];
    const seen = [];
    for (const [name, target] of targets) {
      target.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, button: 0 }));
      seen.push(name + " " + await shell.call("test:maximize_toggles", {}));
    }
    await shell.call("test:report", { line: seen.join(", ") });
    await shell.call("window:close", {});
  })();)");
  auto output = run_desktop(script);
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(output.standard_output, "text 0, icon 0, button 0, bar 1\n") << output.standard_error;
}

// The test's virtual X server has no GPU: Mesa draws OpenGL in software there, and the
// window paints without WebKit's accelerated compositing, which would send every frame
// through that software rasteriser; the page is told so (it then draws no overlay scrollbars).
TEST_F(ShellWindowTest, WithOnlySoftwareOpenGLTheWindowPaintsWithoutCompositing) {
  auto script = scratch_.path() / "compositing.js";
  wrenbox_core::testing::write_file(script, R"((async () => {
    const shell = window.__WRENBOX_SHELL__;
    const accelerated = await shell.call("test:accelerated_compositing", {});
    await shell.call("test:report", { line: `accelerated compositing: ${accelerated}, paints in software: ${shell.paintsInSoftware}` });
    await shell.call("window:close", {});
  })();)");
  auto output = run_desktop(script);
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(output.standard_output, "accelerated compositing: false, paints in software: true\n") << output.standard_error;
}

}  // namespace
}  // namespace wrenbox_desktop_lib
