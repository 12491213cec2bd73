#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "daemon.h"
#include "shutdown_signal.h"

int main(int argc, char** argv) {
  // First, before any thread exists: every later thread inherits the blocked signals.
  wrenboxd::ShutdownSignal signals;
  // A peer closing its socket must fail a write, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  wrenboxd::initialize_logging();

  auto parsed = wrenboxd::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* early = std::get_if<wrenboxd::CliExit>(&parsed)) {
    std::fputs(early->output.c_str(), early->to_standard_error ? stderr : stdout);
    return early->status;
  }
  auto outcome = wrenboxd::run_daemon(std::get<wrenboxd::Cli>(parsed), signals);
  if (!outcome) {
    std::fputs(outcome.error().fatal_report().c_str(), stderr);
    return 1;
  }
  return 0;
}
