#include "cli.h"

#include <CLI/CLI.hpp>

namespace wrenboxd {

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app("", "wrenboxd");
  app.set_help_flag("-h,--help", "Print help");
  std::string listen;
  CLI::Option* listen_option =
      app.add_option("--listen", listen, "Override the daemon listen address from accounts.toml")
          ->envname("WRENBOXD_LISTEN")
          ->type_name("<LISTEN>");

  // CLI11 wants the arguments in reverse order, without the program name.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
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
  if (listen_option->count() > 0) cli.listen = listen;
  return cli;
}

}  // namespace wrenboxd
