#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "daemon.h"
#include "shutdown_signal.h"

namespace {

// A message's reply runs to tens of MiB and lives for one call. Buffers of that size are
// mapped on their own and unmapped when freed, so the daemon's memory falls back once the
// readers are gone rather than staying in malloc's arenas; few arenas keep what the
// handler threads free reusable by each other. The threshold stays above the transport's
// own buffers: mapped afresh on every use, those would fault in page by page and slow
// each large reply several times over.
void tune_allocator() {
  constexpr int kOwnMappingBytes = 4 * 1024 * 1024;
  constexpr int kTrimBytes = 8 * 1024 * 1024;
  constexpr int kArenas = 4;
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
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
