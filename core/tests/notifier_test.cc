#include "wrenbox_core/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace wrenbox_core {
namespace {

using namespace std::chrono_literals;
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

// Notifies until the waiter has returned: a notification sent before the waiter is
// inside wait_for() is not kept, so one call alone could be lost.
Notifier::Wake notify_until_woken(Notifier& notifier, std::future<Notifier::Wake>& waiter) {
  while (waiter.wait_for(1ms) != std::future_status::ready) notifier.notify_waiters();
  return waiter.get();
}

TEST(NotifierTest, WakesEveryWaitingThread) {
  Notifier notifier;
  std::vector<std::future<Notifier::Wake>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return notifier.wait_for(kForever); }));
  }
  for (auto& waiter : waiters) EXPECT_EQ(notify_until_woken(notifier, waiter), Notifier::Wake::notified);
}

TEST(NotifierTest, KeepsNoWakeUpForALaterWaiter) {
  Notifier notifier;
  notifier.notify_waiters();
  EXPECT_EQ(notifier.wait_for(5ms), Notifier::Wake::timed_out);
}

// A worker marks, looks for work, finds none and waits: a change queued (and notified)
// while it looked must end the wait at once, not after the time-out.
TEST(NotifierTest, ANotificationAfterTheMarkIsNotMissed) {
  Notifier notifier;
  const uint64_t mark = notifier.mark();
  notifier.notify_waiters();
  EXPECT_EQ(notifier.wait_since(mark, kForever), Notifier::Wake::notified);
  EXPECT_EQ(notifier.wait_since(notifier.mark(), 5ms), Notifier::Wake::timed_out);
}

TEST(NotifierTest, AStopRequestEndsTheWait) {
  Notifier notifier;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return notifier.wait_for(kForever, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(waiter.get(), Notifier::Wake::stopped);
}

}  // namespace
}  // namespace wrenbox_core
