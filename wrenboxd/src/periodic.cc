#include "periodic.h"

#include <exception>

#include "wrenbox_core/log.h"

namespace wrenboxd {

namespace log = wrenbox_core::logging;

bool wait_for_periodic_tick(IntervalReceiver& receiver, std::stop_token stop) {
  for (;;) {
    const Interval interval = receiver.borrow_and_update();
    const auto deadline = std::chrono::steady_clock::now() + interval;
    switch (receiver.wait_changed_until(deadline, stop)) {
      case IntervalReceiver::Wake::timed_out:
        return true;
      case IntervalReceiver::Wake::stopped:
        return false;
      case IntervalReceiver::Wake::closed:
        return receiver.sleep_until(std::chrono::steady_clock::now() + interval, stop);
      case IntervalReceiver::Wake::changed:
        log::debug("daemon", "Restarting periodic timer with updated interval seconds={}",
                   std::chrono::duration_cast<std::chrono::seconds>(receiver.peek()).count());
        break;
    }
  }
}

PeriodicTask::PeriodicTask(Lines lines, IntervalReceiver receiver, PeriodicPass pass)
    : thread_([lines = std::move(lines), receiver = std::move(receiver),
               pass = std::move(pass)](std::stop_token stop) mutable {
        while (wait_for_periodic_tick(receiver, stop)) {
          log::info(lines.target, "{}", lines.tick);
          wrenbox_core::Status outcome;
          try {
            outcome = pass();
          } catch (const std::exception& e) {
            outcome = wrenbox_core::fail(std::string("task panicked: ") + e.what());
          }
          if (!outcome) log::error(lines.target, "{}{}", lines.failure_prefix, outcome.error().message());
        }
      }) {}

PeriodicTask spawn_periodic_sync(PeriodicPass sync_all_inboxes, IntervalReceiver receiver) {
  return PeriodicTask({"sync", "Periodic sync tick", "Periodic sync failed: "}, std::move(receiver),
                      std::move(sync_all_inboxes));
}

PeriodicTask spawn_periodic_outbox_flush(PeriodicPass flush_outbox, IntervalReceiver receiver) {
  return PeriodicTask({"outbox", "Periodic outbox flush tick", "Periodic outbox flush failed: "}, std::move(receiver),
                      std::move(flush_outbox));
}

}  // namespace wrenboxd
