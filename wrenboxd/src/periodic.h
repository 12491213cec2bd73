#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "account_lanes.h"
#include "interval_channel.h"
#include "wrenbox_core/error.h"

namespace wrenboxd {

// Waits one full interval read from the channel (and marks it seen). A new value on the
// channel, even an equal one, restarts the wait with the new interval counted from that
// moment. With the sender gone it waits one more full interval. Returns false when a stop
// was requested instead.
bool wait_for_periodic_tick(IntervalReceiver& receiver, std::stop_token stop);

// The accounts one periodic pass covers, in order: every configured account for the
// synchronisation, every account with mail waiting for the flush.
using PassAccounts = std::function<wrenbox_core::Result<std::vector<std::string>>()>;
// One account's part of a pass: its synchronisation, or the flush of its outbox. Its report
// is not used; only a failure is.
using AccountPass = std::function<wrenbox_core::Status(const std::string& account_id)>;

// A background task that runs a pass once per interval, forever: wait, log the tick, read
// the accounts the pass covers, start each account's part on a lane of that account's
// own, log each failure's outermost text. The accounts of a pass proceed independently:
// one whose server is silent holds back no other, neither in this pass nor in the next.
// An account's parts never overlap: an account whose part of an earlier pass is still
// under way at a tick is left out of that tick's pass (DEBUG line) and taken again at the
// first tick after it ended. The next wait starts once the parts are started. Destroying
// the task stops it at its next wait; parts in progress finish first.
//
// Thread safety: owned by one thread; the task runs on its own thread and the parts on
// the lanes' threads, sharing only the set of accounts under way, under its own lock.
class PeriodicTask {
 public:
  struct Lines {
    std::string target;          // "sync" or "outbox"
    std::string tick;            // "Periodic sync tick"
    std::string failure_prefix;  // "Periodic sync failed: "
  };

  PeriodicTask(Lines lines, IntervalReceiver receiver, PassAccounts accounts, AccountPass pass);

 private:
  // The accounts whose part of a pass is under way.
  struct Running {
    std::mutex mutex;
    std::set<std::string> accounts;  // guarded by mutex
  };

  static void start_part(const Lines& lines, const std::shared_ptr<Running>& running, AccountLanes& lanes,
                         const AccountPass& pass, const std::string& account_id);

  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  // Declared before the thread, which submits to it: destroyed after the thread has ended.
  std::shared_ptr<AccountLanes> lanes_;
  std::jthread thread_;
};

// The periodic sync task: every account's INBOX once per interval.
PeriodicTask spawn_periodic_sync(PassAccounts accounts, AccountPass sync_inbox, IntervalReceiver receiver);
// The periodic outbox flush task: every queued or failed outgoing message once per interval.
PeriodicTask spawn_periodic_outbox_flush(PassAccounts accounts, AccountPass flush_outbox, IntervalReceiver receiver);

}  // namespace wrenboxd
