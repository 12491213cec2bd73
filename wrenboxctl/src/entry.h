#pragma once

#include <optional>
#include <string>

#include "cli.h"
#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"

namespace wrenboxctl {

// The process entry: logging, parse, one command, the error report. Returns the exit
// status: 0 on success, 1 after "Error: " and the error chain on standard error (usage
// errors and help end inside the parser with 2 and 0).
int main(int argc, char** argv);

// Installs the shared logger (WRENBOX_LOG, WRENBOX_LOG_STYLE); once per process.
void initialize_logging();

// Runs the parsed command.
wrenbox_core::Status run(Cli cli);

// The command groups, each in its own file.
wrenbox_core::Status run_config(ConfigCommands command);
wrenbox_core::Status run_daemon(DaemonCommands command, std::optional<std::string> endpoint);

// The password source of `config add-account`: exactly one of its three password options.
// A password read from the environment never appears in an error text.
wrenbox_core::Result<wrenbox_core::account_store::PasswordSource> password_source(const AddAccountArgs& args);

// The error report: "Error: ", the chain joined by ": ", a line feed.
std::string error_report(const wrenbox_core::Error& error);

}  // namespace wrenboxctl
