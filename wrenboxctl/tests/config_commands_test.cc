/*
 * Runs the `config` subcommands as separate processes and compares the exit status, both output
 * streams and the accounts file left behind. The fixture owns a temporary home whose environment
 * goes into its runs, so several commands within one test act on the same file while tests stay
 * apart. A typical test seeds or edits that file, runs a command and reads the file again, as
 * files are what carries state from one process to the next. Table-driven suites cover the
 * password options, the interval bounds and the log filter, the last with a home made inside the
 * test.
 */
#include <gtest/gtest.h>

#include "support/ctl_process.h"

namespace wrenboxctl {
namespace {

using testing::CtlRun;
using testing::TempHome;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Holds no password option, so on its own it is a call the program refuses; the tests append the
// options they are about.
const std::vector<std::string> kAddAccount = {"config",   "add-account", "--id",       "work",
                                              "--identity", "me@example.org", "--server", "mail.example.org",
                                              "--username", "me"};

// Extends a copy, so the shared list stays the same for the next test.
std::vector<std::string> add_account(std::vector<std::string> extra) {
  std::vector<std::string> args = kAddAccount;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class ConfigCommand : public ::testing::Test {
 protected:
  CtlRun ctl(const std::vector<std::string>& args) { return testing::run_ctl(args, home_.env()); }
  // insert() leaves a key that is already present as it was: `extra` can add variables to those of
  // the home but not replace them.
  CtlRun ctl(const std::vector<std::string>& args, testing::Environment extra) {
    auto env = home_.env();
    env.insert(extra.begin(), extra.end());
    return testing::run_ctl(args, env);
  }
  std::string accounts_text() const { return testing::read_file(home_.accounts_file()); }
  // The directories have to be made first, because a test may seed the file before a command has
  // had the chance to create them.
  void write_accounts(const std::string& text) const {
    std::filesystem::create_directories(home_.accounts_file().parent_path());
    testing::write_file(home_.accounts_file(), text);
  }
  bool file_exists() const { return std::filesystem::exists(home_.accounts_file()); }

  // GoogleTest builds a new fixture object per test, which gives each test an empty home.
  TempHome home_;
};

// The endpoint cannot be reached, so status 0 also shows that `config print` works without a
// daemon.
TEST_F(ConfigCommand, PrintWithoutFileShowsDefaultsAndCreatesOnlyTheDirectories) {
  auto run = ctl({"--endpoint", "http://unreachable.invalid:1", "config", "print"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string config = (home_.config_home() / "wrenbox").string();
  std::string data = (home_.data_home() / "wrenbox").string();
  EXPECT_EQ(run.out, "Config: " + config + "/accounts.toml\n"
                     "Data: " + data + "\n"
                     "Database: " + data + "/wrenbox.sqlite3\n"
                     "Listen: 127.0.0.1:4477\n"
                     "Sync interval: 300s\n"
                     "┌────┬──────────┬──────┬──────┐\n"
                     "│ id ┆ identity ┆ imap ┆ smtp │\n"
                     "╞════╪══════════╪══════╪══════╡\n"
                     "└────┴──────────┴──────┴──────┘\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_home() / "wrenbox" / "mail"));
  EXPECT_FALSE(file_exists());
}

TEST_F(ConfigCommand, PrintDropsTheFractionOfTheInterval) {
  // 1m 30s 500ms is 90.5 seconds, printed as 90s. The address differs from the default to show
  // that it was read from the file.
  write_accounts("[daemon]\nlisten_addr = \"0.0.0.0:5000\"\nsync_interval = \"1m 30s 500ms\"\n");
  auto run = ctl({"config", "print"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "Listen: 0.0.0.0:5000\nSync interval: 90s\n")) << run.out;
}

// The paths are printed before the interval is checked, so a user with a bad setting still learns
// which file to edit. Moving the check earlier would break the `Database: ` expectation.
TEST_F(ConfigCommand, PrintWithIntervalOutOfRangeFailsAfterThePathLines) {
  write_accounts("[daemon]\nsync_interval = \"0s\"\n");
  auto run = ctl({"config", "print"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "Database: ")) << run.out;
  EXPECT_FALSE(contains(run.out, "Listen: "));
  EXPECT_EQ(run.err, "Error: Inbox fetch interval must be at least 1 second\n");
}

TEST_F(ConfigCommand, AddAccountSavesAndLogsTheSave) {
  auto run = ctl(add_account({"--password", "pw", "--display-name", "Work", "--imap-port", "143", "--smtp-port", "587"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Account saved\n");
  EXPECT_TRUE(contains(run.err, "INFO  config] Saved account store at " + home_.accounts_file().string())) << run.err;
  // A second process reads the account back, so the row proves what was stored. One --server fills
  // both the imap and the smtp column.
  auto print = ctl({"config", "print"});
  EXPECT_TRUE(contains(print.out, "│ work ┆ me@example.org ┆ mail.example.org ┆ mail.example.org │")) << print.out;
  // Both entries share the key name, so two different port numbers are needed to see that neither
  // option was lost.
  EXPECT_TRUE(contains(accounts_text(), "server_port = 143"));
  EXPECT_TRUE(contains(accounts_text(), "server_port = 587"));
}

// `name` becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct PasswordCountCase {
  const char* name;
  std::vector<std::string> options;
};

// ConfigCommand already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PasswordCount : public ConfigCommand, public ::testing::WithParamInterface<PasswordCountCase> {};

TEST_P(PasswordCount, NeedsExactlyOnePasswordOption) {
  auto run = ctl(add_account(GetParam().options));
  EXPECT_EQ(run.status, 1);
  // Compared whole, so a log line on standard error would fail the test too.
  EXPECT_EQ(run.err, "Error: Provide exactly one of --password, --password-env, or --password-command\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(file_exists());
}

// The test sets no PW for the third row, yet the expected message is the one about the count and
// not the one about an unset variable.
INSTANTIATE_TEST_SUITE_P(
    Options, PasswordCount,
    ::testing::Values(PasswordCountCase{"none", {}},
                      PasswordCountCase{"two", {"--password", "pw", "--password-command", "pass show mail"}},
                      PasswordCountCase{"three", {"--password", "", "--password-env", "PW", "--password-command", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call has two faults, a blank id and no password option, and the count is what gets
// reported. With a password added the id is the remaining fault; a single space counts as empty.
TEST_F(ConfigCommand, BlankIdIsRefusedByTheStoreAfterThePasswordCount) {
  std::vector<std::string> args = {"config", "add-account", "--id", " ", "--identity", "a@b", "--server", "s",
                                   "--username", "u"};
  auto run = ctl(args);
  EXPECT_EQ(run.err, "Error: Provide exactly one of --password, --password-env, or --password-command\n");
  args.insert(args.end(), {"--password", "pw"});
  run = ctl(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Account id cannot be empty\n");
  EXPECT_FALSE(file_exists());
}

TEST_F(ConfigCommand, PasswordEnvUnsetFailsWithTheVariableName) {
  auto run = ctl(add_account({"--password-env", "WRENBOX_TEST_PW"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Reading $WRENBOX_TEST_PW: environment variable not found\n");
  EXPECT_FALSE(file_exists());
}

// Set but empty differs from unset: the variable is accepted and stored as a raw password of
// length zero.
TEST_F(ConfigCommand, PasswordEnvEmptySavesAnEmptyPassword) {
  auto run = ctl(add_account({"--password-env", "WRENBOX_TEST_PW"}), {{"WRENBOX_TEST_PW", ""}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(accounts_text(), "type = \"raw\"\nvalue = \"\"")) << accounts_text();
}

// The value of the variable is a password: even when it cannot be used, no output of the
// program may show it.
TEST_F(ConfigCommand, PasswordEnvNotUtf8NeverShowsThePassword) {
  // The bytes ff and fe cannot occur in UTF-8, while the text before them is readable and would
  // show up in a careless error message.
  auto run = ctl(add_account({"--password-env", "WRENBOX_TEST_PW"}), {{"WRENBOX_TEST_PW", "hunter2-secret\xff\xfe"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Reading $WRENBOX_TEST_PW: environment variable is not valid UTF-8\n");
  // Looks for the readable start alone, so a leak is caught even if the bad bytes were replaced or
  // escaped on the way out.
  EXPECT_FALSE(contains(run.out + run.err, "hunter2"));
  EXPECT_FALSE(file_exists());
}

TEST_F(ConfigCommand, AddAccountForAnExistingIdReplacesItWhole) {
  // Sets three values that the second call leaves out; ASSERT stops here, as the rest means
  // nothing without a first account.
  ASSERT_EQ(ctl(add_account({"--password", "old", "--display-name", "Work", "--imap-port", "143"})).status, 0);
  // A setting edited by hand goes back to its default as well.
  std::string text = accounts_text();
  // 16 is the length of `security = "tls"`. If that text is missing, find() returns npos and
  // replace() throws, which fails the test.
  text.replace(text.find("security = \"tls\""), 16, "security = \"start-tls\"");
  write_accounts(text);
  auto run = ctl(add_account({"--password-command", "pass show mail"}));
  EXPECT_EQ(run.status, 0) << run.err;
  text = accounts_text();
  // The search is case-sensitive: the id `work` stays in the file, and `Work` can come only from
  // the old display name.
  EXPECT_FALSE(contains(text, "Work"));
  EXPECT_FALSE(contains(text, "start-tls"));
  EXPECT_FALSE(contains(text, "server_port = 143"));
  EXPECT_TRUE(contains(text, "type = \"command\"\nvalue = \"pass show mail\""));
  EXPECT_EQ(text.find("[[accounts]]"), text.rfind("[[accounts]]"));  // still one account
}

// Covers two ways of being absent: no file at all, then a file that holds another id.
TEST_F(ConfigCommand, RemoveAccountOfAnAbsentIdWritesNothing) {
  auto run = ctl({"config", "remove-account", "--account", "work"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Account not found\n");
  EXPECT_FALSE(file_exists());

  ASSERT_EQ(ctl(add_account({"--password", "pw"})).status, 0);
  // Taken after the add, because a rewrite with identical content would pass the text comparison
  // and show up only in the time.
  auto before = std::filesystem::last_write_time(home_.accounts_file());
  std::string text = accounts_text();
  run = ctl({"config", "remove-account", "--account", "WORK"});  // ids are case-sensitive
  EXPECT_EQ(run.out, "Account not found\n");
  EXPECT_EQ(run.err, "");  // no "Saved account store" line: nothing was written
  EXPECT_EQ(accounts_text(), text);
  EXPECT_EQ(std::filesystem::last_write_time(home_.accounts_file()), before);
}

// The file itself stays; what has to be gone is the account's table header.
TEST_F(ConfigCommand, RemoveAccountRemoves) {
  ASSERT_EQ(ctl(add_account({"--password", "pw"})).status, 0);
  auto run = ctl({"config", "remove-account", "--account", "work"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Account removed\n");
  EXPECT_FALSE(contains(accounts_text(), "[[accounts]]"));
}

// Without options the command still saves. The stored `5m` is the same default that `config print`
// shows as 300s.
TEST_F(ConfigCommand, SetDaemonWithoutFileWritesTheDefaults) {
  auto run = ctl({"config", "set-daemon"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Daemon config saved\n");
  EXPECT_TRUE(contains(accounts_text(), "listen_addr = \"127.0.0.1:4477\"\nsync_interval = \"5m\"")) << accounts_text();
}

struct IntervalCase {
  // Kept as text because it goes onto the command line as it stands.
  const char* seconds;
  int status;
  const char* stored;  // the interval text in the file afterwards
};

class SetDaemonInterval : public ConfigCommand, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(SetDaemonInterval, AcceptsOneSecondToOneDay) {
  // None of the rows asks for 10m, so finding it afterwards means the refused value was not
  // written. The address is not the default, which shows that it survives both outcomes.
  write_accounts("[daemon]\nlisten_addr = \"0.0.0.0:5000\"\nsync_interval = \"10m\"\n");
  auto run = ctl({"config", "set-daemon", "--sync-interval-secs", GetParam().seconds});
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_TRUE(contains(accounts_text(), std::string("sync_interval = \"") + GetParam().stored + "\"")) << accounts_text();
  EXPECT_TRUE(contains(accounts_text(), "listen_addr = \"0.0.0.0:5000\""));
  if (GetParam().status != 0) {
    // Checks the shared beginning, since the lower and the upper bound have different endings.
    EXPECT_TRUE(contains(run.err, "Error: Inbox fetch interval")) << run.err;
  }
}

// 86400 is 24 * 3600, the last accepted value, stored as `1day`; 86401 and 0 lie one step outside
// the range on either side.
INSTANTIATE_TEST_SUITE_P(Bounds, SetDaemonInterval,
                         ::testing::Values(IntervalCase{"86400", 0, "1day"}, IntervalCase{"60", 0, "1m"},
                                           IntervalCase{"1", 0, "1s"}, IntervalCase{"86401", 1, "10m"},
                                           IntervalCase{"0", 1, "10m"}));

TEST_F(ConfigCommand, SetDaemonExceedingOneDayNamesTheLimit) {
  auto run = ctl({"config", "set-daemon", "--sync-interval-secs", "86401"});
  EXPECT_EQ(run.err, "Error: Inbox fetch interval cannot exceed 86400 seconds\n");
  EXPECT_FALSE(file_exists());
}

// A stored interval out of range must not cost the user their listen address.
TEST_F(ConfigCommand, SetDaemonKeepsTheListenAddressWhenTheStoredIntervalIsOutOfRange) {
  // 2days is 172800 seconds, twice the limit. The new interval replaces it, so the old value must
  // not stop the command.
  write_accounts("[daemon]\nlisten_addr = \"127.0.0.1:5999\"\nsync_interval = \"2days\"\n");
  auto run = ctl({"config", "set-daemon", "--sync-interval-secs", "60"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(accounts_text(), "listen_addr = \"127.0.0.1:5999\"\nsync_interval = \"1m\"")) << accounts_text();
}

TEST_F(ConfigCommand, SetDaemonKeepsTheAccounts) {
  ASSERT_EQ(ctl(add_account({"--password", "pw"})).status, 0);
  ASSERT_EQ(ctl({"config", "set-daemon", "--listen-addr", "127.0.0.1:6000"}).status, 0);
  EXPECT_TRUE(contains(accounts_text(), "listen_addr = \"127.0.0.1:6000\"\nsync_interval = \"5m\""));
  EXPECT_TRUE(contains(accounts_text(), "id = \"work\""));
}

TEST_F(ConfigCommand, BrokenFileIsReportedAndLeftAlone) {
  write_accounts("[daemon\nnot toml");
  // These three commands would each rewrite the file, and a rewrite based on a failed parse would
  // lose what the user had in it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"config", "set-daemon", "--sync-interval-secs", "60"},
                                                                 {"config", "remove-account", "--account", "x"},
                                                                 add_account({"--password", "pw"})}) {
    auto run = ctl(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: Parsing " + home_.accounts_file().string() + ": ")) << run.err;
    EXPECT_EQ(accounts_text(), "[daemon\nnot toml");
  }
}

}  // namespace
}  // namespace wrenboxctl

namespace wrenboxctl {
namespace {

struct LogFilterCase {
  const char* name;
  // nullopt leaves the variable alone, while an empty string sets it to empty; both rows expect
  // the line to show.
  std::optional<std::string> filter;
  bool save_line_shown;  // the store's info line under target "config"
};

class LogFilter : public ::testing::TestWithParam<LogFilterCase> {};

// The only log lines of a config command come from the store, at info.
TEST_P(LogFilter, DecidesWhetherTheSaveLineShows) {
  testing::TempHome home;
  auto env = home.env();
  if (GetParam().filter) env["WRENBOX_LOG"] = *GetParam().filter;
  auto run = testing::run_ctl({"config", "set-daemon"}, env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Daemon config saved\n");
  // Compares presence with the expected flag, so a line that appears although it is filtered out
  // fails as well.
  EXPECT_EQ(run.err.find("config] Saved account store at") != std::string::npos, GetParam().save_line_shown) << run.err;
}

// `WARN` shows that upper case is accepted, and `config=warn` that a directive for the store's own
// target is enough to hide its info line.
INSTANTIATE_TEST_SUITE_P(
    Values, LogFilter,
    ::testing::Values(LogFilterCase{"unset", std::nullopt, true}, LogFilterCase{"empty", "", true},
                      LogFilterCase{"off", "off", false}, LogFilterCase{"warn_upper", "WARN", false},
                      LogFilterCase{"target_warn", "config=warn", false},
                      // A level among other directives does not set the default.
                      LogFilterCase{"level_in_list", "off,daemon=trace", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wrenboxctl
