/*
 * Checks the command-line grammar from two sides: by calling parse_command_line directly and by
 * running the real binary through run_ctl. The parser gives either a Cli, compared as a whole with
 * the expected records, or a ParseExit with a status and a text for each output stream. The
 * parameterised suites pair one test body with a table of cases, so a new command line needs only
 * a new entry. Tests that start the binary make a fresh TempHome for each run and pass on the
 * environment it provides.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "cli.h"
#include "support/ctl_process.h"

namespace wrenboxctl {
namespace {

// Puts the program name first, as in argv, so an empty line still gives one word. There is no
// quoting: a case cannot contain an empty word or a value with a blank in it, and an empty value
// has to be written as `--hash=`.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result{"wrenboxctl"};
  std::istringstream in(line);
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// For a Config given alone this is chosen over the template below, because a non-template function
// wins when both match equally well. The expected endpoint is then unset.
Cli cli(Commands::Config command) { return {std::nullopt, {std::move(command)}}; }
template <typename Command>
Cli cli(Command command, std::optional<std::string> endpoint = std::nullopt) {
  // `endpoint` is the value the parsed result must hold, whether it came from the option or from
  // the variable.
  return {std::move(endpoint), {std::move(command)}};
}

enum class Stream { out, err };

// Readable test names: the case's index and its words.
std::string case_name(size_t index, const std::string& line) {
  // The index keeps names unique where the words do not: two cases are just `accounts`, and
  // several add-account lines share their first 60 characters. The first `accounts` case becomes
  // `0_accounts`.
  std::string name = std::to_string(index) + "_";
  // GoogleTest accepts only letters, digits and underscores in these names, so other characters
  // become underscores. The cast matters for the case with \xff: isalnum is undefined for a
  // negative value other than EOF.
  for (char c : line.substr(0, 60)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

struct ValidCase {
  std::string line;
  // Handed to the parser as the value of the endpoint variable; nullopt means that it is not set.
  // The real environment is not consulted for it here.
  std::optional<std::string> endpoint_variable;
  Cli expected;
};

// Command lines that parse, with the records they must give. Words are split on blanks.
class ValidCommandLine : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidCommandLine, BuildsTheRecords) {
  const auto& c = GetParam();
  auto result = parse_command_line(words(c.line), c.endpoint_variable);
  // Stops the test before the std::get below would throw. The streamed text is evaluated only on
  // failure, so a line that parses never gets as far as std::get<ParseExit>.
  ASSERT_TRUE(std::holds_alternative<Cli>(result)) << c.line << "\n" << std::get<ParseExit>(result).standard_error;
  // Compares every field the record's equality covers, so defaults are checked too: `messages
  // --account a` must come out with limit 50 and offset 0.
  EXPECT_EQ(std::get<Cli>(result), c.expected) << c.line;
}

// Fills in only what the required options supply. The remaining fields keep the defaults of
// AddAccountArgs, so the shortest add-account case also checks that the parser leaves those alone.
AddAccountArgs minimal_account() {
  AddAccountArgs a;
  a.id = "work";
  a.identity = "me@example.org";
  a.server = "mail.example.org";
  a.username = "me";
  return a;
}

// Account, source mailbox, destination and message hash, in that order. The copy and move cases
// share it although their lines list the options in opposite order, so the order of the options
// must make no difference.
CopyMoveArgs copy_move() { return {"a", "17", "Archive", "99"}; }

// The endpoint option wins over the variable, and `--endpoint=` counts as given: it yields an
// empty string, not an unset value. An absent `--seen` likewise stays unset, which differs from
// `--seen false`. Numbers are tried at the top of their range, such as 4294967295 for a 32-bit
// limit and 18446744073709551615 for the 64-bit interval. Repeated `--to` values keep their order,
// and `y@x,w@x` stays one value, as commas do not split it.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ValidCommandLine,
    ::testing::Values(
        ValidCase{"accounts", std::nullopt, cli(Commands::Accounts{})},
        ValidCase{"accounts", "http://env:1", cli(Commands::Accounts{}, "http://env:1")},
        ValidCase{"--endpoint 127.0.0.1:9000 accounts", "http://env:1", cli(Commands::Accounts{}, "127.0.0.1:9000")},
        ValidCase{"--endpoint= accounts", std::nullopt, cli(Commands::Accounts{}, "")},
        ValidCase{"daemon version", std::nullopt, cli(Commands::Daemon{{DaemonCommands::Version{}}})},
        ValidCase{"daemon install-service", std::nullopt,
                  cli(Commands::Daemon{{DaemonCommands::InstallService{false}}})},
        ValidCase{"daemon install-service --start", std::nullopt,
                  cli(Commands::Daemon{{DaemonCommands::InstallService{true}}})},
        ValidCase{"daemon uninstall-service --no-stop", std::nullopt,
                  cli(Commands::Daemon{{DaemonCommands::UninstallService{true}}})},
        ValidCase{"config print", std::nullopt, cli(Commands::Config{{ConfigCommands::Print{}}})},
        ValidCase{"config add-account --id work --identity me@example.org --server mail.example.org --username me",
                  std::nullopt, cli(Commands::Config{{ConfigCommands::AddAccount{minimal_account()}}})},
        ValidCase{"config add-account --username me --server mail.example.org --imap-port 65535 --smtp-port 0 "
                  "--identity me@example.org --id work --password-env PW",
                  std::nullopt,
                  [] {
                    // Starts from the required fields and sets the three further options of this
                    // line. The lambda is called on the spot, because a case in the list has to be
                    // a single expression.
                    AddAccountArgs a = minimal_account();
                    // The highest 16-bit number, with 0 below as the lowest. The values just
                    // outside, 65536 and -1, are among the rejected cases.
                    a.imap_port = 65535;
                    a.smtp_port = 0;
                    a.password_env = "PW";
                    return cli(Commands::Config{{ConfigCommands::AddAccount{a}}});
                  }()},
        ValidCase{"config remove-account --account work", std::nullopt,
                  cli(Commands::Config{{ConfigCommands::RemoveAccount{{"work"}}}})},
        ValidCase{"config set-daemon --sync-interval-secs 18446744073709551615", std::nullopt,
                  cli(Commands::Config{{ConfigCommands::SetDaemon{{std::nullopt, 18446744073709551615ull}}}})},
        ValidCase{"config set-daemon", std::nullopt, cli(Commands::Config{{ConfigCommands::SetDaemon{}}})},
        ValidCase{"sync", std::nullopt, cli(Commands::Sync{})},
        ValidCase{"sync --all --mailbox INBOX", std::nullopt, cli(Commands::Sync{{std::nullopt, "INBOX", true}})},
        ValidCase{"mailboxes --account a", std::nullopt, cli(Commands::Mailboxes{{"a"}})},
        ValidCase{"messages --account a", std::nullopt, cli(Commands::Messages{{"a", std::nullopt, 50, 0, std::nullopt}})},
        ValidCase{"messages --account a --limit=20 --offset 0 --query q", std::nullopt,
                  cli(Commands::Messages{{"a", std::nullopt, 20, 0, "q"}})},
        ValidCase{"messages --account a --limit 20", std::nullopt,
                  cli(Commands::Messages{{"a", std::nullopt, 20, 0, std::nullopt}})},
        ValidCase{"messages --account a --limit 0", std::nullopt,
                  cli(Commands::Messages{{"a", std::nullopt, 0, 0, std::nullopt}})},
        ValidCase{"inbox --account a --query q", std::nullopt, cli(Commands::Inbox{{"a", 50, "q"}})},
        ValidCase{"show --account a --hash 42 --raw", std::nullopt, cli(Commands::Show{{"a", "42", true}})},
        ValidCase{"flags --account a --mailbox-hash 1 --hash 2", std::nullopt,
                  cli(Commands::Flags{{"a", "1", "2", std::nullopt, std::nullopt}})},
        ValidCase{"flags --account a --mailbox-hash 1 --hash 2 --seen false --flagged=true", std::nullopt,
                  cli(Commands::Flags{{"a", "1", "2", false, true}})},
        ValidCase{"copy --account a --source-mailbox-hash 17 --destination Archive --hash 99", std::nullopt,
                  cli(Commands::Copy{copy_move()})},
        ValidCase{"move --hash 99 --destination Archive --source-mailbox-hash 17 --account a", std::nullopt,
                  cli(Commands::Move{copy_move()})},
        ValidCase{"delete --account a --mailbox-hash 1 --hash 2", std::nullopt, cli(Commands::Delete{{"a", "1", "2"}})},
        ValidCase{"operations", std::nullopt, cli(Commands::Operations{{std::nullopt, false, 100}})},
        ValidCase{"operations --include-finished --limit 4294967295", std::nullopt,
                  cli(Commands::Operations{{std::nullopt, true, 4294967295u}})},
        ValidCase{"retry-operation --id op-1", std::nullopt, cli(Commands::RetryOperation{{"op-1"}})},
        ValidCase{"send --account a --subject s --body b", std::nullopt,
                  cli(Commands::Send{{"a", std::nullopt, {}, "s", "b", false}})},
        ValidCase{"send --to z@x --account a --to y@x,w@x --subject s --body b --to x@x --flush", std::nullopt,
                  cli(Commands::Send{{"a", std::nullopt, {"z@x", "y@x,w@x", "x@x"}, "s", "b", true}})},
        ValidCase{"outbox list", std::nullopt, cli(Commands::Outbox{{OutboxCommands::List{std::nullopt, false, 50}}})},
        ValidCase{"outbox flush", std::nullopt, cli(Commands::Outbox{{OutboxCommands::Flush{std::nullopt}}})},
        ValidCase{"outbox remove --id out-1", std::nullopt, cli(Commands::Outbox{{OutboxCommands::Remove{"out-1"}}})},
        // The next word is the value even when it looks like an option.
        ValidCase{"show --account --raw --hash 1", std::nullopt, cli(Commands::Show{{"--raw", "1", false}})},
        ValidCase{"show --account= --hash=", std::nullopt, cli(Commands::Show{{"", "", false}})}),
    [](const auto& info) { return case_name(info.index, info.param.line); });

// `text` is a fragment, not the full output, so the wording around it can change without breaking
// the case.
struct RejectedCase {
  std::string line;
  std::optional<std::string> endpoint_variable;
  int status;
  Stream stream;
  std::string text;  // must appear in that stream; the other stream stays empty
};

// Command lines that end in the parser: help (0, standard output) or a usage error (2,
// standard error).
class RejectedCommandLine : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedCommandLine, EndsInTheParser) {
  const auto& c = GetParam();
  auto result = parse_command_line(words(c.line), c.endpoint_variable);
  // Ends the test for a line that unexpectedly parses; std::get<ParseExit> would otherwise throw
  // and hide which line it was.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.line;
  const auto& exit = std::get<ParseExit>(result);
  EXPECT_EQ(exit.status, c.status) << c.line;
  // Picks the two streams by the case's expectation. Checking the silent one as well means that
  // help text printed to both streams fails, even though the fragment is found.
  const std::string& shown = c.stream == Stream::out ? exit.standard_output : exit.standard_error;
  const std::string& silent = c.stream == Stream::out ? exit.standard_error : exit.standard_output;
  EXPECT_NE(shown.find(c.text), std::string::npos) << c.line << "\n" << shown;
  EXPECT_EQ(silent, "") << c.line;
}

// Asking for help gives status 0 on standard output, but a group without its child command shows
// its help on standard error with status 2. An empty line prints the usage when no endpoint is
// set; once one comes from the variable or the option, the result is a message that a subcommand
// is required. Numbers are tried one past their limits, such as 65536 for a port and 4294967296
// for the message limit. Only the exact words `true` and `false` are booleans, so `TRUE`, `yes`
// and `1` are refused.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RejectedCommandLine,
    ::testing::Values(
        // Help at every level, by flag and by the `help` word.
        RejectedCase{"--help", std::nullopt, 0, Stream::out, "Usage: wrenboxctl [OPTIONS] <COMMAND>"},
        RejectedCase{"-h", std::nullopt, 0, Stream::out, "retry-operation"},
        RejectedCase{"help", std::nullopt, 0, Stream::out, "Usage: wrenboxctl [OPTIONS] <COMMAND>"},
        RejectedCase{"help config", std::nullopt, 0, Stream::out, "Commands that edit local wrenbox configuration"},
        RejectedCase{"help config add-account", std::nullopt, 0, Stream::out, "--imap-port <IMAP_PORT>"},
        RejectedCase{"config help set-daemon", std::nullopt, 0, Stream::out, "--sync-interval-secs <SYNC_INTERVAL_SECS>"},
        RejectedCase{"outbox list -h", std::nullopt, 0, Stream::out, "--limit <LIMIT>"},
        RejectedCase{"messages --help", std::nullopt, 0, Stream::out, "[default: 50]"},
        // A permanent delete says so: the window moves to Trash, this command does not.
        RejectedCase{"delete --help", std::nullopt, 0, Stream::out,
                     "Delete a message from a mailbox permanently: it is expunged on the server, not moved to Trash"},
        RejectedCase{"-h", "http://h:1", 0, Stream::out, "[env: WRENBOXD_ENDPOINT=http://h:1]"},
        RejectedCase{"help nope", std::nullopt, 2, Stream::err, "unrecognized subcommand 'nope'"},
        // A group without its child command.
        RejectedCase{"", std::nullopt, 2, Stream::err, "Usage: wrenboxctl [OPTIONS] <COMMAND>\n\nOptions:"},
        RejectedCase{"", "http://h:1", 2, Stream::err, "a subcommand is required but one was not provided"},
        RejectedCase{"--endpoint x", std::nullopt, 2, Stream::err, "a subcommand is required"},
        RejectedCase{"config", std::nullopt, 2, Stream::err, "Commands that edit local wrenbox configuration"},
        RejectedCase{"daemon", std::nullopt, 2, Stream::err, "install-service"},
        RejectedCase{"outbox", std::nullopt, 2, Stream::err, "Usage: wrenboxctl outbox"},
        // Words in the wrong place.
        RejectedCase{"--version", std::nullopt, 2, Stream::err, "--version"},
        RejectedCase{"accounts --endpoint x", std::nullopt, 2, Stream::err, "--endpoint"},
        RejectedCase{"--account a mailboxes", std::nullopt, 2, Stream::err, "--account"},
        RejectedCase{"show --account a --hash 1 stray", std::nullopt, 2, Stream::err, "stray"},
        RejectedCase{"accounts sync", std::nullopt, 2, Stream::err, "sync"},
        RejectedCase{"config print print", std::nullopt, 2, Stream::err, "print"},
        RejectedCase{"frobnicate", std::nullopt, 2, Stream::err, "frobnicate"},
        RejectedCase{"show help", std::nullopt, 2, Stream::err, "help"},
        // Required options and values.
        RejectedCase{"mailboxes", std::nullopt, 2, Stream::err, "required arguments were not provided:\n  --account <ACCOUNT>"},
        RejectedCase{"messages --account", std::nullopt, 2, Stream::err, "--account"},
        RejectedCase{"flags --account a --mailbox-hash 1 --hash 2 --seen", std::nullopt, 2, Stream::err, "--seen"},
        // Strict value kinds.
        RejectedCase{"config add-account --id a --identity b --server c --username d --imap-port 65536", std::nullopt, 2,
                     Stream::err, "invalid value '65536' for '--imap-port <IMAP_PORT>'"},
        RejectedCase{"config add-account --id a --identity b --server c --username d --imap-port -1", std::nullopt, 2,
                     Stream::err, "--imap-port <IMAP_PORT>"},
        RejectedCase{"messages --account a --limit 4294967296", std::nullopt, 2, Stream::err, "--limit <LIMIT>"},
        RejectedCase{"messages --account a --limit 0x10", std::nullopt, 2, Stream::err, "--limit <LIMIT>"},
        RejectedCase{"messages --account a --offset=", std::nullopt, 2, Stream::err, "--offset <OFFSET>"},
        RejectedCase{"config set-daemon --sync-interval-secs 18446744073709551616", std::nullopt, 2, Stream::err,
                     "--sync-interval-secs <SYNC_INTERVAL_SECS>"},
        RejectedCase{"flags --account a --mailbox-hash 1 --hash 2 --seen yes", std::nullopt, 2, Stream::err,
                     "invalid value 'yes' for '--seen <SEEN>'"},
        RejectedCase{"flags --account a --mailbox-hash 1 --hash 2 --flagged TRUE", std::nullopt, 2, Stream::err,
                     "--flagged <FLAGGED>"},
        RejectedCase{"flags --account a --mailbox-hash 1 --hash 2 --seen 1", std::nullopt, 2, Stream::err, "--seen <SEEN>"},
        // Flags take no value; nothing but --to repeats.
        RejectedCase{"show --account a --hash 1 --raw=true", std::nullopt, 2, Stream::err, "unexpected value 'true' for '--raw'"},
        RejectedCase{"show --account a --hash 1 --raw=", std::nullopt, 2, Stream::err, "for '--raw'"},
        RejectedCase{"show --account a --hash 1 --raw --raw", std::nullopt, 2, Stream::err,
                     "the argument '--raw' cannot be used multiple times"},
        RejectedCase{"show --account a --account b --hash 1", std::nullopt, 2, Stream::err,
                     "the argument '--account <ACCOUNT>' cannot be used multiple times"},
        RejectedCase{"--endpoint a --endpoint b accounts", std::nullopt, 2, Stream::err, "--endpoint <ENDPOINT>"},
        RejectedCase{"daemon install-service --start --start", std::nullopt, 2, Stream::err, "--start"},
        // Text must be UTF-8, from the command line and from the environment.
        RejectedCase{"mailboxes --account \xff", std::nullopt, 2, Stream::err, "--account <ACCOUNT>"},
        RejectedCase{"accounts", "\xff", 2, Stream::err, "WRENBOXD_ENDPOINT"}),
    [](const auto& info) { return case_name(info.index, info.param.line); });

// A usage error about an option that carries a secret names the option, never the value.
TEST(SecretOptions, UsageErrorNamesTheOptionWithoutItsValue) {
  // The value has to be refused for an error to appear at all, and the byte \xff, which never
  // occurs in UTF-8, brings that about. It stands in the middle so that the text before and after
  // it can be looked for separately. The escape ends before the `s`, as that is no hexadecimal
  // digit.
  for (const std::string option : {"--password", "--password-command"}) {
    auto result = parse_command_line(
        {"wrenboxctl", "config", "add-account", "--id", "a", "--identity", "b", "--server", "c", "--username", "d",
         option, "hunter2\xffsecret"},
        std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << option;
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2);
    // The closing ` <` pins down the full option name: a message about `--password-command` would
    // not satisfy the search for `--password`.
    EXPECT_NE(exit.standard_error.find("invalid value for '" + option + " <"), std::string::npos)
        << exit.standard_error;
    // Looks for each half of the value by itself, so a message that cuts the text at the bad byte
    // and shows just one part fails too.
    EXPECT_EQ(exit.standard_error.find("hunter2"), std::string::npos) << exit.standard_error;
    EXPECT_EQ(exit.standard_error.find("secret"), std::string::npos) << exit.standard_error;
  }
}

// Output that cannot be written fails the command: a script must never take a truncated
// file for a finished one.
TEST(StandardOutput, FailedWriteExitsOneWithTheReason) {
  // Covers the output of a command and the help text, which the parser returns as a ParseExit;
  // both have to notice the failed write.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "print"},
                                                std::vector<std::string>{"--help"}}) {
    testing::TempHome home;
    // On Linux, /dev/full can be opened like a file but fails each write with ENOSPC, whose text
    // is the reason expected below. Short output may sit in the stdio buffer until the flush, so
    // the failure can come as late as that.
    auto run = testing::run_ctl(args, home.env(), "/dev/full");
    EXPECT_EQ(run.status, 1) << args[0];
    // Compared in full, so standard error must hold this one line and nothing else, and the reason
    // must be that of the write.
    EXPECT_EQ(run.err, "Error: Writing standard output: No space left on device\n") << args[0];
  }
}

// The parser's statuses and streams as a user sees them, through the real binary.
struct ProcessCase {
  // The words after the program name, given as a list. Unlike the lines above, they are not split
  // on blanks, and an empty list runs the binary with no arguments.
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string text;
};

class ParserExit : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ParserExit, ReachesTheProcess) {
  const auto& c = GetParam();
  // Made anew for each case, so no case sees files left in the home of another.
  testing::TempHome home;
  auto run = testing::run_ctl(c.args, home.env());
  EXPECT_EQ(run.status, c.status);
  // The same pair of checks as for the parser alone, now on what the process really wrote: the
  // fragment in one stream and nothing in the other.
  const std::string& shown = c.stream == Stream::out ? run.out : run.err;
  const std::string& silent = c.stream == Stream::out ? run.err : run.out;
  EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
  EXPECT_EQ(silent, "");
}

// A small sample, as the grammar itself is covered by the tables above. It takes in both statuses
// and both streams, and shows that what the parser decides comes out of the process as its exit
// status and output.
INSTANTIATE_TEST_SUITE_P(
    Binary, ParserExit,
    ::testing::Values(ProcessCase{{"--help"}, 0, Stream::out, "Usage: wrenboxctl"},
                      ProcessCase{{"help", "daemon", "service-status"}, 0, Stream::out, "Print native service manager status"},
                      ProcessCase{{}, 2, Stream::err, "Usage: wrenboxctl"},
                      ProcessCase{{"daemon"}, 2, Stream::err, "Usage: wrenboxctl daemon"},
                      ProcessCase{{"show", "--account", "a", "--hash", "1", "--raw", "--raw"}, 2, Stream::err,
                                  "cannot be used multiple times"},
                      ProcessCase{{"--version"}, 2, Stream::err, "For more information, try '--help'."}),
    [](const auto& info) {
      // Joins the words into a line for case_name. The blank after each word turns into an
      // underscore, so `daemon` at index 3 is named `3_daemon_`, and the empty list at index 2 is
      // just `2_`.
      std::string line;
      for (const auto& word : info.param.args) line += word + " ";
      return case_name(info.index, line);
    });

// Counterpart of the empty list above, which adds no variable and gets the usage text. The
// parameterised cases are registered as Binary/ParserExit, so this plain test can use the name
// ParserExit beside them.
TEST(ParserExit, EndpointVariableTurnsMissingCommandIntoMessage) {
  testing::TempHome home;
  auto env = home.env();
  // Any endpoint text would do: the expected outcome is a usage error, so nothing needs to listen
  // at this address. Being set is what changes the output from the usage text to the message.
  env["WRENBOXD_ENDPOINT"] = "http://127.0.0.1:1";
  auto run = testing::run_ctl({}, env);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("a subcommand is required but one was not provided"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace wrenboxctl
