#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace wrenboxd {

// SIGINT and SIGTERM as the daemon's stop condition. The signals are blocked in the
// constructing thread and taken by a thread of their own with sigwait, so the object must
// be built before any other thread exists (every later thread inherits the mask).
//
// Until arm() the signals keep their default effect: the process ends at once. From arm()
// on, the first SIGINT or SIGTERM completes wait(), SIGTERM with the line "Received
// SIGTERM shutdown signal"; later ones are taken and ignored, so they cannot cut a drain
// short.
//
// Thread safety: arm() and wait() may be called from any thread.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  void arm();
  // Blocks until a stop signal has arrived after arm().
  void wait();

  struct State {
    std::mutex mutex;  // guards armed and fired
    std::condition_variable fired_changed;
    bool armed = false;
    bool fired = false;
  };

 private:
  // Shared with the listening thread, which is detached: it lives as long as the process.
  std::shared_ptr<State> state_;
};

}  // namespace wrenboxd
