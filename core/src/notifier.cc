#include "wrenbox_core/notifier.h"

namespace wrenbox_core {

void Notifier::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  woken_.notify_all();
}

Notifier::Wake Notifier::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const uint64_t seen = generation_;
  const bool notified = woken_.wait_for(lock, stop, timeout, [&] { return generation_ != seen; });
  if (notified) return Wake::notified;
  return stop.stop_requested() ? Wake::stopped : Wake::timed_out;
}

}  // namespace wrenbox_core
