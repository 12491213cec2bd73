#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wrenboxd {

// The parsed command line.
struct Cli {
  // Overrides listen_addr of accounts.toml; from --listen, else WRENBOXD_LISTEN. Passed on
  // untrimmed and unchecked.
  std::optional<std::string> listen;
};

// What the process does instead of starting when the command line asks for help or is
// wrong: print `output` to standard output (help) or standard error (usage error) and
// exit with `status` (0 for help, 2 for a usage error).
struct CliExit {
  int status = 0;
  std::string output;
  bool to_standard_error = false;
};

// Parses the arguments after the program name; reads WRENBOXD_LISTEN from the environment.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace wrenboxd
