// The real program in real windows on a virtual X server (Xvfb, started per test): exit
// status without a display, the main window, the page bridge, permissions between
// windows, shared local storage, a painted page and the daemon child at exit. The page is
// driven by the development build's test hook (WRENBOX_DESKTOP_TEST_HOOKS and
// WRENBOX_DESKTOP_TEST_SCRIPT), which runs a script in the main window once it has loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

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

  // The program on the test's display with `script` run in its main window.
  struct DriveWith {
    explicit DriveWith(const ShellWindowTest& test, const std::filesystem::path& script)
        : display("DISPLAY", test.display_.name()), script_env("WRENBOX_DESKTOP_TEST_SCRIPT", script.string()) {}
    ScopedEnv display, hooks{"WRENBOX_DESKTOP_TEST_HOOKS", "1"}, script_env;
  };

  wrenbox_core::ProcessOutput run_desktop(const std::filesystem::path& script) {
    DriveWith drive(*this, script);
    auto output = wrenbox_core::run_process({"timeout", std::to_string(kDesktopLimit.count()), WRENBOX_DESKTOP_BIN});
    EXPECT_TRUE(output);
    return output ? *output : wrenbox_core::ProcessOutput{};
  }

  // The same, started and left running, with what it prints going to files of the scratch
  // folder as it prints it: for a test that acts while the page waits.
  std::optional<ChildProcess> start_desktop(const std::filesystem::path& script) {
    DriveWith drive(*this, script);
    int out = ::open(standard_output().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((scratch_.path() / "desktop.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = ChildProcess::spawn("/usr/bin/timeout", {std::to_string(kDesktopLimit.count()), WRENBOX_DESKTOP_BIN},
                                     out, err);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return child ? std::optional<ChildProcess>(std::move(*child)) : std::nullopt;
  }
  std::filesystem::path standard_output() const { return scratch_.path() / "desktop.out"; }
  std::string standard_error() const { return wrenbox_core::testing::read_file(scratch_.path() / "desktop.err"); }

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

// A FAKE daemon (a scripted gRPC server in this process, since only it holds calls on
// demand) that holds every Sync and ListAccounts until the test releases them, with the
// program pointed at it and logging what becomes of each answer.
struct HoldingDaemon {
  HoldingDaemon() {
    daemon.reply("Sync", wrenbox::v1::SyncResponse());
    daemon.reply("ListAccounts", wrenbox::v1::ListAccountsResponse());
    daemon.hold("Sync");
    daemon.hold("ListAccounts");
  }
  wrenbox_proto::testing::FakeDaemon daemon;
  ScopedEnv endpoint{"WRENBOXD_ENDPOINT", daemon.endpoint()};
  ScopedEnv log{"WRENBOX_LOG", "desktop=debug"};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How many answers to `command` the program's log says it dropped, for the reason `why`.
// The page sends messages of its own beside the test's (it lists its accounts, polls its
// queued changes), and their answers may be dropped too when they are still on their way:
// a test counts the answers to the command it sent.
size_t dropped_answers(const std::string& log, const std::string& command, const std::string& why) {
  return static_cast<size_t>(std::ranges::count_if(lines_of(log), [&](const std::string& line) {
    return line.contains("Dropped the answer to bridge message") && line.contains("(`" + command + "`)") &&
           line.contains(why);
  }));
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
// this process), since only it can hold calls on demand. The page's own calls may still be
// on their way at the close as well, the more so on a busy machine; the test counts the
// answers of its three syncs, each marked with a folder name of its own.
TEST_F(ShellWindowTest, AnswersAfterTheLastWindowClosedAreDropped) {
  HoldingDaemon held;
  auto& daemon = held.daemon;
  auto script = scratch_.path() / "late.js";
  wrenbox_core::testing::write_file(script, R"(const shell = window.__WRENBOX_SHELL__;
      for (let i = 1; i <= 3; ++i) shell.invoke("sync_mail", { mailbox: `held ${i}` }).catch(() => undefined);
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
  // The daemon held the test's three syncs and no other (the page syncs only when asked),
  // and each, cancelled, answered after the loop had ended and was dropped.
  std::vector<std::string> synced;
  for (size_t i = 0; i < daemon.requests("Sync").size(); ++i) {
    synced.push_back(daemon.request<wrenbox::v1::SyncRequest>("Sync", i).mailbox());
  }
  std::ranges::sort(synced);
  EXPECT_EQ(synced, (std::vector<std::string>{"held 1", "held 2", "held 3"}));
  EXPECT_EQ(dropped_answers(output.standard_error, "sync_mail", "the command finished after the last window closed"),
            3u)
      << output.standard_error;
}

// An answer that comes after the page stopped waiting for it: the page reloaded while the
// daemon held its call, as a daemon that stands still holds every call. The late answer is
// dropped (the log says so), the reloaded page never takes it, and the program lives on:
// the reloaded page's own calls are answered. The daemon is a FAKE (a scripted gRPC server
// in this process), since only it holds calls on demand.
TEST_F(ShellWindowTest, AnAnswerAfterThePageMovedOnIsDropped) {
  HoldingDaemon held;
  auto& daemon = held.daemon;
  auto script = scratch_.path() / "moved_on.js";
  wrenbox_core::testing::write_file(script, R"((async () => {
    const shell = window.__WRENBOX_SHELL__;
    const report = (line) => shell.call("test:report", { line });
    if (!sessionStorage.getItem("moved-on")) {
      sessionStorage.setItem("moved-on", "yes");
      shell.invoke("sync_mail", {}).then(() => report("the old page took an answer"), () => report("the old page took a failure"));
      await report("reloading with a sync in flight");
      location.reload();
      return;
    }
    await report("reloaded");
    const accounts = await shell.invoke("list_accounts", {});
    await report(`the reloaded page lists ${accounts.length} accounts`);
    await shell.call("window:close", {});
  })();)");
  auto desktop = start_desktop(script);
  ASSERT_TRUE(desktop);
  const auto said = [&](const std::string& line) {
    return std::ranges::count(lines_of(wrenbox_core::testing::read_file(standard_output())), line) > 0;
  };
  const auto within = [&](auto condition) {
    const auto end = std::chrono::steady_clock::now() + kDesktopLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  daemon.wait_for_requests("Sync", 1, kDesktopLimit);
  ASSERT_TRUE(within([&] { return said("reloaded"); })) << standard_error();
  daemon.release("Sync");
  EXPECT_TRUE(within([&] {
    return dropped_answers(standard_error(), "sync_mail", "the page no longer waits for it") == 1;
  })) << standard_error();
  daemon.release("ListAccounts");
  std::optional<ExitStatus> ended;
  ASSERT_TRUE(within([&] {
    auto status = desktop->try_wait();
    if (status && status->has_value()) ended = **status;
    return ended.has_value();
  }));
  EXPECT_EQ(ended->code, 0) << ended->text() << "\n" << standard_error();
  const std::vector<std::string> expected{"reloading with a sync in flight", "reloaded",
                                          "the reloaded page lists 0 accounts"};
  EXPECT_EQ(lines_of(wrenbox_core::testing::read_file(standard_output())), expected) << standard_error();
  EXPECT_EQ(standard_error().find("Sanitizer"), std::string::npos) << standard_error();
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
// through that software rasteriser; the page is told so.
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

// In a window painted in software the panes have classic scrollbars, which never fade: each
// pane longer than its room has a bar beside its content, the thread list's thumb is drawn
// at rest (a snapshot of the window shows it in another colour than the pane beside it),
// and the pointer (real X input, through XTest) drags it to scroll the list. The page names
// where the thumb is; the test looks at the snapshot and drags.
TEST_F(ShellWindowTest, InAWindowPaintedInSoftwareThePanesHaveClassicScrollbars) {
  auto script = scratch_.path() / "scrollbars.js";
  wrenbox_core::testing::write_file(script, R"((async () => {
    const shell = window.__WRENBOX_SHELL__;
    const report = (line) => shell.call("test:report", { line });
    const waitFor = async (probe) => {
      for (;;) {
        const value = probe();
        if (value) return value;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const width = (style, side) => parseFloat(style.getPropertyValue(`border-${side}-width`)) || 0;
    let list = null;
    for (const [name, selector] of [["thread list", ".thread-scroll"], ["folders", ".sidebar-nav"]]) {
      const pane = await waitFor(() => document.querySelector(selector));
      // Content longer than the pane, as a long list has.
      const filler = document.createElement("div");
      filler.style.height = "6000px";
      pane.appendChild(filler);
      await frame();
      const style = getComputedStyle(pane);
      const bar = pane.offsetWidth - pane.clientWidth - width(style, "left") - width(style, "right");
      await report(`${name}: ${bar > 0 ? "a bar beside the content" : "no bar beside the content"}`);
      if (name === "thread list" && bar > 0) list = { pane, style, bar };
    }
    if (list) {
      const { pane, style, bar } = list;
      const box = pane.getBoundingClientRect();
      const thumb = (pane.clientHeight * pane.clientHeight) / pane.scrollHeight;
      const x = Math.round(box.left + width(style, "left") + pane.clientWidth + bar / 2);
      const y = Math.round(box.top + width(style, "top") + thumb / 2);
      await shell.call("test:snapshot", { path: "__SNAPSHOT__" });
      await report(`thumb ${x} ${y} beside ${Math.round(box.left + width(style, "left") + 2)}`);
      await report(`drag ${window.screenX + x} ${window.screenY + y} ${window.screenX + x} ${window.screenY + y + 200}`);
      await waitFor(() => pane.scrollTop > 0);
      await report("the thread list scrolled with its bar");
    }
    await shell.call("window:close", {});
  })();)");
  std::string text = wrenbox_core::testing::read_file(script);
  text.replace(text.find("__SNAPSHOT__"), 12, snapshot().string());
  wrenbox_core::testing::write_file(script, text);
  auto desktop = start_desktop(script);
  ASSERT_TRUE(desktop);
  std::optional<ExitStatus> ended;
  bool dragged = false;
  while (!ended) {
    auto status = desktop->try_wait();
    ASSERT_TRUE(status) << status.error().message();
    ended = *status;
    const auto lines = lines_of(wrenbox_core::testing::read_file(standard_output()));
    auto drag = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("drag "); });
    if (!dragged && drag != lines.end()) {
      std::istringstream coordinates(drag->substr(5));
      std::vector<std::string> argv{"python3", WRENBOX_POINTER_SCRIPT, "--drag"};
      for (std::string value; coordinates >> value;) argv.push_back(value);
      ScopedEnv display("DISPLAY", display_.name());
      auto hand = wrenbox_core::run_process(argv);
      ASSERT_TRUE(hand && hand->succeeded()) << (hand ? hand->standard_error : hand.error().message());
      dragged = true;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ended->code, 0) << ended->text() << "\n" << standard_error();
  auto lines = lines_of(wrenbox_core::testing::read_file(standard_output()));
  auto thumb = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("thumb "); });
  if (thumb != lines.end()) {
    int x = 0, y = 0, beside = 0;
    ASSERT_EQ(std::sscanf(thumb->c_str(), "thumb %d %d beside %d", &x, &y, &beside), 3) << *thumb;
    cairo_surface_t* image = cairo_image_surface_create_from_png(snapshot().c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const auto pixel = [&](int at_x, int at_y) {
      const unsigned char* row = cairo_image_surface_get_data(image) + at_y * cairo_image_surface_get_stride(image);
      return reinterpret_cast<const uint32_t*>(row)[at_x];
    };
    EXPECT_NE(pixel(x, y), pixel(beside, y)) << *thumb;
    cairo_surface_destroy(image);
  }
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("drag ") || line.starts_with("thumb "); });
  const std::vector<std::string> expected{"thread list: a bar beside the content", "folders: a bar beside the content",
                                          "the thread list scrolled with its bar"};
  EXPECT_EQ(lines, expected) << standard_error();
}

}  // namespace
}  // namespace wrenbox_desktop_lib
