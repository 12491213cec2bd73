// The real wrenboxd binary, started as a child process with its own directories, driven
// over real gRPC on loopback and stopped with real signals.
#include "support/daemon_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "wrenbox_core/account_store.h"

namespace wrenboxd {
namespace {

using testing::DaemonProcess;
using testing::TestHome;
namespace v1 = wrenbox::v1;
namespace store = wrenbox_core::account_store;

using testing::loopback;

// Stops the daemon with SIGTERM and checks the orderly stop.
void stop(DaemonProcess& daemon) {
  // SIGTERM asks for an orderly end, so the test sees the daemon's own shutdown path and its exit
  // status.
  daemon.send_signal(SIGTERM);
  // The exit is awaited before the log is searched, since the last line is written during
  // shutdown. Both checks are expectations, so a bad status still lets the log check run.
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.standard_error();
  EXPECT_NE(daemon.standard_error().find("wrenboxd stopped"), std::string::npos) << daemon.standard_error();
}

// Starts on an empty home and checks the defaults the daemon serves, what it creates on disk and
// what it leaves alone, and the exact order of its start lines.
TEST(DaemonProcessTest, StartsWithoutAnAccountsFile) {
  TestHome home;
  const std::string address = loopback(testing::free_port());
  DaemonProcess daemon(home, {"--listen", address});
  // The child starts asynchronously, so nothing may be called before the address answers. An
  // assertion is used because each later step needs a running daemon.
  ASSERT_TRUE(testing::wait_until_serving(address)) << daemon.standard_error();

  auto stub = testing::connect(address);
  {
    // A ClientContext serves one call only, so each call gets a block with a context of its own.
    grpc::ClientContext context;
    v1::GetVersionResponse version;
    ASSERT_TRUE(stub->GetVersion(&context, {}, &version).ok());
    EXPECT_EQ(version.version(), "0.1.2");
  }
  {
    grpc::ClientContext context;
    v1::GetDaemonSettingsResponse settings;
    ASSERT_TRUE(stub->GetDaemonSettings(&context, {}, &settings).ok());
    ASSERT_TRUE(settings.has_settings());
    // With no file to set sync_interval, the daemon reports its default of 300 seconds.
    EXPECT_EQ(settings.settings().inbox_fetch_interval_seconds(), 300u);
  }
  {
    // A missing accounts file is a file without accounts.
    grpc::ClientContext context;
    v1::ListAccountsResponse accounts;
    EXPECT_TRUE(stub->ListAccounts(&context, {}, &accounts).ok());
    EXPECT_EQ(accounts.accounts_size(), 0);
  }
  // Checked after the settings and the accounts have been read, so neither the start nor those
  // calls may create the file. The mail directory, by contrast, must be there already.
  EXPECT_FALSE(std::filesystem::exists(home.accounts_file()));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "mail"));

  const std::string log = daemon.standard_error();
  // The level is padded to five characters, hence two spaces after INFO. The raw string keeps the
  // regex backslashes single, and the brackets are escaped because they are literal text in the
  // log.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  daemon\] )";
  // Each part ends in a newline and the next stamp follows at once, so the four lines must come in
  // this order with no other line between them. Later lines may follow, as this is a search and
  // not a full match.
  const std::regex start_lines("^" + stamp + "Config path: " + home.accounts_file().string() + "\n" + stamp +
                               "Database path: " + (home.data_dir() / "wrenbox.sqlite3").string() + "\n" + stamp +
                               "Raw mail path: " + (home.data_dir() / "mail").string() + "\n" + stamp +
                               "Starting wrenboxd version 0\\.1\\.2 on 127\\.0\\.0\\.1:\\d+\n");
  EXPECT_TRUE(std::regex_search(log, start_lines)) << log;
  stub.reset();  // an idle C++ channel would answer the drain's GOAWAY only at its next poll
  stop(daemon);
  // The helper checks only the closing line, so the line that names the signal is checked here.
  EXPECT_NE(daemon.standard_error().find("Received SIGTERM shutdown signal"), std::string::npos);
}

