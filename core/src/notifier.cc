/*
 * Wakes waiting threads through a counter guarded by a mutex: a caller takes a mark, checks its
 * own state, then waits on that mark, so a notification in between still ends the wait.
 */
#include "wrenbox_core/notifier.h"

namespace wrenbox_core {

void Notifier::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  woken_.notify_all();
}

uint64_t Notifier::mark() {
  std::lock_guard lock(mutex_);
  return generation_;
}

Notifier::Wake Notifier::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  return wait_since(mark(), timeout, stop);
}

Notifier::Wake Notifier::wait_since(uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool notified = woken_.wait_for(lock, stop, timeout, [&] { return generation_ != seen; });
  // A notification wins over a simultaneous stop or timeout.
  if (notified) return Wake::notified;
  return stop.stop_requested() ? Wake::stopped : Wake::timed_out;
}

}  // namespace wrenbox_core
