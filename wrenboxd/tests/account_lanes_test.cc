// The per-account lanes of the daemon's network calls, driven directly: work of one lane
// runs in order, lanes never wait for each other, waiting work is bounded, and work whose
// caller has gone is dropped unrun.
#include "account_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>

namespace wrenboxd {
namespace {

// Work that blocks its lane until the test opens the gate, and says when it started.
struct Gate {
  std::promise<void> started;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

bool submit(AccountLanes& lanes, const std::string& key, std::function<void()> body,
            std::function<bool()> abandoned = [] { return false; }) {
  AccountLanes::Work work = std::move(body);
  return lanes.submit(key, work, std::move(abandoned));
}

constexpr auto kPatience = std::chrono::seconds(30);

// Puts work on the lane that holds it until the gate opens; true once it runs.
bool block_lane(AccountLanes& lanes, const std::string& key, Gate& gate) {
  auto started = gate.started.get_future();
  return submit(lanes, key,
                [&gate] {
                  gate.started.set_value();
                  gate.opened.wait();
                }) &&
         started.wait_for(kPatience) == std::future_status::ready;
}

TEST(AccountLanesTest, StalledLaneHoldsUpOnlyItself) {
  AccountLanes lanes(4);
  Gate gate;
  ASSERT_TRUE(block_lane(lanes, "sync/stalled", gate));

  // Behind the stalled work, its own lane waits; another lane runs at once.
  std::promise<void> behind;
  auto behind_done = behind.get_future();
  ASSERT_TRUE(submit(lanes, "sync/stalled", [&behind] { behind.set_value(); }));
  std::promise<void> other;
  auto other_done = other.get_future();
  ASSERT_TRUE(submit(lanes, "sync/other", [&other] { other.set_value(); }));
  ASSERT_EQ(other_done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(behind_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate.open.set_value();
  EXPECT_EQ(behind_done.wait_for(kPatience), std::future_status::ready);
}

TEST(AccountLanesTest, WaitingWorkIsBoundedAndAbandonedWorkGivesUpItsPlace) {
  constexpr std::size_t kMaxWaiting = 3;
  AccountLanes lanes(kMaxWaiting);
  Gate gate;
  ASSERT_TRUE(block_lane(lanes, "a", gate));

  std::atomic<bool> gone = false;
  std::atomic<int> ran_abandoned = 0;
  std::atomic<int> ran = 0;
  for (std::size_t i = 0; i < kMaxWaiting; ++i) {
    ASSERT_TRUE(submit(lanes, "a", [&ran_abandoned] { ++ran_abandoned; }, [&gone] { return gone.load(); }));
  }
  // Full: refused, and the refused work stays with its owner.
  AccountLanes::Work refused = [&ran] { ++ran; };
  EXPECT_FALSE(lanes.submit("a", refused, [] { return false; }));
  EXPECT_TRUE(static_cast<bool>(refused));
  // Another lane is not full.
  std::promise<void> other;
  auto other_done = other.get_future();
  ASSERT_TRUE(submit(lanes, "b", [&other] { other.set_value(); }));
  ASSERT_EQ(other_done.wait_for(kPatience), std::future_status::ready);

  // The waiting callers give up: their places are free again, and they never run.
  gone = true;
  std::latch finished(static_cast<std::ptrdiff_t>(kMaxWaiting));
  for (std::size_t i = 0; i < kMaxWaiting; ++i) {
    ASSERT_TRUE(submit(lanes, "a", [&ran, &finished] {
      ++ran;
      finished.count_down();
    }));
  }
  gate.open.set_value();
  finished.wait();
  EXPECT_EQ(ran.load(), static_cast<int>(kMaxWaiting));
  EXPECT_EQ(ran_abandoned.load(), 0);
}

TEST(AccountLanesTest, StopFinishesRunningWorkAndDropsWaitingWork) {
  Gate gate;
  auto started = gate.started.get_future();
  std::atomic<bool> running_finished = false;
  auto waiting_destroyed = std::make_shared<std::promise<void>>();
  auto destroyed = waiting_destroyed->get_future();
  std::atomic<bool> waiting_ran = false;
  {
    // Opens the gate once the waiting work is gone (or the patience ran out), so that the
    // destructor must drop waiting work before it waits for running work.
    std::jthread opener([&] {
      destroyed.wait_for(kPatience);
      gate.open.set_value();
    });
    AccountLanes lanes(4);
    ASSERT_TRUE(submit(lanes, "a", [&] {
      gate.started.set_value();
      gate.opened.wait();
      running_finished = true;
    }));
    ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready);
    // The waiting work's captured state tells when it is destroyed.
    struct Notifier {
      std::shared_ptr<std::promise<void>> promise;
      ~Notifier() {
        if (promise) promise->set_value();
      }
    };
    auto notifier = std::make_shared<Notifier>();
    notifier->promise = std::move(waiting_destroyed);
    ASSERT_TRUE(submit(lanes, "a", [notifier, &waiting_ran] { waiting_ran = true; }));
    notifier.reset();
  }
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(waiting_ran);
}

}  // namespace
}  // namespace wrenboxd
