/*
 * Exercises the interval channel, the wait built on it and the periodic sync and outbox tasks,
 * with lambdas in place of real accounts and mail servers. The channel and wait tests call the
 * receiver directly on the test's own thread. The task tests tick every millisecond, and their
 * callbacks share counters and flags with the test under a mutex and signal progress through a
 * condition variable. Each of them keeps the task in an inner block, so the final log and counter
 * checks run after the task's destructor.
 */
#include "periodic.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "interval_channel.h"
#include "support/loopback_listener.h"
#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

using namespace std::chrono_literals;
using Wake = IntervalReceiver::Wake;

// A deadline that has already passed turns wait_changed_until into a poll: it reports the state at
// once instead of blocking.
const auto kPast = std::chrono::steady_clock::time_point{};

TEST(IntervalChannelTest, ReceiversSeeTheLatestValueOnce) {
  auto [sender, receiver] = interval_channel(300s);
  IntervalReceiver copy = receiver;
  // The value the channel was created with counts as seen, so 300s is no change.
  EXPECT_EQ(receiver.wait_changed_until(kPast, {}), Wake::timed_out);
  sender.send_replace(60s);
  sender.send_replace(30s);
  EXPECT_EQ(receiver.wait_changed_until(kPast, {}), Wake::changed);
  // Two sends before a look make one change: 60s is overwritten, and only 30s is read.
  EXPECT_EQ(receiver.borrow_and_update(), 30s);
  EXPECT_EQ(receiver.wait_changed_until(kPast, {}), Wake::timed_out);
  // A copy keeps its own memory of what it has seen.
  EXPECT_EQ(copy.wait_changed_until(kPast, {}), Wake::changed);
  // An equal value is a change too.
  sender.send_replace(30s);
  EXPECT_EQ(receiver.wait_changed_until(kPast, {}), Wake::changed);
}

TEST(IntervalChannelTest, ClosedAndStopped) {
  std::optional<IntervalReceiver> receiver;
  {
    auto [sender, first] = interval_channel(1h);
    receiver.emplace(first);
    std::stop_source stop;
    stop.request_stop();
    // The sender is alive and the deadline an hour off, so only the stop request can end this
    // wait.
    EXPECT_EQ(receiver->wait_changed_until(std::chrono::steady_clock::now() + 1h, stop.get_token()), Wake::stopped);
  }
  // The sender went with the block above, and an empty stop token can never fire, so a prompt
  // return means closed.
  EXPECT_EQ(receiver->wait_changed_until(std::chrono::steady_clock::now() + 1h, {}), Wake::closed);
}

TEST(PeriodicWaitTest, TicksStopsAndOutlivesTheSender) {
  auto [sender, receiver] = interval_channel(1h);
  sender.send_replace(1ms);  // read by the wait's first look, so no restart
  EXPECT_TRUE(wait_for_periodic_tick(receiver, {}));

  std::stop_source stop;
  stop.request_stop();
  // With an hour to wait, a quick false can only come from the stop request.
  sender.send_replace(1h);
  EXPECT_FALSE(wait_for_periodic_tick(receiver, stop.get_token()));

  auto [short_sender, short_receiver] = interval_channel(1ms);
  { IntervalSender gone = std::move(short_sender); }
  // Ticks must go on at the last interval, 1ms, once the sender is gone; the second call shows
  // that the first was no one-off.
  EXPECT_TRUE(wait_for_periodic_tick(short_receiver, {}));
  EXPECT_TRUE(wait_for_periodic_tick(short_receiver, {}));
}

TEST(PeriodicTaskTest, LogsTicksAndOutermostFailureTextsAndGoesOn) {
  wrenbox_core::logging::LogCapture capture;
  std::mutex mutex;
  std::condition_variable ran;
  int passes = 0;
  {
    auto [sender, receiver] = interval_channel(1ms);
    PeriodicTask task = spawn_periodic_sync(
        [] { return wrenbox_core::Result<std::vector<std::string>>(std::vector<std::string>{"work"}); },
        [&](const std::string&) -> wrenbox_core::Status {
          std::lock_guard lock(mutex);
          ++passes;
          ran.notify_all();
          // The context becomes the outermost text and is all the log line carries; the inner
          // "login refused" must not appear in it.
          return wrenbox_core::fail(wrenbox_core::Error("login refused").context("IMAP sync failed"));
        },
        std::move(receiver));
    std::unique_lock lock(mutex);
    // A second pass proves that the first one's failure did not end the task.
    ran.wait(lock, [&] { return passes >= 2; });
  }
  EXPECT_TRUE(capture.contains("Periodic sync tick", "sync"));
  EXPECT_TRUE(capture.contains("Periodic sync failed: IMAP sync failed", "sync"));
  EXPECT_FALSE(capture.contains("login refused"));
}

TEST(PeriodicTaskTest, OutboxTaskLines) {
  wrenbox_core::logging::LogCapture capture;
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  {
    auto [sender, receiver] = interval_channel(1ms);
    PeriodicTask task = spawn_periodic_outbox_flush(
        [] { return wrenbox_core::Result<std::vector<std::string>>(std::vector<std::string>{"work"}); },
        [&](const std::string&) -> wrenbox_core::Status {
          std::lock_guard lock(mutex);
          // Set before the throw, since nothing after it would run; the exception must end up as a
          // logged failure.
          done = true;
          ran.notify_all();
          throw std::runtime_error("worker died");
        },
        std::move(receiver));
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
  }
  EXPECT_TRUE(capture.contains("Periodic outbox flush tick", "outbox"));
  EXPECT_TRUE(capture.contains("Periodic outbox flush failed: task panicked: worker died", "outbox"));
}

// An account whose part of a pass does not end holds back no other account: the quick
// account's part runs at tick after tick, and the stuck account's is neither run again
// nor queued while it is under way. A failure to list the accounts is the pass's failure.
TEST(PeriodicTaskTest, AccountsProceedIndependentlyAndABusyAccountIsNotStartedAgain) {
  wrenbox_core::logging::LogCapture capture;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> started;
  bool released = false;
  bool list_fails = false;
  {
    auto [sender, receiver] = interval_channel(1ms);
    PeriodicTask task = spawn_periodic_sync(
        [&]() -> wrenbox_core::Result<std::vector<std::string>> {
          std::lock_guard lock(mutex);
          if (list_fails) return wrenbox_core::fail("Parsing accounts.toml");
          return std::vector<std::string>{"stuck", "quick"};
        },
        [&](const std::string& account_id) -> wrenbox_core::Status {
          std::unique_lock lock(mutex);
          ++started[account_id];
          changed.notify_all();
          // Waiting gives up the mutex, so the quick account's passes can still take it.
          if (account_id == "stuck") changed.wait(lock, [&] { return released; });
          return {};
        },
        std::move(receiver));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started["stuck"] >= 1 && started["quick"] >= 3; });
      EXPECT_EQ(started["stuck"], 1);
      list_fails = true;
    }
    // Polled without the mutex, which the listing callback needs in order to fail.
    EXPECT_TRUE(wrenbox_core::testing::eventually(
        [&] { return capture.contains("Periodic sync failed: Parsing accounts.toml", "sync"); }));
    // Declared after the task and so destroyed first: the stuck pass can retake the mutex and
    // return while the task is torn down.
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Still 1 after the release: a run queued behind the stuck one would have made it 2.
  EXPECT_EQ(started["stuck"], 1);
}

}  // namespace
}  // namespace wrenboxd
