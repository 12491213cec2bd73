#include <gtest/gtest.h>

#include "support/ctl_process.h"
#include "support/daemon_process.h"

namespace wrenboxctl {
namespace {

// The daemon commands against the real wrenboxd, both programs as child processes sharing
// one user's directories, the way a user runs them.
class RealDaemon : public ::testing::Test {
 protected:
  testing::Environment env() const {
    return {{"HOME", home_.home().string()},
            {"XDG_CONFIG_HOME", home_.config_home().string()},
            {"XDG_DATA_HOME", home_.data_home().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  wrenboxd::testing::TestHome home_;
  std::string address_ = "127.0.0.1:" + std::to_string(wrenboxd::testing::free_port());
};

// No endpoint anywhere: the control program finds the daemon at the listen address of the
// accounts file they share.
TEST_F(RealDaemon, HealthAndVersionThroughTheSharedAccountsFile) {
  std::filesystem::create_directories(home_.accounts_file().parent_path());
  testing::write_file(home_.accounts_file(), "[daemon]\nlisten_addr = \"" + address_ + "\"\n");
  wrenboxd::testing::DaemonProcess daemon(home_, {});
  ASSERT_TRUE(wrenboxd::testing::wait_until_serving(address_)) << daemon.standard_error();

  auto run = testing::run_ctl({"daemon", "health"}, env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");

  run = testing::run_ctl({"daemon", "version"}, env());
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // The daemon names the same version when it starts.
  std::string version = run.out.substr(0, run.out.size() - 1);
  EXPECT_NE(daemon.standard_error().find("Starting wrenboxd version " + version + " on " + address_),
            std::string::npos)
      << daemon.standard_error();
}

TEST_F(RealDaemon, StoppedDaemonFailsAtConnectWithTheEndpoint) {
  {
    wrenboxd::testing::DaemonProcess daemon(home_, {"--listen", address_});
    ASSERT_TRUE(wrenboxd::testing::wait_until_serving(address_)) << daemon.standard_error();
    auto run = testing::run_ctl({"--endpoint", address_, "daemon", "health"}, env());
    EXPECT_EQ(run.out, "ok\n") << run.err;
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
  }
  auto run = testing::run_ctl({"--endpoint", address_, "daemon", "health"}, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: Connecting to http://" + address_ + ": ")) << run.err;
}

}  // namespace
}  // namespace wrenboxctl
