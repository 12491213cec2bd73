/*
 * Runs a pass once per interval on a background thread and hands each covered account's part to
 * that account's lane. The timer thread only waits, reads the account list and submits; the parts
 * report their own failures. The set of busy accounts, shared under a mutex, links the two sides:
 * start_part enters an account, and the part removes it when it ends.
 */
#include "periodic.h"

#include <exception>

#include "wrenbox_core/log.h"

namespace wrenboxd {

namespace log = wrenbox_core::logging;

bool wait_for_periodic_tick(IntervalReceiver& receiver, std::stop_token stop) {
  for (;;) {
    // Marking the value as seen matters: the wait below then wakes only for a later value, not at
    // once for this one.
    const Interval interval = receiver.borrow_and_update();
    const auto deadline = std::chrono::steady_clock::now() + interval;
    switch (receiver.wait_changed_until(deadline, stop)) {
      case IntervalReceiver::Wake::timed_out:
        return true;
      case IntervalReceiver::Wake::stopped:
        return false;
      // No further change can arrive, so a plain sleep does. With an interval of 60 s and the
      // sender gone after 20 s, the tick comes at 80 s.
      case IntervalReceiver::Wake::closed:
        return receiver.sleep_until(std::chrono::steady_clock::now() + interval, stop);
      case IntervalReceiver::Wake::changed:
        log::debug("daemon", "Restarting periodic timer with updated interval seconds={}",
                   std::chrono::duration_cast<std::chrono::seconds>(receiver.peek()).count());
        break;
    }
  }
}

namespace {

// A pass's step that throws is a failure of its own.
template <typename Step>
auto guarded(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return wrenbox_core::fail(std::string("task panicked: ") + e.what());
  }
}

}  // namespace

PeriodicTask::PeriodicTask(Lines lines, IntervalReceiver receiver, PassAccounts accounts, AccountPass pass)
    // An account's lane holds at most its running part: a busy account is never queued.
    : lanes_(std::make_shared<AccountLanes>(1)),
      thread_([lines = std::move(lines), receiver = std::move(receiver), accounts = std::move(accounts),
               pass = std::move(pass), running = running_, lanes = lanes_](std::stop_token stop) mutable {
        // The lambda holds copies of the shared pointers and never the PeriodicTask itself, so the
        // object can be moved while its thread runs.
        while (wait_for_periodic_tick(receiver, stop)) {
          log::info(lines.target, "{}", lines.tick);
          auto covered = guarded([&] { return accounts(); });
          if (!covered) {
            log::error(lines.target, "{}{}", lines.failure_prefix, covered.error().message());
            // A failed account list costs this pass only; the loop waits for the next tick.
            continue;
          }
          for (const auto& account_id : *covered) start_part(lines, running, *lanes, pass, account_id);
        }
      }) {}

void PeriodicTask::start_part(const Lines& lines, const std::shared_ptr<Running>& running, AccountLanes& lanes,
                              const AccountPass& pass, const std::string& account_id) {
  {
    std::lock_guard lock(running->mutex);
    // The insert both tests and marks the account in one step under the lock.
    if (!running->accounts.insert(account_id).second) {
      log::debug(lines.target, "Account still busy with the last periodic pass account={}", account_id);
      return;
    }
  }
  // Everything is captured by value, since the part runs on a lane's thread after start_part has
  // returned.
  AccountLanes::Work part = [lines, running, pass, account_id] {
    auto outcome = guarded([&] { return pass(account_id); });
    if (!outcome) log::error(lines.target, "{}{}", lines.failure_prefix, outcome.error().message());
    // Reached after a failure or a caught exception too, so the account is free again at the next
    // tick.
    std::lock_guard lock(running->mutex);
    running->accounts.erase(account_id);
  };
  // A refused part never runs and so cannot clear its own mark; without this erase the account
  // would be skipped at every later tick.
  if (!lanes.submit(account_id, part, [] { return false; })) {
    std::lock_guard lock(running->mutex);
    running->accounts.erase(account_id);
  }
}

PeriodicTask spawn_periodic_sync(PassAccounts accounts, AccountPass sync_inbox, IntervalReceiver receiver) {
  return PeriodicTask({"sync", "Periodic sync tick", "Periodic sync failed: "}, std::move(receiver),
                      std::move(accounts), std::move(sync_inbox));
}

PeriodicTask spawn_periodic_outbox_flush(PassAccounts accounts, AccountPass flush_outbox, IntervalReceiver receiver) {
  return PeriodicTask({"outbox", "Periodic outbox flush tick", "Periodic outbox flush failed: "}, std::move(receiver),
                      std::move(accounts), std::move(flush_outbox));
}

}  // namespace wrenboxd
