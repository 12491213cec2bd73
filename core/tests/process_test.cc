#include "wrenbox_core/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <csignal>
#include <thread>

#include "support/loopback_listener.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "wrenbox_core/files.h"

namespace wrenbox_core {
namespace {

TEST(ProcessTest, CapturesBothStreamsAndStatus) {
  auto output = run_shell_command("printf 'secret\\n'; echo oops >&2; exit 3");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output, "secret\n");
  EXPECT_EQ(output->standard_error, "oops\n");
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_FALSE(output->succeeded());
  EXPECT_EQ(output->status_text(), "exit status 3");
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto output = run_shell_command("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output.size(), 300000u);
  EXPECT_EQ(output->standard_error.size(), 300000u);
}

TEST(ProcessTest, ReportsSignalAndMissingProgram) {
  auto killed = run_shell_command("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal_number, 9);
  EXPECT_FALSE(killed->succeeded());

  auto missing = run_process({"wrenbox-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("wrenbox-no-such-program"), std::string::npos);
}

TEST(ProcessTest, StandardInputIsEmpty) {
  auto output = run_shell_command("cat");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output, "");
}

TEST(ProcessTest, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto terminated = run_shell_command("kill -TERM $$; echo survived");
  auto pipe_default = run_shell_command("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  std::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->signal_number, SIGTERM);
  ASSERT_TRUE(pipe_default);
  // grep itself: nothing blocked, SIGPIPE (bit 13) not ignored.
  EXPECT_NE(pipe_default->standard_output.find("SigBlk:\t0000000000000000"), std::string::npos)
      << pipe_default->standard_output;
  const auto ignored_at = pipe_default->standard_output.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos);
  const unsigned long long ignored = std::stoull(pipe_default->standard_output.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << pipe_default->standard_output;
}

// The child, its own children and output it wrote: the whole process group dies. The
// limit leaves a busy machine time to start the shell and its sleeper, which the test
// must see before the kill.
TEST(ProcessTest, TimeLimitKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  const auto pid_file = dir / "sleep.pid";
  auto output = run_shell_command("printf partial; sleep 1000 & echo $! > '" + pid_file.string() + "'; wait",
                                  std::chrono::seconds(3));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(output->timed_out);
  EXPECT_FALSE(output->succeeded());
  EXPECT_EQ(output->signal_number, SIGKILL);
  EXPECT_EQ(output->standard_output, "partial");
  const pid_t sleeper = testing::pid_written_to(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(sleeper); }));

  // One that closes its output streams and runs on is stopped all the same.
  auto silent = run_shell_command("exec >&- 2>&-; sleep 1000", std::chrono::milliseconds(300));
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_TRUE(silent->timed_out);
  EXPECT_EQ(silent->signal_number, SIGKILL);

  auto quick = run_shell_command("echo done", std::chrono::seconds(30));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_TRUE(quick->succeeded());
  EXPECT_EQ(quick->standard_output, "done\n");
}

// The caller's stop descriptor ends the whole group as the time limit does, whether the
// command still writes or has closed its streams, and long before the limit.
TEST(ProcessTest, StopDescriptorKillsTheWholeProcessGroup) {
  for (const char* streams : {"", "exec >&- 2>&-; "}) {
    SCOPED_TRACE(streams);
    testing::TempDir dir;
    const auto pid_file = dir / "sleep.pid";
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop.valid());
    std::thread stopper([&] {
      // Once the sleeper runs, the stop comes.
      if (testing::pid_written_to(pid_file) > 0) (void)!::eventfd_write(stop.get(), 1);
    });
    auto output = run_shell_command(std::string(streams) + "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait",
                                    std::chrono::hours(1), stop.get());
    stopper.join();
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_TRUE(output->stopped);
    EXPECT_FALSE(output->timed_out);
    EXPECT_FALSE(output->succeeded());
    EXPECT_EQ(output->signal_number, SIGKILL);
    const pid_t sleeper = testing::pid_written_to(pid_file);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(sleeper); }));
  }
}

// Commands that end by themselves get a limit a busy machine never reaches, so only the
// one that never ends meets its limit.
TEST(ProcessTest, PasswordCommandResults) {
  const struct {
    std::string command;
    std::chrono::seconds limit;
    std::string text;
  } failures[] = {
      {"exit 4", std::chrono::seconds(30), "The SMTP password command failed with exit status 4"},
      {"kill -9 $$", std::chrono::seconds(30), "The SMTP password command failed with signal 9"},
      {"echo secret; sleep 1000", std::chrono::seconds(1), "The SMTP password command timed out after 1 s"},
  };
  for (const auto& [command, limit, text] : failures) {
    auto password = run_password_command("SMTP", command, limit);
    ASSERT_FALSE(password) << command;
    EXPECT_EQ(password.error().chain_text(), text);  // never the command's output
  }
  auto password = run_password_command("IMAP", "printf 'sec ret \\n\\n'", std::chrono::seconds(30));
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(*password, "sec ret");
}

}  // namespace
}  // namespace wrenbox_core
