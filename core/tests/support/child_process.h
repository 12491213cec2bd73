#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wrenbox_core::testing {

// A program of the build run as a child process, its standard error in a file and its
// standard input /dev/null, for tests that kill a process at a chosen point. The child
// inherits the environment (SSL_CERT_FILE among it). Killed with SIGKILL on destruction
// when still running.
//
// Thread safety: none; one test thread owns it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, std::filesystem::path log);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  // What the child wrote to standard error so far.
  std::string log() const;
  // Sends the signal and waits; the exit status, or -signal when a signal ended it.
  int signal_and_wait(int signal_number);

 private:
  int wait_for_exit();
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace wrenbox_core::testing
