/*
 * Passes the latest interval from a sender to its receivers through one mutex-guarded state. Each
 * send raises a version number, and a receiver finds news by comparing it with the version it last
 * saw, so values sent in between are skipped.
 */
#include "interval_channel.h"

namespace wrenboxd {

IntervalSender::~IntervalSender() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void IntervalSender::send_replace(Interval value) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
  }
  state_->changed.notify_all();
}

IntervalReceiver::IntervalReceiver(std::shared_ptr<detail::IntervalState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  seen_version_ = state_->version;
}

Interval IntervalReceiver::borrow_and_update() {
  std::lock_guard lock(state_->mutex);
  seen_version_ = state_->version;
  return state_->value;
}

Interval IntervalReceiver::peek() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

// Does not mark the value as seen: without a borrow_and_update() after Wake::changed, the next
// wait returns at once.
IntervalReceiver::Wake IntervalReceiver::wait_changed_until(std::chrono::steady_clock::time_point deadline,
                                                            std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  const bool woken = state_->changed.wait_until(lock, stop, deadline,
                                                [this] { return state_->version != seen_version_ || state_->closed; });
  // An unseen value comes before closing: with version 3, seen 2 and the sender gone, this reports
  // changed, and closed only after the value is borrowed.
  if (state_->version != seen_version_) return Wake::changed;
  if (woken && state_->closed) return Wake::closed;
  if (stop.stop_requested()) return Wake::stopped;
  return Wake::timed_out;
}

bool IntervalReceiver::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  // The predicate is always false, so a send or a closing sender does not end the sleep early.
  state_->changed.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

std::pair<IntervalSender, IntervalReceiver> interval_channel(Interval initial) {
  auto state = std::make_shared<detail::IntervalState>();
  state->value = initial;
  IntervalReceiver receiver(state);
  return {IntervalSender(std::move(state)), std::move(receiver)};
}

}  // namespace wrenboxd
