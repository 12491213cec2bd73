#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace wrenbox_core {

// A wake-up signal between the code that queues work and the threads that wait for it
// (the change-replay workers). notify_waiters() wakes every thread waiting at that
// moment and leaves nothing behind: a thread that starts waiting afterwards waits for the
// next notification or its time-out. Waiters therefore always wait with a time-out and
// look for work again when it runs out, so a notification that comes while a worker is
// busy is never needed for correctness, only for latency.
//
// Thread safety: every member may be called from any thread at once. Shared between its
// users by reference (typically through a shared_ptr); it must outlive its waiters.
class Notifier {
 public:
  enum class Wake { notified, timed_out, stopped };

  // Wakes every thread now inside wait_for().
  void notify_waiters();

  // Waits until a notify_waiters() that comes after this call began, the time-out, or a
  // stop request on `stop`, whichever is first.
  Wake wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // A mark of the notifications so far. A waiter that takes one before it looks for work
  // and then waits with wait_since() misses no notification given between the two.
  uint64_t mark();
  // Waits until a notification after `mark`, the time-out, or a stop request; returns at
  // once when one was already given.
  Wake wait_since(uint64_t mark, std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  std::mutex mutex_;                   // guards generation_
  std::condition_variable_any woken_;  // _any: it can also wait on a stop token
  uint64_t generation_ = 0;            // counts notifications; a waiter waits for a change
};

}  // namespace wrenbox_core
