#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_core {

// What a finished child process left behind.
struct ProcessOutput {
  std::optional<int> exit_code;      // absent when a signal ended the process
  std::optional<int> signal_number;  // the signal that ended it, if one did
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return exit_code == 0; }
  // "exit status 3" or "signal 9", for error texts.
  std::string status_text() const;
};

// Runs a program (looked up on PATH) with arguments, no standard input, and both output
// streams captured, and waits for it. Fails only when the program cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// Runs `sh -c <command>`: used for password commands, whose output is a secret and must
// never be logged.
Result<ProcessOutput> run_shell_command(const std::string& command);

}  // namespace wrenbox_core
