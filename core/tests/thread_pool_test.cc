/*
 * Checks that the pool runs tasks in parallel on its own threads, survives a task that throws, and
 * destroys queued tasks unrun when it stops. Latches, promises and futures order the steps instead
 * of sleeps, so a pool that breaks its promise tends to hang a test.
 */
#include "wrenbox_core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

#include "wrenbox_core/log.h"

namespace wrenbox_core {
namespace {

// Runs a callback when destroyed, to observe work that the pool dropped unrun.
struct OnDestroy {
  std::function<void()> callback;
  ~OnDestroy() {
    if (callback) callback();
  }
};

TEST(ThreadPoolTest, RunsWorkOnOtherThreadsConcurrently) {
  ThreadPool pool("test", 4);
  std::latch all_running(4);
  std::vector<std::future<std::thread::id>> ids;
  for (int i = 0; i < 4; ++i) {
    std::promise<std::thread::id> promise;
    ids.push_back(promise.get_future());
    pool.submit([&all_running, promise = std::move(promise)]() mutable {
      all_running.arrive_and_wait();  // only returns when four tasks run at once
      promise.set_value(std::this_thread::get_id());
    });
  }
  for (auto& id : ids) EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(ThreadPoolTest, ThrowingWorkIsLoggedAndThePoolGoesOn) {
  logging::LogCapture capture;
  ThreadPool pool("test", 1);
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<void> done;
  // With a single worker this task can run only if the thread outlived the exception.
  pool.submit([&done] { done.set_value(); });
  done.get_future().get();
  EXPECT_TRUE(capture.contains("Background task failed: boom", "test"));
}

TEST(ThreadPoolTest, QueuedWorkIsDestroyedUnrunAtStop) {
  std::atomic<int> ran = 0;
  std::atomic<int> destroyed_unrun = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  {
    ThreadPool pool("test", 1);
    pool.submit([&, released] {
      started.set_value();
      released.wait();  // held until the stop drops the queue
      ++ran;
    });
    // The only worker is now busy, so the three tasks below must stay queued.
    started.get_future().get();
    for (int i = 0; i < 3; ++i) {
      auto guard = std::make_shared<OnDestroy>();
      guard->callback = [&, i] {
        ++destroyed_unrun;
        // Dropping the first queued task frees the running one. A stop that joined the worker
        // before emptying the queue would wait forever.
        if (i == 0) release.set_value();
      };
      pool.submit([&ran, guard] {
        // Disarms the guard, so that a task that did run is not counted as dropped.
        guard->callback = nullptr;
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(destroyed_unrun.load(), 3);
}

}  // namespace
}  // namespace wrenbox_core
