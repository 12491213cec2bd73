// The daemon sidecar with real child processes: a FAKE daemon executable (it cannot answer
// Health; it shows how it was started and how it was ended) and the real wrenboxd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "daemon_keeper.h"
#include "shell_test_support.h"
#include "sidecar.h"
#include "wrenbox_desktop/daemon_channel.h"

namespace wrenbox_desktop_lib {
namespace {

using wrenbox_core::testing::ScopedEnv;
using wrenbox_core::testing::TempDir;
using namespace testing;
using Clock = std::chrono::steady_clock;

const HealthProbe probe = [](std::string_view endpoint, std::chrono::milliseconds limit) {
  return daemon_healthy(endpoint, limit);
};

std::string endpoint_on(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Child processes built with sanitizers may need far longer than the program's 8 s to start,
// exit or answer on a loaded machine: tests that check what the sidecar does with a child,
// not how long it waits, give it this long instead.
constexpr std::chrono::seconds kChildPatience{120};

int count_lines_with(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SidecarTest : public ::testing::Test {
 protected:
  TestUserDirs dirs_;
  TempDir scratch_;
  ScopedEnv autostart_{"WRENBOXD_AUTOSTART", std::nullopt};
  ScopedEnv argv_record_{"FAKE_WRENBOXD_ARGV", (scratch_.path() / "argv").string()};
};

TEST_F(SidecarTest, EarlyExitIsReportedWithArgvAndAppendedPrivateLogs) {
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exit:3");
  const int port = free_port();
  for (int run = 0; run < 2; ++run) {
    auto started = spawn_daemon_sidecar(endpoint_on(port), probe, kChildPatience);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, std::string("Started ") + FAKE_WRENBOXD_BIN +
                                        ", but wrenboxd exited before becoming healthy: exit status: 3");
    EXPECT_EQ(started.error().sentence, "The WrenBox daemon ended as it started (exit status: 3).");
  }
  const std::string listen = "--listen 127.0.0.1:" + std::to_string(port) + "\n";
  EXPECT_EQ(wrenbox_core::testing::read_file(scratch_.path() / "argv"), listen + listen);
  const auto out = dirs_.data_dir() / "wrenboxd.log";
  const auto err = dirs_.data_dir() / "wrenboxd.err.log";
  EXPECT_EQ(count_lines_with(wrenbox_core::testing::read_file(out), "fake wrenboxd started"), 2);
  EXPECT_EQ(count_lines_with(wrenbox_core::testing::read_file(err), "fake wrenboxd diagnostics"), 2);
  for (const auto& file : {out, err}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(SidecarTest, StartErrorsBeforeAnythingRuns) {
  ScopedEnv bin("WRENBOXD_BIN", (scratch_.path() / "missing").string());
  EXPECT_EQ(spawn_daemon_sidecar("https://127.0.0.1:4477", probe).error().text,
            "Endpoint `https://127.0.0.1:4477` is not a local plain HTTP socket; skipping sidecar start");
  EXPECT_EQ(spawn_daemon_sidecar(endpoint_on(free_port()), probe).error().text,
            "WRENBOXD_BIN points to missing file " + (scratch_.path() / "missing").string());
  ScopedEnv directory("WRENBOXD_BIN", scratch_.path().string());
  EXPECT_EQ(spawn_daemon_sidecar(endpoint_on(free_port()), probe).error().text,
            "WRENBOXD_BIN points to missing file " + scratch_.path().string());
}

TEST_F(SidecarTest, FailedStartIsOneLineAndAutostartOffDoesNothing) {
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exit:7");
  const std::string endpoint = endpoint_on(free_port());
  {
    std::ostringstream errors;
    DaemonSidecar sidecar = start_daemon_sidecar_if_needed([&] { return endpoint; }, probe, errors, kChildPatience);
    EXPECT_FALSE(sidecar.has_child());
    EXPECT_EQ(errors.str(), std::string("wrenboxd sidecar auto-start failed: Started ") + FAKE_WRENBOXD_BIN +
                                ", but wrenboxd exited before becoming healthy: exit status: 7\n");
  }
  ScopedEnv off("WRENBOXD_AUTOSTART", "Off");
  std::ostringstream errors;
  int endpoint_reads = 0;
  int probes = 0;
  DaemonSidecar sidecar = start_daemon_sidecar_if_needed(
      [&] {
        ++endpoint_reads;
        return endpoint;
      },
      [&](std::string_view, std::chrono::milliseconds) { return ++probes, false; }, errors);
  EXPECT_FALSE(sidecar.has_child());
  EXPECT_EQ(std::tuple(endpoint_reads, probes, errors.str()), std::tuple(0, 0, std::string()));
}

// An accounts file that cannot say where the daemon listens starts nothing and says why.
TEST_F(SidecarTest, AnEndpointThatCannotBeFoundStartsNothing) {
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  std::ostringstream errors;
  int probes = 0;
  DaemonSidecar sidecar = start_daemon_sidecar_if_needed(
      [] { return EndpointResult(std::unexpected("Parsing /home/x/accounts.toml: unexpected end")); },
      [&](std::string_view, std::chrono::milliseconds) { return ++probes, false; }, errors);
  EXPECT_FALSE(sidecar.has_child());
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(errors.str(), "wrenboxd sidecar auto-start failed: Parsing /home/x/accounts.toml: unexpected end\n");
}

TEST_F(SidecarTest, TermObeyedEndsTheChildWithoutKill) {
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "run");
  auto child = ChildProcess::spawn(FAKE_WRENBOXD_BIN, {}, -1, -1);
  ASSERT_TRUE(child);
  terminate_child(*child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(process_gone(child->pid()));
}

TEST_F(SidecarTest, TermIgnoredIsFollowedByKillAfterThreeSeconds) {
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "ignore-term");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto child = ChildProcess::spawn(FAKE_WRENBOXD_BIN, {}, ready[1], -1);
  ::close(ready[1]);
  ASSERT_TRUE(child);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the fake ignores TERM from here on
  const auto start = Clock::now();
  terminate_child(*child);
  const auto waited = Clock::now() - start;
  ::close(ready[0]);
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  EXPECT_GE(waited, std::chrono::milliseconds(2950));
  // A reaped child is never signalled again: its id may belong to someone else by now.
  terminate_child(*child);
  child->kill();
}

TEST_F(SidecarTest, DaemonThatNeverAnswersTimesOutOnceAndIsStopped) {
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "run");
  const std::string endpoint = endpoint_on(free_port());
  const auto start = Clock::now();
  auto started = spawn_daemon_sidecar(endpoint, probe);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            std::string("Started ") + FAKE_WRENBOXD_BIN + ", but timed out waiting for wrenboxd at " + endpoint);
  EXPECT_EQ(started.error().sentence, "The WrenBox daemon did not answer in the 8 seconds after its start.");
  EXPECT_GE(waited, std::chrono::seconds(8));
  const std::string log = wrenbox_core::testing::read_file(dirs_.data_dir() / "wrenboxd.log");
  const pid_t pid = std::stoi(log.substr(log.rfind("pid ") + 4));
  EXPECT_TRUE(process_gone(pid));
}

#ifndef WRENBOXD_REAL_BIN
#define WRENBOXD_REAL_BIN ""
#endif

// Whether the daemon answers Health within `patience`, asking again until it does.
bool answers_within(const std::string& endpoint, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!daemon_healthy(endpoint, kProbeLimit)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSidecarWaitPause);
  }
  return true;
}

