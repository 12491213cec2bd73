/*
 * Runs the `daemon` service subcommands as child processes and checks the exit status, both output
 * streams and the exact list of systemctl calls. The fixture sets up a temporary home, a stub
 * daemon and the fake systemctl, and `env()` ties them together; each service test passes that
 * environment, or an altered copy, to the binary. Answers for the fake are set before the command
 * that will meet them. The last test stands apart: it uses no fake and covers commands that
 * connect to the daemon.
 */
#include <gtest/gtest.h>

#include "support/ctl_process.h"
#include "support/fake_systemctl.h"

namespace wrenboxctl {
namespace {

using testing::CtlRun;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kUnit = "net.corvel.wrenboxd.service";

// The service subcommands through the real binary, with a fake systemctl first on PATH
// (no systemd user manager runs here) and a stand-in daemon executable.
class ServiceCommand : public ::testing::Test {
 protected:
  // `fake_` is built from `home_.root()`, so `home_` has to be constructed first. The stub daemon
  // needs its execute bit, which `owner_all` gives by setting the mode to 0700.
  ServiceCommand() : fake_(home_.root() / "fake-bin") {
    std::filesystem::create_directories(home_.root() / "bin");
    testing::write_file(home_.root() / "bin" / "wrenboxd", "#!/bin/sh\n");
    std::filesystem::permissions(home_.root() / "bin" / "wrenboxd", std::filesystem::perms::owner_all);
  }

  testing::Environment env() const {
    auto env = home_.env();
    // The fake's directory is the whole PATH, so a lookup by name cannot fall through to the
    // host's own systemctl.
    env["PATH"] = fake_.bin_dir().string();
    env["WRENBOXD_BIN"] = (home_.root() / "bin" / "wrenboxd").string();
    return env;
  }
  CtlRun ctl(const std::vector<std::string>& args) const { return testing::run_ctl(args, env()); }
  std::filesystem::path unit_path() const { return home_.config_home() / "systemd" / "user" / kUnit; }
  // The complete expected standard output, compared for equality. The path is printed even when
  // nothing is installed; only the last line depends on the flag.
  std::string service_lines(bool installed) const {
    return "manager: systemd-user\nlabel: net.corvel.wrenboxd\npath: " + unit_path().string() +
           "\ninstalled: " + (installed ? "true" : "false") + "\n";
  }

