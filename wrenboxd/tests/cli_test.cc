/*
 * Runs parse_command_line over a table of arguments and WRENBOXD_LISTEN values, then checks the
 * help text. The parser answers with either a Cli to run with or a CliExit to print and leave
 * with, and each row expects one of the two. An option given on the command line wins over the
 * variable, even when it is empty.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wrenboxd {
namespace {

struct Case {
  std::vector<std::string> arguments;
  std::optional<std::string> variable;
  std::optional<std::string> listen;  // expected when parsing succeeds
  // Zero is a real status (help), so -1 marks a row that must parse.
  int exit_status = -1;               // expected when it does not
};

TEST(CliTest, ListenOptionAndVariable) {
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--listen", "127.0.0.1:5000"}, std::nullopt, "127.0.0.1:5000"},
      {{"--listen=127.0.0.1:5000"}, std::nullopt, "127.0.0.1:5000"},
      {{}, "127.0.0.1:6000", "127.0.0.1:6000"},
      {{"--listen="}, std::nullopt, ""},
      {{}, "", ""},                                  // set but empty is an address too
      {{"--listen="}, "127.0.0.1:6000", ""},
      {{"--listen", "127.0.0.1:5000"}, "127.0.0.1:6000", "127.0.0.1:5000"},
      {{"--listen", " 127.0.0.1:5000"}, std::nullopt, " 127.0.0.1:5000"},  // never trimmed
      {{"--listen", "not an address"}, std::nullopt, "not an address"},    // checked later
      {{"--help"}, std::nullopt, std::nullopt, 0},
      {{"-h"}, std::nullopt, std::nullopt, 0},
      {{"--version"}, std::nullopt, std::nullopt, 2},
      {{"serve"}, std::nullopt, std::nullopt, 2},
      {{"--listen"}, std::nullopt, std::nullopt, 2},
      {{"-l", "127.0.0.1:1"}, std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.arguments) label += a + " ";
    // Set before the call because the parser reads it from the environment; it lasts for this row
    // only.
    wrenbox_core::testing::ScopedEnv variable("WRENBOXD_LISTEN", c.variable);
    auto parsed = parse_command_line(c.arguments);
    if (c.exit_status >= 0) {
      ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << label;
      const auto& exit = std::get<CliExit>(parsed);
      EXPECT_EQ(exit.status, c.exit_status) << label;
      // Help (status 0) is not meant for standard error; a usage mistake (status 2) is.
      EXPECT_EQ(exit.to_standard_error, c.exit_status != 0) << label;
      EXPECT_FALSE(exit.output.empty()) << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << label;
      EXPECT_EQ(std::get<Cli>(parsed).listen, c.listen) << label;
    }
  }
}

TEST(CliTest, HelpNamesTheOptionAndItsVariable) {
  auto parsed = parse_command_line({"--help"});
  // Refers into `parsed`, and throws if the parser gave a Cli instead.
  const auto& help = std::get<CliExit>(parsed).output;
  EXPECT_NE(help.find("--listen <LISTEN>"), std::string::npos) << help;
  EXPECT_NE(help.find("Override the daemon listen address from accounts.toml"), std::string::npos) << help;
  EXPECT_NE(help.find("WRENBOXD_LISTEN"), std::string::npos) << help;
  EXPECT_NE(help.find("--help"), std::string::npos) << help;
}

}  // namespace
}  // namespace wrenboxd