class RealDaemonSidecarTest : public SidecarTest {
 protected:
  void SetUp() override {
    if (std::string(WRENBOXD_REAL_BIN).empty()) GTEST_SKIP() << "wrenboxd is not part of this build";
  }
};

TEST_F(RealDaemonSidecarTest, StartsTheRealDaemonAndStopsItOnRelease) {
  ScopedEnv bin("WRENBOXD_BIN", WRENBOXD_REAL_BIN);
  const std::string endpoint = endpoint_on(free_port());
  std::ostringstream errors;
  pid_t pid = 0;
  {
    DaemonSidecar sidecar = start_daemon_sidecar_if_needed([&] { return endpoint; }, probe, errors, kChildPatience);
    ASSERT_TRUE(sidecar.has_child()) << errors.str();
    pid = *sidecar.child_pid();
    EXPECT_TRUE(answers_within(endpoint, kChildPatience));
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(daemon_healthy(endpoint, kProbeLimit));
  EXPECT_EQ(errors.str(), "");
}

// The real daemon refuses an accounts file with an unclosed quote on line 7 and ends. The
// windows get its own reason, with the file, line and column, in a sentence that never
// names the program's path; the error stream keeps its line as before.
TEST_F(RealDaemonSidecarTest, ADaemonThatCannotStartGivesItsOwnReason) {
  ScopedEnv bin("WRENBOXD_BIN", WRENBOXD_REAL_BIN);
  const auto accounts = dirs_.root() / "config" / "wrenbox" / "accounts.toml";
  std::filesystem::create_directories(accounts.parent_path());
  wrenbox_core::testing::write_file(accounts, "[daemon]\nsync_interval = \"300s\"\n\n[[accounts]]\nid = \"alice\"\n"
                                              "display_name = \"Alice\"\nidentity = \"alice@example.org\n");
  // An earlier start's words in the log are not this start's reason.
  std::filesystem::create_directories(dirs_.data_dir());
  wrenbox_core::testing::write_file(dirs_.data_dir() / "wrenboxd.err.log", "Error: an older start's reason\n");
  auto started = spawn_daemon_sidecar(endpoint_on(free_port()), probe, kChildPatience);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with(std::string("Started ") + WRENBOXD_REAL_BIN +
                                               ", but wrenboxd exited before becoming healthy: exit status: 1"))
      << started.error().text;
  const std::string& sentence = started.error().sentence;
  EXPECT_TRUE(sentence.starts_with("The WrenBox daemon could not start: ")) << sentence;
  EXPECT_NE(sentence.find(accounts.string()), std::string::npos) << sentence;
  EXPECT_NE(sentence.find("line 7, column"), std::string::npos) << sentence;
  EXPECT_EQ(sentence.find(WRENBOXD_REAL_BIN), std::string::npos) << sentence;
  EXPECT_EQ(sentence.find("older start"), std::string::npos) << sentence;
  EXPECT_TRUE(sentence.ends_with(".")) << sentence;
}

