#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "wrenbox_core/files.h"
#include "wrenbox_desktop/endpoint.h"

namespace wrenbox_desktop_lib {

// Answers whether a daemon answers Health with "ok" at an endpoint within a time limit.
using HealthProbe = std::function<bool(std::string_view endpoint, std::chrono::milliseconds limit)>;

// Why no sidecar was started, as one text.
template <typename T>
using StartResult = std::expected<T, std::string>;

// A start of the daemon that failed, told twice: the line for the program's error stream,
// and a sentence for the windows. The sentence gives the daemon's own reason when it wrote
// one before it ended (a broken accounts file, with its line and column) and never the
// path of the program.
struct StartFailure {
  std::string text;
  std::string sentence;
};

inline constexpr std::chrono::milliseconds kProbeLimit{500};
inline constexpr std::chrono::seconds kSidecarHealthDeadline{8};
inline constexpr std::chrono::milliseconds kSidecarWaitPause{100};
inline constexpr std::chrono::seconds kTerminationPatience{3};
inline constexpr std::chrono::milliseconds kTerminationPoll{50};

inline constexpr std::string_view executable_name = "wrenboxd";

// The daemon child that this program started, or nothing. Releasing it terminates the
// child (SIGTERM through `kill`, 3 s of patience, then SIGKILL) and reaps it; a daemon the
// program did not start never gets into one of these.
//
// Thread safety: the lock guards the child; release needs no other user to be active.
class DaemonSidecar {
 public:
  DaemonSidecar() = default;
  static DaemonSidecar from_child(ChildProcess child);
  DaemonSidecar(DaemonSidecar&& other) noexcept;
  DaemonSidecar& operator=(DaemonSidecar&& other) noexcept;
  DaemonSidecar(const DaemonSidecar&) = delete;
  DaemonSidecar& operator=(const DaemonSidecar&) = delete;
  ~DaemonSidecar();

  bool has_child() const;
  std::optional<pid_t> child_pid() const;
  // How the held child ended, asked without blocking: an ended child is reaped (it leaves
  // no zombie) and taken out, so the record is empty afterwards. Nothing while it runs.
  std::optional<ExitStatus> reap_if_ended();

 private:
  std::optional<ChildProcess> take();
  mutable std::mutex mutex_;
  std::optional<ChildProcess> child_;
};

// Ends a child: nothing when it has already ended; otherwise `kill -TERM <pid>` (the
// command's outcome is ignored), checks every 50 ms for up to 3 s, then SIGKILL, then a
// blocking wait. Never fails.
void terminate_child(ChildProcess& child);

// WRENBOXD_AUTOSTART: off exactly for "0", "no", "off", "false" in any ASCII case.
bool daemon_autostart_enabled();
bool daemon_autostart_enabled_from(const char* value);  // nullptr: unset

// The loopback listen address for the daemon derived from an endpoint ("127.0.0.1:4477",
// "[::1]:4477"), or nothing when the endpoint is not a plain-HTTP loopback socket.
std::optional<std::string> endpoint_listen_addr(std::string_view endpoint);

// The build's target triple, e.g. "x86_64-unknown-linux-gnu".
std::optional<std::string> current_target_triple();

// Where to look for the daemon when WRENBOXD_BIN is not set: beside the running program,
// and in development builds also in the source tree.
std::vector<std::filesystem::path> daemon_binary_candidates();
std::vector<std::filesystem::path> daemon_binary_candidates_from(const std::optional<std::filesystem::path>& executable,
                                                                 const std::optional<std::filesystem::path>& package_dir,
                                                                 const std::optional<std::string>& target_triple);

// WRENBOXD_BIN when set (it must name a regular file), else the first candidate that is a
// regular file.
StartResult<std::filesystem::path> daemon_binary_path();

// Opens a file for appending, creating it private to the user (0600) when missing.
wrenbox_core::Result<wrenbox_core::UniqueFd> open_append(const std::filesystem::path& path);

// The daemon's log file `name` in the per-user data directory, opened for appending, or
// nothing when any step fails (the stream then goes to the null device).
std::optional<wrenbox_core::UniqueFd> daemon_log_file(std::string_view name);

// Waits up to `deadline` (8 s in the program) for the started child to answer at `endpoint`.
StartResult<void> wait_for_daemon(std::string_view endpoint, ChildProcess& child, const HealthProbe& probe,
                                  std::chrono::milliseconds deadline = kSidecarHealthDeadline);

// Starts the daemon for `endpoint` with `--listen`, logging to its files, and waits for it.
// Tests of the real daemon give a deadline of their own: under sanitizers on a loaded machine
// its start can take longer than the program's 8 s, which is no fault of the sidecar's.
std::expected<DaemonSidecar, StartFailure> spawn_daemon_sidecar(
    std::string_view endpoint, const HealthProbe& probe, std::chrono::milliseconds deadline = kSidecarHealthDeadline);

// The daemon's own reason for ending, from what it wrote on its error stream: the text of
// its last "Error: " line, or nothing when it wrote none.
std::optional<std::string> daemon_error_reason(std::string_view written);

// What one start of the daemon came to: the child when one was started, and why none was
// when no daemon answers after all.
struct SidecarStart {
  DaemonSidecar sidecar;
  std::optional<StartFailure> failure;
};

// Starts the daemon at the endpoint unless one answers there already. A start that fails
// counts only when a second probe finds no daemon either (another may have taken its place).
SidecarStart start_unless_answering(std::string_view endpoint, const HealthProbe& probe,
                                    std::chrono::milliseconds deadline = kSidecarHealthDeadline);

// The one line a failed start writes on the error stream.
void report_failed_start(std::ostream& errors, std::string_view failure);

// The start-up decision: nothing when autostart is off or a daemon answers; otherwise
// start one at the endpoint's address. Never fails: a failed start (an endpoint that
// cannot be found included) is written to `errors` as one line, but only when a second
// probe finds no daemon either.
// The endpoint is asked for only when autostart is on.
DaemonSidecar start_daemon_sidecar_if_needed(const std::function<EndpointResult()>& endpoint,
                                             const HealthProbe& probe, std::ostream& errors,
                                             std::chrono::milliseconds deadline = kSidecarHealthDeadline);

}  // namespace wrenbox_desktop_lib
