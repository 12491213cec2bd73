#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell_test_support.h"
#include "support/real_daemon.h"
#include "wrenbox_core/process.h"

namespace wrenbox_desktop_lib::testing {

// The lines a driven desktop reported, in order.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string shell_test_file(const std::string& name) {
  std::ifstream in(std::string(WRENBOX_DESKTOP_SHELL_TESTS) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A driving script for the main window, written into `folder`: `prelude` (what the script
// is given), the shared page helpers, then the script `name` of the shell's test folder.
inline std::filesystem::path driver_script(const std::filesystem::path& folder, const std::string& prelude,
                                           const std::string& name) {
  auto path = folder / name;
  wrenbox_core::testing::write_file(path, prelude + "\n" + shell_test_file("page_helpers.js") + shell_test_file(name));
  return path;
}

// How a driven desktop runs: by default it starts no daemon of its own, and what it
// reported is in the result once it has ended.
struct DriveOptions {
  // The desktop may start (and start again) the daemon at the daemon's endpoint.
  bool autostart = false;
  // The file its standard output goes to as it is written, for a test that acts on the
  // lines the page reports while the program runs; the result then holds none.
  std::optional<std::filesystem::path> report_file;
};

// Runs the real wrenbox-desktop on `display` against `daemon`, with `script` run in its main
// window through the development build's test hook, until the script closes the window
// (or four minutes have passed); what the program printed and how it ended.
inline wrenbox_core::Result<wrenbox_core::ProcessOutput> run_driven_desktop(const RealMailDaemon& daemon,
                                                                           const std::string& display,
                                                                           const std::filesystem::path& script,
                                                                           const DriveOptions& options = {}) {
  using wrenbox_core::testing::ScopedEnv;
  const auto& home = daemon.home();
  ScopedEnv display_env("DISPLAY", display);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv hooks("WRENBOX_DESKTOP_TEST_HOOKS", "1");
  ScopedEnv script_env("WRENBOX_DESKTOP_TEST_SCRIPT", script.string());
  ScopedEnv endpoint("WRENBOXD_ENDPOINT", daemon.endpoint());
  ScopedEnv autostart("WRENBOXD_AUTOSTART", options.autostart ? std::optional<std::string>() : "off");
  ScopedEnv config("XDG_CONFIG_HOME", home.config_home().string());
  ScopedEnv data("XDG_DATA_HOME", home.data_home().string());
  ScopedEnv cache("XDG_CACHE_HOME", (home.home() / "cache").string());
  ScopedEnv user_home("HOME", home.home().string());
  ScopedEnv asan("ASAN_OPTIONS", sanitizer_options());
  ScopedEnv lsan("LSAN_OPTIONS", std::string("suppressions=") + WRENBOX_DESKTOP_LSAN_SUPPRESSIONS);
  if (!options.report_file) return wrenbox_core::run_process({"timeout", "240", WRENBOX_DESKTOP_BIN});
  return wrenbox_core::run_process(
      {"sh", "-c", R"(exec timeout 240 "$0" > "$1")", WRENBOX_DESKTOP_BIN, options.report_file->string()});
}

}  // namespace wrenbox_desktop_lib::testing
