// The settings methods, the periodic tasks' timing hooks and the log filter, against the
// real wrenboxd binary.
#include <gtest/gtest.h>

#include <csignal>
#include <limits>

#include "support/daemon_process.h"
#include "wrenbox_core/account_store.h"

namespace wrenboxd {
namespace {

using testing::DaemonProcess;
using testing::TestHome;
namespace v1 = wrenbox::v1;
namespace store = wrenbox_core::account_store;

using testing::loopback;
using wrenbox_core::testing::read_file;

// Sends one update with a context of its own and hands back the raw status, so callers can check
// refusals as well as successes.
grpc::Status update_interval(v1::Wrenbox::Stub& stub, uint64_t seconds, v1::UpdateDaemonSettingsResponse* response) {
  grpc::ClientContext context;
  v1::UpdateDaemonSettingsRequest request;
  request.set_inbox_fetch_interval_seconds(seconds);
  return stub.UpdateDaemonSettings(&context, request, response);
}

// Reads the interval back through the daemon, not from the file. If the call fails, the
// expectation reports it and the result is 0, which no accepted interval can equal.
uint64_t stored_interval(v1::Wrenbox::Stub& stub) {
  grpc::ClientContext context;
  v1::GetDaemonSettingsResponse response;
  EXPECT_TRUE(stub.GetDaemonSettings(&context, {}, &response).ok());
  return response.settings().inbox_fetch_interval_seconds();
}

// An accounts file with one account and a listen address of its own.
store::AccountStoreFile seeded_file() {
  store::AccountStoreFile file;
  // Differs from the address the tests pass with --listen, so a daemon that wrote its effective
  // address back into the file would be noticed.
  file.daemon.listen_addr = "127.0.0.1:4999";
  file.accounts.push_back(store::AccountConfig::new_imap_smtp("work", "Ann <ann@example.org>", "mail.example.org",
                                                              "ann", store::PasswordSource::raw("secret")));
  return file;
}

// Walks the interval's limits. An accepted value must show in the response, in a later read, in
// the file and in the log; a refused one must leave the file and the log as they were.
TEST(DaemonSettingsTest, UpdateTable) {
  TestHome home;
  // The test opens the same file as the daemon, first to seed it and later to read what the daemon
  // saved.
  store::AccountStore accounts(home.accounts_file());
  ASSERT_TRUE(accounts.save_file(seeded_file()));
  const std::string address = loopback(testing::free_port());
  DaemonProcess daemon(home, {"--listen", address});
  ASSERT_TRUE(testing::wait_until_serving(address)) << daemon.standard_error();
  auto stub = testing::connect(address);

  struct Case {
    uint64_t seconds;
    grpc::StatusCode code;
    std::string message;
  };
  // The accepted range is 1 to 86400, both ends included. The largest 64-bit value must get the
  // same refusal as 86401, which shows that it does not wrap round into the range.
  const Case cases[] = {
      {0, grpc::StatusCode::INVALID_ARGUMENT, "Inbox fetch interval must be at least 1 second"},
      {86401, grpc::StatusCode::INVALID_ARGUMENT, "Inbox fetch interval cannot exceed 86400 seconds"},
      {std::numeric_limits<uint64_t>::max(), grpc::StatusCode::INVALID_ARGUMENT,
       "Inbox fetch interval cannot exceed 86400 seconds"},
      {1, grpc::StatusCode::OK, ""},
      {86400, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    // Both snapshots are taken right before the call, because earlier accepted cases have already
    // changed the file and the log.
    const std::string file_before = read_file(home.accounts_file());
    const std::string log_before = daemon.standard_error();
    v1::UpdateDaemonSettingsResponse response;
    grpc::Status status = update_interval(*stub, c.seconds, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.seconds;
    EXPECT_EQ(status.error_message(), c.message) << c.seconds;
    const std::string line = "Updated automatic INBOX fetch interval seconds=" + std::to_string(c.seconds) + "\n";
    if (status.ok()) {
      ASSERT_TRUE(response.has_settings());
      EXPECT_EQ(response.settings().inbox_fetch_interval_seconds(), c.seconds);
      // A separate call, so the value must have been kept and not merely echoed in the response.
      EXPECT_EQ(stored_interval(*stub), c.seconds);
      auto file = accounts.load_file();
      ASSERT_TRUE(file);
      EXPECT_EQ(file->daemon.sync_interval, wrenbox_core::Duration::from_seconds(c.seconds));
      // The file keeps its own listen address, not the one given with --listen, and its accounts.
      EXPECT_EQ(file->daemon.listen_addr, "127.0.0.1:4999");
      // The seed is built anew for the comparison, so the account must survive the daemon's load
      // and save field by field.
      EXPECT_EQ(file->accounts, seeded_file().accounts);
      // Waits for the line rather than searching once, as the log reaches the test by another way
      // than the response.
      EXPECT_TRUE(daemon.wait_for_error_output(line)) << daemon.standard_error();
    } else {
      // The bytes are compared, so even a rewrite that changed only the layout would fail.
      EXPECT_EQ(read_file(home.accounts_file()), file_before) << c.seconds;
      EXPECT_EQ(daemon.standard_error(), log_before) << c.seconds;
    }
  }
  stub.reset();  // an idle C++ channel would answer the drain's GOAWAY only at its next poll
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// Changes the file behind a running daemon and expects the next call to follow it, first with a
// valid interval and then with text that does not parse.
TEST(DaemonSettingsTest, ReadsTheFileAtEveryCall) {
  TestHome home;
  const std::string address = loopback(testing::free_port());
  DaemonProcess daemon(home, {"--listen", address});
  ASSERT_TRUE(testing::wait_until_serving(address));
  auto stub = testing::connect(address);
  // There is no file yet, so this is the default.
  EXPECT_EQ(stored_interval(*stub), 300u);

  // The parts add up to 60 + 30 + 0.5 = 90.5 seconds. The reply counts whole seconds and drops the
  // rest, giving 90. No restart comes between the write and the read.
  home.write_accounts_file("[daemon]\nsync_interval = \"1m 30s 500ms\"\n");
  EXPECT_EQ(stored_interval(*stub), 90u);

  // A file that cannot be parsed: FAILED_PRECONDITION (the user must mend it) with the
  // outermost text, the whole chain logged as a warning, and an update fails the same way
  // even when its value is out of range.
  home.write_accounts_file("[daemon\n");
  // The client gets only this outermost text. The parser's own reason goes to the log.
  const std::string parsing = "Parsing " + home.accounts_file().string();
  grpc::ClientContext context;
  v1::GetDaemonSettingsResponse settings;
  grpc::Status status = stub->GetDaemonSettings(&context, {}, &settings);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), parsing);
  v1::UpdateDaemonSettingsResponse updated;
  // With a readable file, 0 is refused as INVALID_ARGUMENT. Here the file's error wins, so the
  // file is loaded before the value is checked.
  status = update_interval(*stub, 0, &updated);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), parsing);
  // The text ends in a colon and a space, so a cause must follow the outermost message in the log.
  EXPECT_TRUE(daemon.wait_for_error_output("WARN  grpc] Request refused method=UpdateDaemonSettings: " + parsing + ": "))
      << daemon.standard_error();

