#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/paths.h"

// The daemon as a service of the per-user systemd manager: one unit file in the user's
// systemd directory and runs of `systemctl --user`. Nothing here talks to the daemon, and
// nothing is kept in memory between calls: the unit file on disk is the only state.
//
// Thread safety: the functions hold no state of their own; each blocks its caller while
// systemctl runs. They read the environment (HOME, XDG_CONFIG_HOME, WRENBOXD_BIN, PATH).
namespace wrenbox_core::daemon_service {

// The unit is this label followed by ".service".
inline constexpr std::string_view SERVICE_LABEL = "net.corvel.wrenboxd";
inline constexpr std::string_view SERVICE_MANAGER = "systemd-user";

// Where the unit lies and whether something was there when the record was made.
struct ServiceInfo {
  std::filesystem::path path;
  std::string_view manager = SERVICE_MANAGER;
  std::string_view label = SERVICE_LABEL;
  bool installed = false;
};

enum class ServiceAction { Start, Stop, Restart };

Result<ServiceInfo> service_info();

// Creates the per-user directories, writes the unit (replacing one that is there), makes
// the manager reload, and starts the service when asked. Nothing is rolled back on a
// later failure.
Result<ServiceInfo> install(const paths::WrenboxPaths& paths, bool start);

// Removes the unit file (stopping the service first when asked; a failed stop is only
// logged) and makes the manager reload.
Result<ServiceInfo> uninstall(bool stop);

Status start();
Status stop();
Status restart();

// What `systemctl --user status` prints for the unit. A stopped service is a normal
// status (systemctl exits 3 for an inactive unit); other non-zero ends are failures.
Result<std::string> status_text();

// The parts, for tests and for the callers that print them.

// <config base>/systemd/user/<label>.service, the config base being XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config. Fails with "HOME is not set".
Result<std::filesystem::path> service_file_path();

// WRENBOXD_BIN made absolute, else `wrenboxd` beside the running program; either must be
// an executable file.
Result<std::filesystem::path> daemon_binary_path();

// The executable path as the first word of ExecStart=: unchanged when made only of ASCII
// letters, digits and "/._-", else in double quotes with backslashes doubled and quotes
// escaped; "%" is written "%%" so the manager expands no specifier. Paths that are not
// UTF-8 or hold control characters cannot be written into a unit line and are refused.
Result<std::string> systemd_escape_path(const std::filesystem::path& path);

// A log path after "append:". The manager does not unquote these, so the path is written
// as it is, with "%" as "%%"; the same paths are refused.
Result<std::string> systemd_escape_append_path(const std::filesystem::path& path);

// The unit text from the three escaped paths.
std::string service_file_contents(std::string_view exec_start, std::string_view stdout_log,
                                  std::string_view stderr_log);

}  // namespace wrenbox_core::daemon_service
