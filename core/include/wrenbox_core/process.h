#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_core {

// What a finished child process left behind.
struct ProcessOutput {
  std::optional<int> exit_code;      // absent when a signal ended the process
  std::optional<int> signal_number;  // the signal that ended it, if one did
  std::string standard_output;
  std::string standard_error;
  bool timed_out = false;  // the time limit passed and the process group was killed
  bool stopped = false;    // the caller's stop came first and the process group was killed

  bool succeeded() const { return exit_code == 0 && !timed_out && !stopped; }
  // "exit status 3" or "signal 9", for error texts.
  std::string status_text() const;
};

// How a child process ended.
struct ExitStatus {
  std::optional<int> exit_code;      // absent when a signal ended the process
  std::optional<int> signal_number;  // the signal that ended it, if one did

  bool succeeded() const { return exit_code == 0; }
};

// A child process started without waiting for it, with this program's standard streams
// and environment. The handle owns the child until it has been waited for; destroying an
// unwaited handle waits, so no child is left a zombie.
//
// Thread safety: one owner at a time; move it to the thread that waits.
class ChildProcess {
 public:
  // Starts a program looked up on PATH with exactly these arguments, no shell. Fails with
  // the system's error text ("No such file or directory").
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Blocks until the child ends. Once only.
  Result<ExitStatus> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void reap();

  pid_t pid_ = -1;
};

// How long a password command may run before it is stopped: long enough for a person to
// answer a passphrase prompt, short enough that a forgotten prompt does not hold the
// account for ever.
inline constexpr std::chrono::seconds kDefaultPasswordCommandTimeout{60};

// Runs a program (looked up on PATH) with arguments, no standard input, and both output
// streams captured, and waits for it. Fails only when the program cannot be started.
//
// With a time limit the program runs in a process group of its own; when the limit
// passes before it ends, the whole group is killed (SIGKILL), the program reaped, and the
// output so far comes back with timed_out set. The same happens, with stopped set, as
// soon as stop_fd (a descriptor that becomes readable when the caller gives up; -1 for
// none) is readable.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                  int stop_fd = -1);

// Runs `sh -c <command>`: used for password commands, whose output is a secret and must
// never be logged.
Result<ProcessOutput> run_shell_command(const std::string& command,
                                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                        int stop_fd = -1);

// The password a password command prints (its standard output without trailing white
// space), run with the time limit. Fails with "Running the <protocol> password command
// failed: …", "The <protocol> password command failed with exit status N", "The
// <protocol> password command timed out after N s" or "The <protocol> password command
// printed nothing" (only white space); never with the command's output. A stop of the
// program's mail work (net/stop.h) ends the command and what it started at once: "The
// <protocol> password command was ended because the program is stopping".
Result<std::string> run_password_command(std::string_view protocol, const std::string& command,
                                         std::chrono::seconds time_limit);

}  // namespace wrenbox_core
