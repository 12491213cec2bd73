#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_desktop_lib {

// How a child process ended.
struct ExitStatus {
  std::optional<int> code;    // absent when a signal ended it
  std::optional<int> signal;  // the signal that ended it, if one did
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
};

// A started child process. Once the child has been reaped its exit status is kept, and
// the handle never signals that process id again: after reaping, the id may already
// belong to an unrelated process. Dropping the handle neither signals nor waits.
//
// Thread safety: one owner at a time; not internally synchronised.
class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program name), standard input from
  // the null device and the given descriptors (-1: the null device) as standard output
  // and error. The child starts with no blocked signals and default dispositions for the
  // signals a GUI process commonly ignores. Fails with the system's error text.
  static wrenbox_core::Result<ChildProcess> spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, int stdout_fd, int stderr_fd);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Asks without blocking whether the child has ended; reaps it when it has.
  wrenbox_core::Result<std::optional<ExitStatus>> try_wait();
  // Sends SIGKILL unless the child is already known to have ended.
  void kill();
  // Blocks until the child has ended and reaps it.
  wrenbox_core::Result<ExitStatus> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace wrenbox_desktop_lib
