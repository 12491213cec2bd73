// wrenbox-desktop: the desktop mail application. Opens the main window around the
// built-in front-end, starts the daemon beside it when none answers, and runs until the
// last window closes. Any start-up failure ends the program with status 101.
#include <gtk/gtk.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "daemon_keeper.h"
#include "shell.h"
#include "sidecar.h"
#include "wrenbox_client/client.h"
#include "wrenbox_proto/decode.h"
#include "wrenbox_core/log.h"
#include "wrenbox_desktop/dispatcher.h"
#include "wrenbox_desktop/endpoint.h"

namespace {

using namespace wrenbox_desktop_lib;

constexpr int kStartupFailure = 101;

#ifdef WRENBOX_DESKTOP_DEVELOPMENT
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

ShellSettings settings_from_environment() {
  ShellSettings settings;
  settings.development = kDevelopmentBuild;
  settings.use_dev_server = kDevelopmentBuild && env_set("WRENBOX_DESKTOP_DEV_SERVER");
  settings.test_hooks = kDevelopmentBuild && env_set("WRENBOX_DESKTOP_TEST_HOOKS");
  if (settings.test_hooks && env_set("WRENBOX_DESKTOP_TEST_SCRIPT")) {
    settings.test_script = std::getenv("WRENBOX_DESKTOP_TEST_SCRIPT");
  }
  return settings;
}

// How long the set-up hook waits for a daemon it started: 8 s. With the test hooks of a
// development build, WRENBOX_DESKTOP_TEST_SIDECAR_PATIENCE (whole seconds) sets it instead:
// tests of the program with the real daemon check what the program does with it, and the
// daemon, built with sanitizers, may need longer than 8 s to come up on a loaded machine.
std::chrono::milliseconds sidecar_deadline(const ShellSettings& settings) {
  const char* text = std::getenv("WRENBOX_DESKTOP_TEST_SIDECAR_PATIENCE");
  if (!settings.test_hooks || text == nullptr) return kSidecarHealthDeadline;
  int seconds = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, error] = std::from_chars(text, end, seconds);
  if (error != std::errc() || rest != end || seconds <= 0) return kSidecarHealthDeadline;
  return std::chrono::seconds(seconds);
}

// Hands each native command to the command dispatcher, answering through `done`.
CommandDispatcher command_dispatcher(std::shared_ptr<CommandContext> context) {
  return [context](std::string_view command, std::string_view, std::string args_json, CommandDone done) {
    CommandCall call{std::string(command),
                     CommandArguments::from_json(nlohmann::json::parse(args_json, nullptr, false)),
                     CommandReply(std::move(done))};
    if (dispatch_command(*context, call)) return true;
    // Not taken: the shell answers, so the reply left behind must stay silent.
    call.reply.release();
    return false;
  };
}

// The window event that tells the pages how bringing the daemon back goes.
constexpr std::string_view kDaemonRestartEvent = "wrenbox-daemon-restart";

nlohmann::json restart_payload(DaemonRestart state, const std::string& failure) {
  switch (state) {
    case DaemonRestart::starting: return {{"state", "starting"}};
    case DaemonRestart::started: return {{"state", "started"}};
    case DaemonRestart::failed: return {{"state", "failed"}, {"failure", failure}};
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  wrenbox_core::logging::initialize_logging();
  wrenbox_proto::forward_library_logs();
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "wrenbox-desktop: failed to initialize GTK: cannot open the display" << std::endl;
    return kStartupFailure;
  }
  auto commands = std::make_shared<CommandContext>(std::make_shared<DaemonChannel>());
  // Declared before the shell: released after the last window, so the daemon child is
  // stopped only once nothing can use it any more.
  DaemonSidecar sidecar;
  ShellSettings settings = settings_from_environment();
  const auto daemon_deadline = sidecar_deadline(settings);
  Shell shell(std::move(settings), AssetTable(builtin_assets()), PermissionTable::builtin(),
              command_dispatcher(commands));
  if (auto created = shell.create_main_window(); !created) {
    std::cerr << "wrenbox-desktop: error while running the application: " << created.error().message() << std::endl;
    return kStartupFailure;
  }
  // Set-up hook: runs with the main window created and before the loop handles anything.
  sidecar = start_daemon_sidecar_if_needed([] { return endpoint(); }, daemon_healthy, std::cerr, daemon_deadline);
  // From here on, a daemon that goes away is brought back by the same rules. The keeper is
  // released before the shell, once the last window has closed: it stops the child it holds.
  std::optional<DaemonKeeper> keeper;
  if (auto kept = kept_endpoint([] { return endpoint(); })) {
    keeper.emplace(std::move(sidecar), std::move(*kept), daemon_healthy, daemon_deadline, std::cerr,
                   [&shell, commands](DaemonRestart state, const std::string& failure) {
                     if (state == DaemonRestart::started) commands->channel().reconnect_now();
                     shell.emit_event(kDaemonRestartEvent, restart_payload(state, failure));
                   });
  }
  return shell.run();
}
