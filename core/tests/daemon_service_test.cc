/*
 * Checks how the daemon's systemd user unit is installed, removed, controlled and queried, using a
 * fake systemctl in place of the real one. The ServiceTest fixture points the environment into a
 * temporary directory; a test then runs a service function and compares the recorded systemctl
 * calls, the files on disk, the log or the error text. Answers for the fake have to be set before
 * the call they are meant for. The parameterized suites cover exit statuses, the unit path, path
 * escaping and the choice of daemon executable. One test runs the real systemd-analyze and is
 * skipped where that is not installed.
 */
#include "wrenbox_core/daemon_service.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>

#include "support/fake_systemctl.h"
#include "support/temp_dir.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/process.h"

namespace wrenbox_core::daemon_service {
namespace {

using testing::FakeSystemctl;
using testing::ScopedEnv;
using testing::TempDir;

// systemctl gets this full unit name, while the label in the service info goes without the
// ".service" ending.
constexpr const char* kUnit = "net.corvel.wrenboxd.service";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" in "ba" gives "baa" and stops. The searched text must not be
// empty, or it would match at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

void make_executable(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\nexit 0\n");
  // Replaces the whole mode: the owner gets read, write and execute, and group and others get
  // nothing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A user with a home, XDG directories, a daemon executable and the fake systemctl, all
// inside one temporary directory. Environment changes last for the test.
class ServiceTest : public ::testing::Test {
 protected:
  // PATH holds nothing but the fake's directory, so a lookup by name cannot reach a real
  // systemctl. Other programs are out of reach too, and a test that needs one has to give its full
  // path.
  ServiceTest()
      : fake_(dir_ / "fake-bin"),
        home_("HOME", (dir_ / "home").string()),
        config_home_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        daemon_bin_("WRENBOXD_BIN", (dir_ / "bin" / "wrenboxd").string()),
        path_("PATH", fake_.bin_dir().string()) {
    make_executable(dir_ / "bin" / "wrenboxd");
  }

  // Neither directory is made here; install has to create them.
  paths::WrenboxPaths user_paths() const {
    return paths::WrenboxPaths::from_dirs(dir_ / "config" / "wrenbox", dir_ / "data" / "wrenbox");
  }
  std::filesystem::path unit_path() const { return dir_ / "config" / "systemd" / "user" / kUnit; }

  // Members are built in the order declared here, whatever the order in the constructor's list.
  // The directory comes first because the others take paths inside it, and it is destroyed last,
  // after the environment guards.
  TempDir dir_;
  FakeSystemctl fake_;
  ScopedEnv home_, config_home_, daemon_bin_, path_;
};

TEST_F(ServiceTest, InstallWritesTheUnitAndReloads) {
  logging::LogCapture log;
  auto info = install(user_paths(), false);
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->path, unit_path());
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(info->manager, "systemd-user");
  EXPECT_EQ(info->label, "net.corvel.wrenboxd");

  // The golden file has placeholders for the two paths, as the temporary directory is known only
  // when the test runs.
  std::string golden = testing::read_file(std::filesystem::path(WRENBOX_SOURCE_DIR) / "core/tests/data/wrenboxd.service.golden");
  golden = replace_all(golden, "@BIN@", (dir_ / "bin" / "wrenboxd").string());
  golden = replace_all(golden, "@DATA@", (dir_ / "data" / "wrenbox").string());
  EXPECT_EQ(testing::read_file(unit_path()), golden);

  // Without the start flag, a reload is the only call made.
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"--user daemon-reload"});
  for (const auto& dir : {user_paths().config_dir, user_paths().data_dir, user_paths().mail_dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  EXPECT_TRUE(log.contains("Installed net.corvel.wrenboxd service at " + unit_path().string() + " using daemon " +
                               (dir_ / "bin" / "wrenboxd").string(),
                           "daemon"));
}

// The order matters: the manager has to load the new unit file before it can start the service
// from it.
TEST_F(ServiceTest, InstallWithStartStartsAfterTheReload) {
  ASSERT_TRUE(install(user_paths(), true));
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", std::string("--user start ") + kUnit}));
}

TEST_F(ServiceTest, InstallingTwiceReplacesTheUnitWhole) {
  std::filesystem::create_directories(unit_path().parent_path());
  // Stands in for an older, longer unit. If a shorter text were written over it without cutting it
  // off, a run of the filler would remain at the end.
  testing::write_file(unit_path(), std::string(5000, 'Z'));
  ASSERT_TRUE(install(user_paths(), false));
  ASSERT_TRUE(install(user_paths(), false));
  // The filler run, not a single letter: temporary folder names may hold a 'Z' too.
  EXPECT_EQ(testing::read_file(unit_path()).find(std::string(64, 'Z')), std::string::npos);
  // One reload for each install, even though the second writes the same unit.
  EXPECT_EQ(fake_.calls().size(), 2u);
}

// A file-size limit too small for the unit makes the second install's write fail; the
// unit that works stays as it was and no temporary file is left beside it.
TEST_F(ServiceTest, FailedReinstallLeavesTheWorkingUnit) {
  ASSERT_TRUE(install(user_paths(), false));
  const std::string working = testing::read_file(unit_path());
  // The unit must be larger than the limit set below, or the second write would succeed and the
  // test would show nothing.
  ASSERT_GT(working.size(), 64u);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process, which would take the whole test run down.
  auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary user can raise the soft
  // one again afterwards.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and the signal handler are restored. An ASSERT
  // before that would return early and leave the limit in force for later tests.
  auto info = install(user_paths(), false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_signal);

  ASSERT_FALSE(info);
  EXPECT_NE(info.error().chain_text().find("File too large"), std::string::npos) << info.error().chain_text();
  EXPECT_EQ(testing::read_file(unit_path()), working);
  // The unit must be the only entry in its directory, so a leftover under whatever name is caught.
  for (const auto& entry : std::filesystem::directory_iterator(unit_path().parent_path())) {
    EXPECT_EQ(entry.path(), unit_path()) << "left behind: " << entry.path();
  }
}

TEST_F(ServiceTest, FailedReloadKeepsTheUnitAndReportsTheClientOutput) {
  fake_.answer("daemon-reload", 1, "out\n", "Failed to connect to bus\n");
  auto info = install(user_paths(), true);
  ASSERT_FALSE(info);
  // Standard output comes first and standard error follows directly, both with their line ends
  // kept.
  EXPECT_EQ(info.error().chain_text(), "systemctl --user daemon-reload failed: out\nFailed to connect to bus\n");
  EXPECT_TRUE(std::filesystem::exists(unit_path()));
  EXPECT_EQ(fake_.calls().size(), 1u);  // no start after a failed reload
}

TEST_F(ServiceTest, UninstallStopsRemovesAndReloads) {
  ASSERT_TRUE(install(user_paths(), false));
  // Capture starts after the install, so it holds the messages of the uninstall alone.
  logging::LogCapture log;
  auto info = uninstall(true);
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_FALSE(info->installed);
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  // The first reload belongs to the install. The uninstall adds the stop and then a reload of its
  // own.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", std::string("--user stop ") + kUnit,
                                                     "--user daemon-reload"}));
  EXPECT_TRUE(log.contains("Removed net.corvel.wrenboxd service file " + unit_path().string(), "daemon"));
}