// Both signals must end the daemon with status 0 and the closing line. They differ in one thing:
// SIGTERM is named in the log and SIGINT is not.
TEST(DaemonProcessTest, StopSignals) {
  struct Case {
    int signal_number;
    bool logs_signal;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, false}}) {
    // Each case has a fresh home and port. The home is declared before the daemon, so it is
    // destroyed after it and outlives the child's handle.
    TestHome home;
    const std::string address = loopback(testing::free_port());
    DaemonProcess daemon(home, {"--listen", address});
    ASSERT_TRUE(testing::wait_until_serving(address));
    daemon.send_signal(c.signal_number);
    EXPECT_EQ(daemon.wait_exit(), 0);
    const std::string log = daemon.standard_error();
    // Comparing the two booleans checks both directions: the line must be present for SIGTERM and
    // absent for SIGINT.
    EXPECT_EQ(log.find("Received SIGTERM shutdown signal") != std::string::npos, c.logs_signal) << log;
    EXPECT_NE(log.find("] wrenboxd stopped\n"), std::string::npos) << log;
  }
}

// Covers three things in turn: texts that are refused, an empty address that must not fall back to
// the file, and the precedence between flag, variable and file.
TEST(DaemonProcessTest, ListenAddressTable) {
  // Texts that are not numeric socket addresses fail before anything is served.
  for (const std::string text : {"localhost:4477", "127.0.0.1", "", " 127.0.0.1:4477"}) {
    // The texts show that a host name is not resolved, a port is required, an empty value is no
    // default and a leading space is not trimmed.
    TestHome home;
    DaemonProcess daemon(home, {"--listen", text});
    EXPECT_EQ(daemon.wait_exit(), 1) << text;
    // The whole error output is compared, so no start line may come before the error.
    EXPECT_EQ(daemon.standard_error(),
              "Error: Invalid listen address `" + text + "`\n\nCaused by:\n    invalid socket address syntax\n")
        << text;
  }
  // The empty address however it is spelt: joined by "=", or an empty variable, which
  // wins over the file just as a set one does.
  struct EmptyCase {
    std::vector<std::string> arguments;
    DaemonProcess::Environment environment;
  };
  for (const auto& c : {EmptyCase{{"--listen="}, {}}, EmptyCase{{}, {{"WRENBOXD_LISTEN", ""}}}}) {
    TestHome home;
    // The file holds a valid address on purpose. A daemon that took the empty value as unset would
    // use it and serve, and would not exit with status 1.
    home.write_accounts_file("[daemon]\nlisten_addr = \"" + loopback(testing::free_port()) + "\"\n");
    DaemonProcess daemon(home, c.arguments, c.environment);
    EXPECT_EQ(daemon.wait_exit(), 1) << daemon.standard_error();
    EXPECT_EQ(daemon.standard_error(), "Error: Invalid listen address ``\n\nCaused by:\n    invalid socket address syntax\n");
  }

  // Flag over variable over file.
  TestHome home;
  // Each source asks for a port of its own, so the port in the start line tells which source won.
  const int file_port = testing::free_port();
  const int variable_port = testing::free_port();
  const int flag_port = testing::free_port();
  // All cases share this home, so the file's address is present in each of them and has to be
  // overridden by the variable or the flag.
  home.write_accounts_file("[daemon]\nlisten_addr = \"" + loopback(file_port) + "\"\n");
  struct Case {
    std::vector<std::string> arguments;
    DaemonProcess::Environment environment;
    // The port of the source that must win.
    int port;
  };
  const Case cases[] = {
      {{}, {}, file_port},
      {{}, {{"WRENBOXD_LISTEN", loopback(variable_port)}}, variable_port},
      {{"--listen", loopback(flag_port)}, {{"WRENBOXD_LISTEN", loopback(variable_port)}}, flag_port},
      {{"--listen=" + loopback(flag_port)}, {}, flag_port},
  };
  for (const auto& c : cases) {
    DaemonProcess daemon(home, c.arguments, c.environment);
    // The newline closes the port number: without it, port 4477 would also match a line that ends
    // in 44770.
    EXPECT_TRUE(daemon.wait_for_error_output("Starting wrenboxd version 0.1.2 on " + loopback(c.port) + "\n"))
        << daemon.standard_error();
    ASSERT_TRUE(testing::wait_until_serving(loopback(c.port)));
    // The daemon has to be gone before the next case starts, because a second one on the same data
    // directory is refused.
    stop(daemon);
  }
}

