#include "entry.h"

#include <cstdio>

#include "endpoint.h"
#include "wrenbox_core/log.h"

namespace wrenboxctl {

void initialize_logging() { wrenbox_core::logging::initialize_logging(); }

wrenbox_core::Status run(Cli cli) {
  if (auto* config = std::get_if<Commands::Config>(&cli.command.value)) return run_config(std::move(config->command));
  if (auto* daemon = std::get_if<Commands::Daemon>(&cli.command.value)) {
    return run_daemon(std::move(daemon->command), std::move(cli.endpoint));
  }
  return daemon_client_missing(std::move(cli.endpoint));
}

std::string error_report(const wrenbox_core::Error& error) { return "Error: " + error.chain_text() + "\n"; }

int main(int argc, char** argv) {
  initialize_logging();
  Cli cli = Cli::parse(argc, argv);
  wrenbox_core::Status status = run(std::move(cli));
  std::fflush(stdout);
  if (status) return 0;
  std::string report = error_report(status.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace wrenboxctl
