#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenbox_core {

// A fixed set of threads that run submitted work in submission order, for blocking work
// (SQLite, IMAP, SMTP, file I/O) that must stay off threads owned by an event loop such as
// gRPC's callback threads.
//
// Work that throws is caught and logged; the thread goes on. Destruction stops the pool:
// work already running finishes, work still queued is destroyed without running (so a
// captured callback can still answer its caller from its destructor), and the threads are
// joined. Work submitted after the stop has begun is destroyed the same way.
//
// Thread safety: submit() may be called from any thread, including from work running on
// the pool itself. The destructor must not run on one of the pool's threads.
class ThreadPool {
 public:
  using Work = std::move_only_function<void()>;

  // `name` is the log target of the pool's own failure lines.
  ThreadPool(std::string name, std::size_t thread_count);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(Work work);

 private:
  void run_worker();

  std::string name_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable work_ready_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wrenbox_core
