#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

namespace wrenboxd {
namespace {

constexpr std::string_view kListenVariable = "WRENBOXD_LISTEN";

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app("", "wrenboxd");
  app.set_help_flag("-h,--help", "Print help");
  std::string listen;
  CLI::Option* listen_option = app.add_option("--listen", listen,
                                              "Override the daemon listen address from accounts.toml [env: " +
                                                  std::string(kListenVariable) + "]")
                                   ->type_name("<LISTEN>");

  // CLI11 wants the arguments in reverse order, without the program name. It reads
  // "--listen=" as a missing value; spelt as "--listen" and an empty value it is the
  // empty address, which the daemon then reports as invalid like any other.
  std::vector<std::string> reversed;
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
    if (*argument == "--listen=") {
      reversed.push_back("");
      reversed.push_back("--listen");
    } else {
      reversed.push_back(*argument);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), false};
  } catch (const CLI::ParseError& e) {
    return CliExit{
        2, std::string("error: ") + e.what() + "\n\nUsage: wrenboxd [OPTIONS]\n\nFor more information, try '--help'.\n",
        true};
  }
  Cli cli;
  if (listen_option->count() > 0) {
    cli.listen = listen;
  } else if (const char* variable = std::getenv(kListenVariable.data())) {
    // Set but empty is an address too (an invalid one), not an absent variable, which is
    // how CLI11's own variable support would read it.
    cli.listen = variable;
  }
  return cli;
}

}  // namespace wrenboxd