  // Health does not touch the file.
  EXPECT_TRUE(testing::wait_until_serving(address));
  stub.reset();  // an idle C++ channel would answer the drain's GOAWAY only at its next poll
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// The first tick comes only after a full interval has passed.
TEST(DaemonSettingsTest, PeriodicTasksTickOneIntervalAfterStart) {
  TestHome home;
  store::AccountStore accounts(home.accounts_file());
  store::AccountStoreFile file;
  // With the default of 300 seconds, the ticks would take five minutes to appear.
  file.daemon.sync_interval = wrenbox_core::Duration::from_seconds(1);
  ASSERT_TRUE(accounts.save_file(file));
  const std::string address = loopback(testing::free_port());
  DaemonProcess daemon(home, {"--listen", address});
  // The log is awaited directly, so no client is needed. The two ticks are checked separately
  // because sync and outbox are separate tasks, each logging under its own name.
  EXPECT_TRUE(daemon.wait_for_error_output("INFO  sync] Periodic sync tick\n")) << daemon.standard_error();
  EXPECT_TRUE(daemon.wait_for_error_output("INFO  outbox] Periodic outbox flush tick\n")) << daemon.standard_error();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// An update must cut short a wait that is already running. If it took effect only after the
// current wait, the first tick would be 300 seconds away.
TEST(DaemonSettingsTest, AnUpdateRestartsBothWaits) {
  TestHome home;
  const std::string address = loopback(testing::free_port());
  // The restart line is logged at debug level and would not appear under the default filter.
  DaemonProcess daemon(home, {"--listen", address}, {{"WRENBOX_LOG", "debug"}});
  ASSERT_TRUE(testing::wait_until_serving(address));
  auto stub = testing::connect(address);
  v1::UpdateDaemonSettingsResponse response;
  ASSERT_TRUE(update_interval(*stub, 1, &response).ok());
  // Both tasks restart their 300 s wait with the new interval, so they tick a second later.
  const std::string restart = "DEBUG daemon] Restarting periodic timer with updated interval seconds=1\n";
  // Satisfied by the first of the two restart lines. The second is checked further down, once both
  // ticks have been seen.
  ASSERT_TRUE(daemon.wait_for_error_output(restart)) << daemon.standard_error();
  EXPECT_TRUE(daemon.wait_for_error_output("Periodic sync tick")) << daemon.standard_error();
  EXPECT_TRUE(daemon.wait_for_error_output("Periodic outbox flush tick")) << daemon.standard_error();
  // Taken after both ticks. Each task logs its restart before it ticks with the new interval, so
  // both restart lines must be in the log by now.
  const std::string log = daemon.standard_error();
  const size_t first = log.find(restart);
  // Both tasks write the same text, so the search resumes one character after the first match to
  // find a second occurrence.
  EXPECT_NE(log.find(restart, first + 1), std::string::npos) << log;
  stub.reset();  // an idle C++ channel would answer the drain's GOAWAY only at its next poll
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// Checks what each filter lets through, using two info lines and one debug line that the daemon
// logs under its own name.
TEST(DaemonSettingsTest, LogFilterTable) {
  struct Case {
    // No value leaves the variable unset, which must behave as the info level does.
    std::optional<std::string> filter;
    bool info_lines;
    bool daemon_debug_lines;
  };
  // Levels are read without regard to case. A filter for grpc leaves the daemon's lines at info,
  // while one for daemon lets its debug lines through. An unknown word such as "verbose" gives the
  // same result as no filter, and so does "warn,grpc=debug": its "warn" does not silence the info
  // lines.
  const Case cases[] = {
      {std::nullopt, true, false}, {"debug", true, true},       {"DEBUG", true, true},
      {"off", false, false},       {"grpc=debug", true, false}, {"warn,grpc=debug", true, false},
      {"Info", true, false},       {"verbose", true, false},    {"daemon=debug", true, true},
      {"warn", false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.filter.value_or("<unset>");
    TestHome home;
    const std::string address = loopback(testing::free_port());
    DaemonProcess::Environment environment;
    if (c.filter) environment.emplace_back("WRENBOX_LOG", *c.filter);
    DaemonProcess daemon(home, {"--listen", address}, environment);
    ASSERT_TRUE(testing::wait_until_serving(address)) << label;
    auto stub = testing::connect(address);
    v1::UpdateDaemonSettingsResponse response;
    // 300 is already the interval in force, yet the update still restarts the timers. That yields
    // a debug line without bringing any tick nearer.
    ASSERT_TRUE(update_interval(*stub, 300, &response).ok()) << label;
    // Waited for only where it is expected, as in the other cases the wait could only run out. It
    // has to come before the signal, so that shutdown cannot overtake the line.
    if (c.daemon_debug_lines) {
      EXPECT_TRUE(daemon.wait_for_error_output("Restarting periodic timer")) << label;
    }
    stub.reset();
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << label;
    // Read after the exit, so the absence of a line is final and not just a matter of timing.
    const std::string log = daemon.standard_error();
    // The start and the stop line are both checked, so the filter must hold for the daemon's whole
    // life.
    EXPECT_EQ(log.find("INFO  daemon] Starting wrenboxd") != std::string::npos, c.info_lines) << label << "\n" << log;
    EXPECT_EQ(log.find("INFO  daemon] wrenboxd stopped") != std::string::npos, c.info_lines) << label << "\n" << log;
    EXPECT_EQ(log.find("Restarting periodic timer") != std::string::npos, c.daemon_debug_lines) << label << "\n" << log;
    if (c.filter == "off") {
      // "off" must silence the log altogether, not just the lines looked for above.
      EXPECT_EQ(log, "") << label;
    }
  }
}

}  // namespace
}  // namespace wrenboxd