// No unit is installed here, so the stop fails and there is no file to delete. The uninstall still
// succeeds and reloads, logs the ignored failure, and does not claim to have removed anything.
TEST_F(ServiceTest, UninstallIgnoresAFailedStopAndWorksWithoutAUnit) {
  fake_.answer("stop", 5, "", "Unit net.corvel.wrenboxd.service not loaded.\n");
  logging::LogCapture log;
  auto info = uninstall(true);
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_FALSE(info->installed);
  EXPECT_EQ(fake_.calls().back(), "--user daemon-reload");
  EXPECT_TRUE(log.contains("Ignoring service stop failure during uninstall: systemctl --user stop", "daemon"));
  EXPECT_FALSE(log.contains("Removed "));
}

TEST_F(ServiceTest, UninstallWithoutStopOnlyRemovesAndReloads) {
  ASSERT_TRUE(install(user_paths(), false));
  ASSERT_TRUE(uninstall(false));
  // One reload from the install and one from the uninstall, with no stop between them.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user daemon-reload"}));
}

TEST_F(ServiceTest, WithoutHomeNothingIsStoppedOrWritten) {
  // Both variables have to go, because a unit path can be formed from either one. These guards
  // override the fixture's values until the test ends.
  ScopedEnv no_home("HOME", std::nullopt), no_config("XDG_CONFIG_HOME", std::nullopt);
  // The braced list runs all three calls before the loop body starts, so the check for no calls
  // after the loop covers them together. In particular, uninstall must find out that it has no
  // path before it stops the service.
  for (auto result : {service_info(), uninstall(true), install(user_paths(), true)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), "HOME is not set");
  }
  EXPECT_TRUE(fake_.calls().empty());
  // start, stop, restart and status need no unit path.
  EXPECT_TRUE(start());
  EXPECT_TRUE(stop());
  EXPECT_TRUE(restart());
  EXPECT_TRUE(status_text());
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{std::string("--user start ") + kUnit,
                                                     std::string("--user stop ") + kUnit,
                                                     std::string("--user restart ") + kUnit,
                                                     std::string("--user status ") + kUnit + " --no-pager"}));
}