TEST(DaemonErrorReason, TheLastErrorLineOfWhatTheDaemonWrote) {
  struct Case {
    std::string written;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"2026-12-17 INFO daemon: starting\n", std::nullopt},
      {"INFO starting\nError: Parsing /c/accounts.toml: bad at line 7, column 29\n",
       "Parsing /c/accounts.toml: bad at line 7, column 29"},
      {"Error: first\nError: second", "second"},
      {"Error: Parsing /c/accounts.toml\n\nCaused by:\n    bad string at line 7, column 30\n",
       "Parsing /c/accounts.toml: bad string at line 7, column 30"},
      {"Error: Opening the store\n\nCaused by:\n    one\n    two\nINFO later line\n", "Opening the store: one: two"},
      {"Error: \n", std::nullopt},
      {"  Error: indented is a log line's text\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_error_reason(c.written), c.reason) << c.written;
}

TEST_F(RealDaemonSidecarTest, HealthyDaemonIsNeitherStartedNorStopped) {
  const std::string endpoint = endpoint_on(free_port());
  // A daemon of someone else's: started here, but the sidecar must not touch it.
  auto other = ChildProcess::spawn(WRENBOXD_REAL_BIN, {"--listen", endpoint.substr(7)}, -1, -1);
  ASSERT_TRUE(other);
  ASSERT_TRUE(answers_within(endpoint, kChildPatience));
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  {
    std::ostringstream errors;
    DaemonSidecar sidecar = start_daemon_sidecar_if_needed([&] { return endpoint; }, probe, errors);
    EXPECT_FALSE(sidecar.has_child());
    EXPECT_EQ(errors.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "argv"));  // the fake never ran
  EXPECT_TRUE(answers_within(endpoint, kChildPatience));
  terminate_child(*other);
}

// Runs the main loop of this thread (GLib's default context, where the keeper watches) until
// the condition holds or the patience runs out; whether it held.
template <typename Condition>
bool loop_until(Condition condition, std::chrono::seconds patience = kChildPatience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback port that takes connections as a daemon's does; nothing answers on it.
wrenbox_core::UniqueFd port_taking_connections(int port) {
  wrenbox_core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(socket.get(), 8), 0);
  return socket;
}

// What the windows would hear from a keeper, and when.
struct HeardRestarts {
  std::vector<std::string> states;
  std::vector<Clock::time_point> when;

  DaemonKeeper::Notify notify() {
    return [this](DaemonRestart state, const std::string&) {
      states.push_back(state == DaemonRestart::starting ? "starting"
                       : state == DaemonRestart::started ? "started"
                                                         : "failed");
      when.push_back(Clock::now());
    };
  }
};

// A daemon someone else started is only looked for: once nothing has taken connections at
// its address for the grace a service manager gets, one is started in its place; a start
// that fails is written out as a failed launch is, and the next waits twice as long. Someone
// else's daemon is a FAKE (a port that takes connections, there and gone on demand), and so
// is the daemon started, which exits at once.
TEST_F(SidecarTest, TheKeeperReplacesASilentDaemonOfSomeoneElsesOnlyAfterItsGrace) {
  ScopedEnv bin("WRENBOXD_BIN", FAKE_WRENBOXD_BIN);
  ScopedEnv mode("FAKE_WRENBOXD_MODE", "exit:3");
  const int port = free_port();
  const std::string endpoint = endpoint_on(port);
  auto someone_elses = port_taking_connections(port);
  const KeeperTiming timing{.probe_interval = std::chrono::milliseconds(20),
                            .foreign_grace = std::chrono::milliseconds(300),
                            .longest_wait = std::chrono::seconds(5)};
  std::ostringstream errors;
  HeardRestarts heard;
  const auto starts = [&] {
    const auto argv = scratch_.path() / "argv";
    return std::filesystem::exists(argv) ? count_lines_with(wrenbox_core::testing::read_file(argv), "--listen") : 0;
  };
  DaemonKeeper keeper(DaemonSidecar(), endpoint, probe, kChildPatience, errors, heard.notify(), timing);
  const auto gone = Clock::now();
  someone_elses = wrenbox_core::UniqueFd();
  ASSERT_TRUE(loop_until([&] { return heard.states.size() == 4; }));
  someone_elses = port_taking_connections(port);
  ASSERT_TRUE(loop_until([&] { return heard.states.size() == 5; }));
  EXPECT_EQ(heard.states, (std::vector<std::string>{"starting", "failed", "starting", "failed", "started"}));
  // Silent for the grace before the first start; after a failed one, for twice as long.
  EXPECT_GE(heard.when[0] - gone, timing.foreign_grace);
  EXPECT_GE(heard.when[2] - heard.when[1], timing.foreign_grace * 3 / 2);
  EXPECT_EQ(starts(), 2);
  const std::string failure = std::string("wrenboxd sidecar auto-start failed: Started ") + FAKE_WRENBOXD_BIN +
                              ", but wrenboxd exited before becoming healthy: exit status: 3\n";
  EXPECT_EQ(errors.str(), failure + failure);
}

// A daemon child that is ended by its pid is reaped at once (no zombie) and another is
// started in its place; releasing the keeper stops that one.
TEST_F(RealDaemonSidecarTest, TheKeeperReapsAnEndedChildAndStartsAnother) {
  ScopedEnv bin("WRENBOXD_BIN", WRENBOXD_REAL_BIN);
  const std::string endpoint = endpoint_on(free_port());
  std::ostringstream errors;
  HeardRestarts heard;
  pid_t first = 0, second = 0;
  {
    DaemonKeeper keeper(start_daemon_sidecar_if_needed([&] { return endpoint; }, probe, errors, kChildPatience),
                        endpoint, probe, kChildPatience, errors,
                        heard.notify());
    ASSERT_TRUE(keeper.child_pid()) << errors.str();
    first = *keeper.child_pid();
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    ASSERT_TRUE(loop_until([&] { return heard.states.size() == 2; })) << errors.str();
    EXPECT_TRUE(process_gone(first));  // a zombie would still take the signal test
    ASSERT_TRUE(keeper.child_pid());
    second = *keeper.child_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(daemon_healthy(endpoint, kProbeLimit));
  }
  EXPECT_EQ(heard.states, (std::vector<std::string>{"starting", "started"}));
  EXPECT_TRUE(process_gone(second));
  EXPECT_EQ(errors.str(), "");
}

// A daemon that ends soon after it was started again is not started once more at once: that
// counts as a failed start, written out as one, and the next start waits as after a failure.
TEST_F(RealDaemonSidecarTest, TheKeeperDoesNotRestartAtOnceADaemonThatKeepsEnding) {
  ScopedEnv bin("WRENBOXD_BIN", WRENBOXD_REAL_BIN);
  const std::string endpoint = endpoint_on(free_port());
  const KeeperTiming timing{.probe_interval = std::chrono::milliseconds(20),
                            .foreign_grace = std::chrono::seconds(10),
                            .longest_wait = std::chrono::seconds(20)};
  std::ostringstream errors;
  HeardRestarts heard;
  DaemonKeeper keeper(start_daemon_sidecar_if_needed([&] { return endpoint; }, probe, errors, kChildPatience),
                      endpoint, probe, kChildPatience, errors,
                      heard.notify(),
                      timing);
  ASSERT_TRUE(keeper.child_pid()) << errors.str();
  ASSERT_EQ(::kill(*keeper.child_pid(), SIGTERM), 0);
  ASSERT_TRUE(loop_until([&] { return heard.states.size() == 2; })) << errors.str();
  ASSERT_EQ(::kill(*keeper.child_pid(), SIGTERM), 0);
  ASSERT_TRUE(loop_until([&] { return heard.states.size() == 5; })) << errors.str();
  EXPECT_EQ(heard.states, (std::vector<std::string>{"starting", "started", "failed", "starting", "started"}));
  EXPECT_GE(heard.when[3] - heard.when[2], timing.foreign_grace * 3 / 2);
  EXPECT_EQ(errors.str(),
            "wrenboxd sidecar auto-start failed: wrenboxd ended soon after it started: exit status: 0\n");
  EXPECT_TRUE(daemon_healthy(endpoint, kProbeLimit));
}

}  // namespace
}  // namespace wrenbox_desktop_lib
