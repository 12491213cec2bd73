#include "client_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wrenboxd {
namespace {

using std::chrono::seconds;

// Held in a call's captures: fulfils the promise when the call is destroyed, run or not.
struct Signal {
  std::promise<void>* promise;
  explicit Signal(std::promise<void>* p) : promise(p) {}
  Signal(Signal&& other) noexcept : promise(std::exchange(other.promise, nullptr)) {}
  ~Signal() {
    if (promise != nullptr) promise->set_value();
  }
};

// What ran, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    added_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The entries once there are `count` of them, or after a minute.
  std::vector<std::string> entries(std::size_t count) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, std::chrono::seconds(60), [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> entries_;
};

// One thread, one call per client: client 1's backlog is queued first, yet client 2's
// call runs as soon as the thread is free, before the rest of that backlog.
TEST(ClientPoolTest, ClientsTakeTurns) {
  wrenbox_server::ReplyBudget budget;
  Journal journal;
  std::promise<void> release;
  std::promise<void> started;
  ClientPool pool("test", 1, 1, budget);
  pool.submit(1, [&, held = release.get_future()] {
    started.set_value();
    held.wait();
    journal.add("1a");
  }, {});
  ASSERT_EQ(started.get_future().wait_for(seconds(60)), std::future_status::ready);
  for (const char* name : {"1b", "1c", "1d"}) pool.submit(1, [&journal, name] { journal.add(name); }, {});
  pool.submit(2, [&journal] { journal.add("2a"); }, {});
  release.set_value();
  EXPECT_EQ(journal.entries(5), (std::vector<std::string>{"1a", "2a", "1b", "1c", "1d"}));
}

// A client that holds its share of unsent replies starts nothing, on no thread, while the
// other clients' calls run; once its replies are given back its call runs.
TEST(ClientPoolTest, AClientHoldingItsShareOfRepliesWaitsWithoutAThread) {
  wrenbox_server::ReplyBudget budget;
  budget.take(1, wrenbox_server::ReplyBudget::kClientShare);
  Journal journal;
  std::promise<void> second_ran;
  std::promise<void> first_ran;
  ClientPool pool("test", 1, 1, budget);
  pool.submit(1, [&] {
    journal.add("held back");
    first_ran.set_value();
  }, {});
  pool.submit(2, [&] {
    journal.add("other client");
    second_ran.set_value();
  }, {});
  // The one thread went past client 1, whose turn came first, to run client 2's call.
  ASSERT_EQ(second_ran.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"other client"});

  budget.give_back(1, wrenbox_server::ReplyBudget::kClientShare);
  ASSERT_EQ(first_ran.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"other client", "held back"}));
}

// A waiting call whose client has gone is destroyed unrun once the pool is told a client
// left, even while its client may start nothing, so that its captures (the call's reply
// handle) are let go.
TEST(ClientPoolTest, ACallWhoseClientHasGoneIsDroppedUnrun) {
  wrenbox_server::ReplyBudget budget;
  budget.take(1, wrenbox_server::ReplyBudget::kClientShare);
  std::atomic<bool> gone = false;
  std::atomic<bool> ran = false;
  std::promise<void> destroyed;
  ClientPool pool("test", 2, 1, budget);
  pool.submit(1, [&ran, signal = Signal(&destroyed)] { ran = true; }, [&gone] { return gone.load(); });
  gone = true;
  pool.wake();
  ASSERT_EQ(destroyed.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_FALSE(ran.load());
}

// Told that clients left, the pool wakes a thread only when it holds a waiting call whose
// caller has gone, one thread however many clients are named; that thread drops the call.
TEST(ClientPoolTest, ALeavingClientWakesOneThreadOnlyWhenThePoolHoldsItsCall) {
  wrenbox_server::ReplyBudget budget;
  budget.take(1, wrenbox_server::ReplyBudget::kClientShare);
  std::atomic<bool> gone = false;
  std::atomic<bool> ran = false;
  std::promise<void> destroyed;
  ClientPool pool("test", 4, 1, budget);
  pool.submit(1, [&ran, signal = Signal(&destroyed)] { ran = true; }, [&gone] { return gone.load(); });

  const uint64_t others[] = {2, 3};
  pool.clients_left(others);
  const uint64_t first[] = {1};
  pool.clients_left(first);  // its caller is still there
  EXPECT_EQ(pool.counts().wakeups, 0u);

  gone = true;
  const uint64_t all[] = {1, 2, 3};
  pool.clients_left(all);
  EXPECT_EQ(pool.counts().wakeups, 1u);
  ASSERT_EQ(destroyed.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_FALSE(ran.load());
}

// A thread woken for a call reads as busy until it has looked through the waiting calls:
// the pool is settled only then, so that whoever counts the wakes of a later event (a
// client leaving) counts none that this look would have made unneeded. The call here may
// not start (its client holds its share of replies), so the look is all the thread does.
TEST(ClientPoolTest, APoolIsSettledOnlyOnceItsWokenThreadHasLooked) {
  wrenbox_server::ReplyBudget budget;
  budget.take(1, wrenbox_server::ReplyBudget::kClientShare);
  std::atomic<int> looks = 0;
  ClientPool pool("test", 1, 1, budget);
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (!pool.settled() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(pool.settled());

  pool.submit(1, [] {}, [&looks] {
    ++looks;
    return false;
  });
  while (!pool.settled() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(pool.settled());
  EXPECT_GE(looks.load(), 1) << "the pool read as settled while its woken thread had not looked";
  EXPECT_EQ(pool.counts().started, 0u);
}

// Calls handed over while wakes are held wake one thread, once, at the release; that thread
// wakes the next, so the calls still run side by side: each call here waits until all of
// them run at once, which one thread alone could never see.
TEST(ClientPoolTest, CallsHandedOverWhileWakesAreHeldWakeOneThreadAndRunSideBySide) {
  wrenbox_server::ReplyBudget budget;
  constexpr int kCalls = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int together = 0;  // calls that saw all of them running
  ClientPool pool("test", kCalls, kCalls, budget);
  // Every thread waits: none can come across the calls by itself.
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (pool.counts().idle_threads < kCalls && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(pool.counts().idle_threads, static_cast<std::size_t>(kCalls));
  pool.hold_wakes();
  for (int i = 0; i < kCalls; ++i) {
    pool.submit(1, [&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, seconds(60), [&] { return running == kCalls; })) ++together;
      changed.notify_all();
    }, {});
  }
  EXPECT_EQ(pool.counts().hand_off_wakes, 0u);
  pool.release_wakes();
  EXPECT_EQ(pool.counts().hand_off_wakes, 1u);
  std::unique_lock lock(mutex);
  changed.wait_for(lock, seconds(60), [&] { return together == kCalls; });
  EXPECT_EQ(together, kCalls);
}

}  // namespace
}  // namespace wrenboxd