// The error is the command line, " failed: " and the client's output with its final newline. An
// empty standard output adds nothing in front.
TEST_F(ServiceTest, ActionFailureCarriesTheClientOutputUntrimmed) {
  fake_.answer("start", 5, "", "Failed to start net.corvel.wrenboxd.service: Unit not found.\n");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain_text(),
            "systemctl --user start net.corvel.wrenboxd.service failed: Failed to start "
            "net.corvel.wrenboxd.service: Unit not found.\n");
}

struct StatusCase {
  int exit_status;
  // Whether status_text returns the output as its value instead of an error.
  bool succeeds;
};

// Takes WithParamInterface, not TestWithParam, since ServiceTest already derives from
// testing::Test and TestWithParam would bring in that base a second time.
class StatusExit : public ServiceTest, public ::testing::WithParamInterface<StatusCase> {};

// 0 is a running unit and 3 a stopped one: both are a status to show. Anything else means
// the status could not be had (4: no such unit).
TEST_P(StatusExit, StoppedServiceIsNormalStatus) {
  fake_.answer("status", GetParam().exit_status, "Active: inactive (dead)\n", "");
  auto text = status_text();
  EXPECT_EQ(text.has_value(), GetParam().succeeds);
  // The client's output is the same in both branches: it is the value on success and the tail of
  // the error otherwise.
  if (text) {
    EXPECT_EQ(*text, "Active: inactive (dead)\n");
  } else {
    EXPECT_EQ(text.error().chain_text(),
              "systemctl --user status net.corvel.wrenboxd.service --no-pager failed: Active: inactive (dead)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusExit,
                         ::testing::Values(StatusCase{0, true}, StatusCase{3, true}, StatusCase{4, false},
                                           StatusCase{1, false}));

TEST_F(ServiceTest, NoSystemctlOnPathFailsEveryClientCall) {
  TempDir empty;
  // Hides the fixture's PATH, so even the fake cannot be found and the launch itself fails, not
  // the command.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(start());
  EXPECT_FALSE(status_text());
  auto info = install(user_paths(), false);
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().chain_text().find("No such file or directory"), std::string::npos)
      << info.error().chain_text();
  EXPECT_TRUE(std::filesystem::exists(unit_path()));  // written before the reload failed
}

struct UnitPathCase {
  const char* name;
  std::optional<std::string> config_home;  // relative to the test directory unless absolute/empty
  // When true, the test puts its temporary directory in front. The table cannot hold that path,
  // because it is built before the directory exists.
  bool absolute_config_home;
  const char* expected_base;  // relative to the test directory
};

class UnitPath : public ServiceTest, public ::testing::WithParamInterface<UnitPathCase> {};

// An empty or relative XDG_CONFIG_HOME counts as unset: the manager would never look there.
TEST_P(UnitPath, FollowsTheXdgRule) {
  const auto& c = GetParam();
  std::optional<std::string> value = c.config_home;
  if (value && c.absolute_config_home) value = (dir_ / *value).string();
  // A missing value removes the variable, while an empty one sets it to empty text. Both must lead
  // to home/.config.
  ScopedEnv config_home("XDG_CONFIG_HOME", value);
  auto path = service_file_path();
  ASSERT_TRUE(path) << path.error().chain_text();
  // For "relative" the value "conf" is ignored, and the unit path lies under
  // home/.config/systemd/user.
  EXPECT_EQ(*path, dir_ / c.expected_base / "systemd" / "user" / kUnit);
}

// The last argument turns the case name into the test name, where gtest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, UnitPath,
                         ::testing::Values(UnitPathCase{"set", "elsewhere", true, "elsewhere"},
                                           UnitPathCase{"unset", std::nullopt, false, "home/.config"},
                                           UnitPathCase{"empty", "", false, "home/.config"},
                                           UnitPathCase{"relative", "conf", false, "home/.config"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One input path with its two written forms: as a word for the start command and as a log path to
// append to.
struct EscapeCase {
  const char* name;
  std::string path;
  std::optional<std::string> exec_start;  // absent: refused
  std::optional<std::string> append;
};

// Works on texts alone, so it does without the ServiceTest environment.
class Escaping : public ::testing::TestWithParam<EscapeCase> {};

// The start command form puts the path in double quotes once it holds more than plain characters,
// and escapes backslashes and quotes inside them. The append form never adds quotes or
// backslashes. Both double a percent sign: /data/100%/w becomes "/data/100%%/w" in quotes for the
// one and /data/100%%/w for the other.
TEST_P(Escaping, WritesOneSafeUnitWord) {
  const auto& c = GetParam();
  auto exec = systemd_escape_path(c.path);
  auto append = systemd_escape_append_path(c.path);
  // An error becomes an absent value, so a single comparison covers both the refused and the
  // accepted paths.
  EXPECT_EQ(exec ? std::optional(*exec) : std::nullopt, c.exec_start);
  EXPECT_EQ(append ? std::optional(*append) : std::nullopt, c.append);
}

// Paths with control characters are refused, not escaped: a line feed would end the line in the
// unit and let the rest of the path be read as a setting of its own. The bytes C2 85 are the UTF-8
// form of U+0085, a control character outside ASCII. An empty path stays empty, without quotes.
INSTANTIATE_TEST_SUITE_P(
    Paths, Escaping,
    ::testing::Values(
        EscapeCase{"plain", "/usr/lib/wrenbox-1.0/wrenboxd_x", "/usr/lib/wrenbox-1.0/wrenboxd_x",
                   "/usr/lib/wrenbox-1.0/wrenboxd_x"},
        EscapeCase{"empty", "", "", ""},
        EscapeCase{"space", "/home/a b/wrenboxd", "\"/home/a b/wrenboxd\"", "/home/a b/wrenboxd"},
        EscapeCase{"backslash_quote", "/x\\y\"z", "\"/x\\\\y\\\"z\"", "/x\\y\"z"},
        EscapeCase{"percent", "/data/100%/w", "\"/data/100%%/w\"", "/data/100%%/w"},
        EscapeCase{"dollar_and_unicode", "/home/jürgen/$x", "\"/home/jürgen/$x\"", "/home/jürgen/$x"},
        EscapeCase{"line_feed", "/tmp/x\nExecStartPre=/bin/evil", std::nullopt, std::nullopt},
        EscapeCase{"carriage_return", "/tmp/x\r", std::nullopt, std::nullopt},
        EscapeCase{"c1_control", "/tmp/x\xc2\x85y", std::nullopt, std::nullopt},
        EscapeCase{"not_utf8", "/tmp/\xff/wrenboxd", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The line feed is shown as the four characters \x0a, which keeps the message on one line.
TEST(EscapingErrors, ShowControlCharactersAsEscapes) {
  auto refused = systemd_escape_path("/tmp/x\ny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "Path contains a control character and cannot be written into the service unit: /tmp/x\\x0ay");
}

TEST_F(ServiceTest, DataDirectoryWithControlCharacterIsRefusedBeforeWriting) {
  // The daemon path is still a good one here, so the refusal can only come from the data
  // directory. It must come before the unit is written and before systemctl is called.
  auto paths = paths::WrenboxPaths::from_dirs(dir_ / "config" / "wrenbox", dir_ / "data\nExecStartPre=x");
  auto info = install(paths, false);
  ASSERT_FALSE(info);
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_TRUE(fake_.calls().empty());
}

struct BinaryCase {
  const char* name;
  std::optional<std::string> value;  // relative to the test directory unless it starts with "/"
  std::string error;                 // empty: accepted
};

class DaemonBinary : public ServiceTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(DaemonBinary, MustBeAnExecutableFile) {
  const auto& c = GetParam();
  // The relative values in the table are looked up from the working directory, so the test moves
  // into its own directory first.
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directories(dir_ / "a-directory");
  // Written without execute permission, so this is a regular file that cannot be run.
  testing::write_file(dir_ / "not-executable", "");
  ScopedEnv bin("WRENBOXD_BIN", c.value);
  auto path = daemon_binary_path();
  if (c.error.empty()) {
    ASSERT_TRUE(path) << path.error().chain_text();
    // A relative value must come back as an absolute path.
    EXPECT_EQ(*path, dir_ / "bin" / "wrenboxd");
  } else {
    ASSERT_FALSE(path);
    // Looks for a part of the message, because the full text can hold paths that differ from run
    // to run.
    EXPECT_NE(path.error().chain_text().find(c.error), std::string::npos) << path.error().chain_text();
  }
}

// An empty WRENBOXD_BIN counts as set and is reported as a missing file, unlike an empty
// XDG_CONFIG_HOME, which counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Rules, DaemonBinary,
    ::testing::Values(BinaryCase{"relative_made_absolute", "bin/wrenboxd", ""},
                      BinaryCase{"missing", "nowhere/wrenboxd", "WRENBOXD_BIN points to missing file nowhere/wrenboxd"},
                      BinaryCase{"empty", "", "WRENBOXD_BIN points to missing file "},
                      BinaryCase{"directory", "a-directory", "WRENBOXD_BIN is not an executable file: "},
                      BinaryCase{"not_executable", "not-executable", "WRENBOXD_BIN is not an executable file: "},
                      BinaryCase{"unset_and_none_beside_the_test", std::nullopt, "; set WRENBOXD_BIN"}),
    [](const auto& info) { return std::string(info.param.name); });

// The manager's own checker reads the unit as the user manager would: with a data
// directory holding a blank, a percent sign and a non-ASCII letter, the log paths must
// still be absolute and the executable found.
TEST_F(ServiceTest, UnitPassesSystemdVerifyWithAwkwardPaths) {
  // The full path is needed because the fixture's PATH holds just the fake systemctl.
  auto analyze = run_process({"/usr/bin/systemd-analyze", "--version"});
  if (!analyze || !analyze->succeeded()) GTEST_SKIP() << "systemd-analyze is not installed";
  // The executable's path has a blank, a percent sign and a non-ASCII letter too, so the start
  // command is tested along with the log paths.
  make_executable(dir_ / "bin dir%é" / "wrenboxd");
  ScopedEnv bin("WRENBOXD_BIN", (dir_ / "bin dir%é" / "wrenboxd").string());
  auto paths = paths::WrenboxPaths::from_dirs(dir_ / "config" / "wrenbox", dir_ / "data 100%" / "wrenbøx");
  ASSERT_TRUE(install(paths, false));
  auto verify = run_process({"/usr/bin/systemd-analyze", "verify", unit_path().string()});
  // Says only that the checker could be run; its exit status is looked at next.
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->succeeded()) << verify->standard_output << verify->standard_error;
  // A warning on standard error fails the test as well, even when the exit status is 0.
  EXPECT_EQ(verify->standard_error, "");
}

}  // namespace
}  // namespace wrenbox_core::daemon_service
