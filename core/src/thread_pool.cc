#include "wrenbox_core/thread_pool.h"

#include <exception>

#include "wrenbox_core/log.h"

namespace wrenbox_core {

ThreadPool::ThreadPool(std::string name, std::size_t thread_count) : name_(std::move(name)) {
  if (thread_count == 0) thread_count = 1;
  threads_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { run_worker(); });
}

ThreadPool::~ThreadPool() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  work_ready_.notify_all();
  // Destroyed outside the lock (a destructor may submit again) and before the join, so a
  // dropped callback can release work that is still running.
  dropped.clear();
  for (auto& thread : threads_) thread.join();
}

void ThreadPool::submit(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(work));
      work_ready_.notify_one();
      return;
    }
  }
  // Stopping: drop the work outside the lock.
  Work dropped = std::move(work);
}

void ThreadPool::run_worker() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      logging::error(name_, "Background task failed: {}", e.what());
    } catch (...) {
      logging::error(name_, "Background task failed with an unknown exception");
    }
  }
}

}  // namespace wrenbox_core
