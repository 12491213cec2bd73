#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace wrenboxd {

using Interval = std::chrono::nanoseconds;

namespace detail {
// What the two sides of an interval channel share.
struct IntervalState {
  std::mutex mutex;  // guards every field
  std::condition_variable_any changed;
  Interval value{};
  uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

// The sending side of the interval channel: one value, the synchronisation interval,
// replaced by UpdateDaemonSettings. Destroying the sender closes the channel.
//
// Thread safety: send_replace() may be called from any thread; it never waits for the
// receivers. Move-only.
class IntervalSender {
 public:
  explicit IntervalSender(std::shared_ptr<detail::IntervalState> state) : state_(std::move(state)) {}
  IntervalSender(IntervalSender&&) noexcept = default;
  IntervalSender& operator=(IntervalSender&&) = delete;
  ~IntervalSender();

  // Stores the value and wakes every receiver, even when it equals the old one.
  void send_replace(Interval value);

 private:
  std::shared_ptr<detail::IntervalState> state_;
};

// One receiving side. It sees only the latest value and remembers whether it has seen
// it. Copies start with the same remembered state and then go their own way.
//
// Thread safety: one receiver per thread; different receivers may be used concurrently.
class IntervalReceiver {
 public:
  enum class Wake { changed, timed_out, closed, stopped };

  explicit IntervalReceiver(std::shared_ptr<detail::IntervalState> state);

  // The current value, marked as seen.
  Interval borrow_and_update();
  // The current value, without marking it.
  Interval peek() const;
  // Waits until an unseen value arrives, the deadline passes, the sender is gone (and
  // every value has been seen) or a stop is requested.
  Wake wait_changed_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // Waits until the deadline or a stop request; true when the deadline was reached.
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  std::shared_ptr<detail::IntervalState> state_;
  uint64_t seen_version_ = 0;
};

// A new channel holding `initial`, which counts as already seen by the first receiver.
std::pair<IntervalSender, IntervalReceiver> interval_channel(Interval initial);

}  // namespace wrenboxd
