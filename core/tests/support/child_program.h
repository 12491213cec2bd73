#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wrenbox_core::testing {

// One of the test helper programs (core/tests/programs, built into the build's core
// folder; a name with a slash is the path of one from another build) run as a child
// process with its standard error in a file and standard input from /dev/null, for
// tests that kill a daemon-like process at a chosen point. The destructor kills it with
// SIGKILL if it still runs and reaps it.
//
// Thread safety: one owner.
class ChildProgram {
 public:
  ChildProgram(const std::string& name, const std::vector<std::string>& arguments, std::filesystem::path log);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool running() const { return pid_ > 0; }
  // What it wrote to standard error so far.
  std::string log() const;
  // Sends the signal and waits; the exit status, or -signal when a signal ended it.
  int signal_and_wait(int signal_number);
  // Waits for it to end on its own; the exit status, or -signal.
  int wait_for_exit();

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace wrenbox_core::testing
