#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "interval_channel.h"
#include "wrenbox_core/error.h"

namespace wrenboxd {

// Waits one full interval read from the channel (and marks it seen). A new value on the
// channel, even an equal one, restarts the wait with the new interval counted from that
// moment. With the sender gone it waits one more full interval. Returns false when a stop
// was requested instead.
bool wait_for_periodic_tick(IntervalReceiver& receiver, std::stop_token stop);

// One pass of a periodic task: a synchronisation of every account, or an outbox flush.
// Its report is not used; only a failure is.
using PeriodicPass = std::function<wrenbox_core::Status()>;

// A background task that runs its pass once per interval, forever: wait, log the tick,
// run the pass, log a failure's outermost text. Passes never overlap; the next wait
// starts when a pass has returned. The pass runs on the task's own thread, so it may
// block. Destroying the task stops it at its next wait; a pass in progress finishes first.
//
// Thread safety: owned by one thread; the task itself runs on its own thread.
class PeriodicTask {
 public:
  struct Lines {
    std::string target;          // "sync" or "outbox"
    std::string tick;            // "Periodic sync tick"
    std::string failure_prefix;  // "Periodic sync failed: "
  };

  PeriodicTask(Lines lines, IntervalReceiver receiver, PeriodicPass pass);

 private:
  std::jthread thread_;
};

// The periodic sync task: every account's INBOX once per interval.
PeriodicTask spawn_periodic_sync(PeriodicPass sync_all_inboxes, IntervalReceiver receiver);
// The periodic outbox flush task: every queued or failed outgoing message once per interval.
PeriodicTask spawn_periodic_outbox_flush(PeriodicPass flush_outbox, IntervalReceiver receiver);

}  // namespace wrenboxd
