#include "shutdown_signal.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "wrenbox_core/error.h"
#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process the way the signal's default action would.
[[noreturn]] void die_by(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

void fire(ShutdownSignal::State& state) {
  {
    std::lock_guard lock(state.mutex);
    state.fired = true;
  }
  state.fired_changed.notify_all();
}

void listen_for_signals(std::shared_ptr<ShutdownSignal::State> state) {
  const sigset_t set = stop_signals();
  for (;;) {
    int signal_number = 0;
    if (int error = sigwait(&set, &signal_number); error != 0) {
      log::error("daemon", "Failed to listen for shutdown signal: {}", wrenbox_core::errno_text(error));
      fire(*state);
      return;
    }
    bool first = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->armed) die_by(signal_number);
      first = !state->fired;
    }
    if (!first) continue;
    if (signal_number == SIGTERM) log::info("daemon", "Received SIGTERM shutdown signal");
    fire(*state);
  }
}

}  // namespace

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(listen_for_signals, state_).detach();
}

void ShutdownSignal::arm() {
  std::lock_guard lock(state_->mutex);
  state_->armed = true;
}

void ShutdownSignal::wait() {
  std::unique_lock lock(state_->mutex);
  state_->fired_changed.wait(lock, [this] { return state_->fired; });
}

}  // namespace wrenboxd