  // Keep this declared before `fake_`: members are initialised in declaration order, and the fake
  // lives in a directory below this root.
  testing::TempHome home_;
  wrenbox_core::testing::FakeSystemctl fake_;
};

TEST_F(ServiceCommand, InstallPrintsTheServiceLines) {
  auto run = ctl({"daemon", "install-service", "--start"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, service_lines(true));
  EXPECT_TRUE(contains(run.err, "INFO  daemon] Installed net.corvel.wrenboxd service at")) << run.err;
  EXPECT_TRUE(std::filesystem::exists(unit_path()));
  // The order matters: systemd has to reload its unit files before it can start a unit that was
  // just written.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", std::string("--user start ") + kUnit}));
}

TEST_F(ServiceCommand, UninstallStopsUnlessToldNot) {
  ASSERT_EQ(ctl({"daemon", "install-service"}).status, 0);
  auto run = ctl({"daemon", "uninstall-service", "--no-stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, service_lines(false));
  run = ctl({"daemon", "uninstall-service"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Traced by command: the install gives the first reload, `--no-stop` gives a reload alone, and
  // the plain uninstall gives a stop and then a reload. That last one runs when the unit is
  // already gone, and still stops the service and exits with 0.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user daemon-reload",
                                                     std::string("--user stop ") + kUnit, "--user daemon-reload"}));
}

// `verb` serves as the subcommand, as the systemctl verb and as the test name's suffix, so it may
// hold only characters that googletest allows in names. `printed` excludes the newline.
struct ActionCase {
  const char* verb;
  const char* printed;
};

class ServiceAction : public ServiceCommand, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ServiceAction, PrintsOneWord) {
  auto run = ctl({"daemon", GetParam().verb});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(GetParam().printed) + "\n");
  // Exactly one call is expected, for example `--user start net.corvel.wrenboxd.service`, with no
  // reload before it.
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{std::string("--user ") + GetParam().verb + " " + kUnit});
}

INSTANTIATE_TEST_SUITE_P(Verbs, ServiceAction,
                         ::testing::Values(ActionCase{"start", "started"}, ActionCase{"stop", "stopped"},
                                           ActionCase{"restart", "restarted"}),
                         [](const auto& info) { return std::string(info.param.verb); });

TEST_F(ServiceCommand, FailedStartReportsTheClientOutput) {
  // The arguments are the verb, the exit status, standard output and standard error. The client's
  // status 5 is not passed on: the command exits with 1.
  fake_.answer("start", 5, "", "Failed to start net.corvel.wrenboxd.service: Unit not found.\n");
  auto run = ctl({"daemon", "start"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Two newlines end the text: the client's own, kept as it came, and the one that closes the
  // error line.
  EXPECT_EQ(run.err, "Error: systemctl --user start net.corvel.wrenboxd.service failed: Failed to start "
                     "net.corvel.wrenboxd.service: Unit not found.\n\n");
}

// systemctl exits 3 for a unit that is installed but stopped: that is the status to show.
TEST_F(ServiceCommand, StatusOfAStoppedServiceIsNormalStatus) {
  ASSERT_EQ(ctl({"daemon", "install-service"}).status, 0);
  fake_.answer("status", 3, "○ net.corvel.wrenboxd.service\n     Active: inactive (dead)\n", "");
  auto run = ctl({"daemon", "service-status"});
  EXPECT_EQ(run.status, 0) << run.err;
  // `service_lines` already ends in a newline, so the extra one makes a blank line between the
  // summary and the client's text.
  EXPECT_EQ(run.out, service_lines(true) + "\n○ net.corvel.wrenboxd.service\n     Active: inactive (dead)\n");
}

TEST_F(ServiceCommand, StatusThatCannotBeHadIsPrintedAndStillSucceeds) {
  fake_.answer("status", 4, "", "Unit net.corvel.wrenboxd.service could not be found.\n");
  auto run = ctl({"daemon", "service-status"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The failure is part of the report on standard output, not an error. No install ran in this
  // test, hence `installed: false`.
  EXPECT_EQ(run.out, service_lines(false) +
                         "\nstatus unavailable: systemctl --user status net.corvel.wrenboxd.service --no-pager "
                         "failed: Unit net.corvel.wrenboxd.service could not be found.\n\n");
}

TEST_F(ServiceCommand, NoSystemctlOnPathFails) {
  auto env_without = env();
  env_without["PATH"] = (home_.root() / "bin").string();  // holds only the daemon
  auto run = testing::run_ctl({"daemon", "stop"}, env_without);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The system's text for ENOENT shows that the failure lies in launching systemctl, not in an
  // answer from it.
  EXPECT_TRUE(run.err.starts_with("Error: ") && contains(run.err, "No such file or directory")) << run.err;
}

// Service subcommands never look at the endpoint or the accounts file.
TEST_F(ServiceCommand, IgnoreTheEndpointAndABrokenAccountsFile) {
  std::filesystem::create_directories(home_.accounts_file().parent_path());
  // An unclosed table header is invalid TOML, so reading this file would give an error.
  testing::write_file(home_.accounts_file(), "[daemon");
  auto env_with = env();
  // The variable and the option both name hosts under `.invalid`, a domain reserved never to
  // resolve, so an attempt to connect to either would fail.
  env_with["WRENBOXD_ENDPOINT"] = "http://unreachable.invalid:1";
  auto run = testing::run_ctl({"--endpoint", "http://also.invalid:2", "daemon", "restart"}, env_with);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "restarted\n");
}

TEST_F(ServiceCommand, WithoutHomeInstallFailsBeforeAnyWrite) {
  auto env_without = env();
  // Both variables go, since either one can lead to the config directory. Without `--no-stop` this
  // subcommand normally calls systemctl, so the empty call list shows that the path is worked out
  // first.
  env_without.erase("HOME");
  env_without.erase("XDG_CONFIG_HOME");
  auto run = testing::run_ctl({"daemon", "uninstall-service"}, env_without);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: HOME is not set\n");
  EXPECT_TRUE(fake_.calls().empty());  // the service was not stopped either
}

// Without an endpoint a daemon-backed command needs the accounts file for the address: a
// broken file is its error, before any connection; an endpoint makes the file irrelevant.
TEST(DaemonBackedCommand, BrokenAccountsFileFailsOnlyWithoutAnEndpoint) {
  testing::TempHome home;
  std::filesystem::create_directories(home.accounts_file().parent_path());
  testing::write_file(home.accounts_file(), "[daemon");
  auto run = testing::run_ctl({"accounts"}, home.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: Parsing " + home.accounts_file().string())) << run.err;
  EXPECT_FALSE(contains(run.err, "Connecting to")) << run.err;
  run = testing::run_ctl({"--endpoint", "127.0.0.1:1", "daemon", "health"}, home.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: Connecting to http://127.0.0.1:1: ")) << run.err;
}

}  // namespace
}  // namespace wrenboxctl