TEST(DaemonProcessTest, ServesOnIpv6Loopback) {
  TestHome home;
  // The brackets separate the address from the port, as the colons of an IPv6 address would
  // otherwise be ambiguous.
  const std::string address = "[::1]:" + std::to_string(testing::free_port());
  DaemonProcess daemon(home, {"--listen", address});
  ASSERT_TRUE(daemon.wait_for_error_output("Starting wrenboxd version 0.1.2 on " + address + "\n"))
      << daemon.standard_error();
  // The start line is logged before the address is bound, so it does not prove that the daemon is
  // listening. A host without ::1 shows up as a transport error, which skips the test.
  if (daemon.wait_for_error_output("Error: transport error", std::chrono::seconds(0))) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The scheme tells gRPC to take the text as a literal IPv6 address.
  EXPECT_TRUE(testing::wait_until_serving("ipv6:" + address));
  stop(daemon);
}

TEST(DaemonProcessTest, AddressInUseIsFatal) {
  // Holds its port until the test ends, so the daemon cannot bind it.
  testing::ListeningSocket busy;
  TestHome home;
  DaemonProcess daemon(home, {"--listen", loopback(busy.port())});
  EXPECT_EQ(daemon.wait_exit(), 1);
  const std::string log = daemon.standard_error();
  // The start line is expected even though binding fails, which fixes the order: log first, then
  // bind. The error must then be the last thing written.
  EXPECT_NE(log.find("Starting wrenboxd version 0.1.2 on"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("Error: transport error\n\nCaused by:\n    Address already in use\n")) << log;
}

TEST(DaemonProcessTest, SecondDaemonOnTheSameDataDirectoryIsRefused) {
  TestHome home;
  const std::string first_address = loopback(testing::free_port());
  DaemonProcess first(home, {"--listen", first_address});
  ASSERT_TRUE(testing::wait_until_serving(first_address));

  // The second daemon gets its own port, so its refusal can come only from the shared data
  // directory and not from a busy address.
  DaemonProcess second(home, {"--listen", loopback(testing::free_port())});
  EXPECT_EQ(second.wait_exit(), 1);
  // An exact comparison: the refusal comes before any start line is logged.
  EXPECT_EQ(second.standard_error(),
            "Error: Another wrenboxd is already running with the data directory `" + home.data_dir().string() + "`\n");
  // The refused start must leave the running daemon undisturbed.
  EXPECT_TRUE(testing::wait_until_serving(first_address));
  stop(first);

  // Once the first has stopped, the directory is free again.
  const std::string third_address = loopback(testing::free_port());
  DaemonProcess third(home, {"--listen", third_address});
  EXPECT_TRUE(testing::wait_until_serving(third_address)) << third.standard_error();
  stop(third);
}

// Help exits with 0 and writes to standard output only. Usage errors exit with 2, write to
// standard error only and point to --help. Among them are --version, which is no known flag, a
// stray word, and --listen without its value.
TEST(DaemonProcessTest, HelpAndUsageErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  for (const auto& c :
       {Case{{"--help"}, 0}, Case{{"-h"}, 0}, Case{{"--version"}, 2}, Case{{"serve"}, 2}, Case{{"--listen"}, 2}}) {
    TestHome home;
    DaemonProcess daemon(home, c.arguments);
    EXPECT_EQ(daemon.wait_exit(), c.status) << c.arguments[0];
    if (c.status == 0) {
      EXPECT_NE(daemon.standard_output().find("--listen <LISTEN>"), std::string::npos);
      EXPECT_EQ(daemon.standard_error(), "");
    } else {
      EXPECT_EQ(daemon.standard_output(), "");
      EXPECT_NE(daemon.standard_error().find("--help"), std::string::npos) << daemon.standard_error();
    }
    // Arguments are settled before any directory is made, so neither home may exist afterwards,
    // even when help succeeds.
    EXPECT_FALSE(std::filesystem::exists(home.config_home())) << c.arguments[0];
    EXPECT_FALSE(std::filesystem::exists(home.data_home())) << c.arguments[0];
  }
}

// The daemon has no authentication: an address other hosts can reach is refused unless
// the user opts in, and then it is served with a warning.
TEST(DaemonProcessTest, NonLoopbackAddressNeedsConsent) {
  struct Case {
    std::string host;  // as the address text spells it
    // No value leaves the variable unset, while an empty string sets it to empty. Both must be
    // refused.
    std::optional<std::string> consent;
    bool served;
  };
  const Case cases[] = {
      {"0.0.0.0", std::nullopt, false}, {"[::]", std::nullopt, false}, {"0.0.0.0", "yes", false},
      {"0.0.0.0", "", false},           {"0.0.0.0", "1", true},       {"127.0.0.2", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TestHome home;
    const std::string address = c.host + ":" + std::to_string(testing::free_port());
    DaemonProcess::Environment environment;
    if (c.consent) environment.emplace_back("WRENBOXD_ALLOW_NON_LOOPBACK", *c.consent);
    DaemonProcess daemon(home, {"--listen", address}, environment);
    const std::string warning = "WARN  daemon] Serving every account's mail without authentication to anyone who can reach " +
                                address + " (WRENBOXD_ALLOW_NON_LOOPBACK=1)\n";
    if (!c.served) {
      EXPECT_EQ(daemon.wait_exit(), 1) << address;
      EXPECT_EQ(daemon.standard_error(),
                "Error: Refusing to serve on a non-loopback address without authentication: " + address + "\n")
          << address;
      // The refusal comes before the database is opened, so a refused start leaves no store
      // behind.
      EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "wrenbox.sqlite3")) << address;
      continue;
    }
    ASSERT_TRUE(daemon.wait_for_error_output("Starting wrenboxd version 0.1.2 on " + address + "\n"))
        << daemon.standard_error();
    const std::string port = address.substr(address.rfind(':') + 1);
    EXPECT_TRUE(testing::wait_until_serving(c.host == "127.0.0.2" ? address : "127.0.0.1:" + port))
        << daemon.standard_error();
    EXPECT_EQ(daemon.standard_error().find(warning) != std::string::npos, c.host == "0.0.0.0") << daemon.standard_error();
    stop(daemon);
  }
}

// A database path that cannot be created names the path in the error.
TEST(DaemonProcessTest, UncreatableDatabaseNamesItsPath) {
  TestHome home;
  const auto database = home.data_dir() / "wrenbox.sqlite3";
  // A directory where the database file belongs makes the open fail whatever rights the test runs
  // with, which a permission bit would not do for root.
  std::filesystem::create_directories(database);
  DaemonProcess daemon(home, {"--listen", loopback(testing::free_port())});
  EXPECT_EQ(daemon.wait_exit(), 1);
  // The exact comparison also shows that no start line is logged before the open fails.
  EXPECT_EQ(daemon.standard_error(), "Error: Opening " + database.string() + "\n\nCaused by:\n    Is a directory\n");
}

TEST(DaemonProcessTest, BrokenIntervalInTheFileIsFatal) {
  TestHome home;
  // "0s" is well-formed but below the minimum of one second. At startup it ends the daemon instead
  // of falling back to the default.
  home.write_accounts_file("[daemon]\nsync_interval = \"0s\"\n");
  DaemonProcess daemon(home, {"--listen", loopback(testing::free_port())});
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_EQ(daemon.standard_error(), "Error: Inbox fetch interval must be at least 1 second\n");
}

}  // namespace
}  // namespace wrenboxd
