#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sidecar.h"

namespace wrenbox_desktop_lib {

// What the windows are told while the program brings a daemon back.
enum class DaemonRestart { starting, started, failed };

// How often a daemon the program did not start is asked whether it still answers, and how
// long it may be silent before the program starts one in its place.
struct KeeperTiming {
  std::chrono::milliseconds probe_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds foreign_grace{std::chrono::seconds(15)};
  std::chrono::milliseconds longest_wait{std::chrono::minutes(5)};
};

// The endpoint at which the program keeps a daemon answering: the one it may start a daemon
// at (autostart on, a plain-HTTP loopback socket), or nothing.
std::optional<std::string> kept_endpoint(const std::function<EndpointResult()>& endpoint_of_environment);

// Keeps a daemon answering at the endpoint while the program runs, by the rules the
// program starts one at launch.
//
// A daemon child of its own that ends (stopped by its pid, killed for memory, crashed) is
// reaped at once, so it leaves no zombie, and started again at once: nobody else will (one
// that keeps ending soon after its start is started again as a failed start would be).
// A daemon someone else started is looked for every 5 s (does anything take connections at
// its address?) and replaced once nothing has for 15 s, as the program would replace it were
// it started now; the wait is longer than the installed user service's own restart delay
// (10 s), so a service manager that brings its daemon back gets there first. Never two daemons: every start probes first,
// one start runs at a time, and the daemon refuses a data directory that another one holds.
// A start that fails is written on the error stream as a failed launch is, and the next
// one waits twice as long as the one before, up to 5 minutes.
//
// The windows hear `starting` before a start, then `started` once a daemon answers (the
// new child or another one) or `failed` with the reason.
//
// Thread safety: main thread only (the owner of GLib's default context, whose loop runs the
// watches). Probes and starts run on a worker thread of the keeper's own, one at a time; their
// outcome comes back through the main loop.
class DaemonKeeper {
 public:
  using Notify = std::function<void(DaemonRestart, const std::string& failure)>;

  DaemonKeeper(DaemonSidecar launched, std::string endpoint, HealthProbe probe, std::chrono::milliseconds deadline,
               std::ostream& errors, Notify notify, KeeperTiming timing = {});
  // Stops watching, waits for a probe or start in progress, and releases the child it holds
  // (terminating it). Tells the windows nothing more.
  ~DaemonKeeper();
  DaemonKeeper(const DaemonKeeper&) = delete;
  DaemonKeeper& operator=(const DaemonKeeper&) = delete;

  std::optional<pid_t> child_pid() const { return sidecar_.child_pid(); }

 private:
  // What a probe or a start on the worker came to.
  struct Outcome {
    enum class Kind { answered, silent, started, failed } kind;
    DaemonSidecar sidecar;
    StartFailure failure;
  };

  static gboolean on_child_fd(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_child_poll(gpointer self);
  static gboolean on_probe_timer(gpointer self);
  static gboolean on_outcome(gpointer self);

  void watch_child();
  bool child_still_runs();
  void schedule_probe();
  void begin_start();
  void run_on_worker(std::function<Outcome()> task);
  void settle(Outcome outcome);
  void back_again();
  std::chrono::milliseconds silence_allowed() const;

  DaemonSidecar sidecar_;
  const std::string endpoint_;
  const std::string listen_;  // the endpoint's loopback address
  const HealthProbe probe_;
  const std::chrono::milliseconds deadline_;
  std::ostream& errors_;
  const Notify notify_;
  const KeeperTiming timing_;

  int child_fd_ = -1;        // the child's pidfd while it is watched through one
  guint child_source_ = 0;   // the watch on the child
  guint probe_source_ = 0;   // the next probe of a daemon that is not ours
  bool restarting_ = false;  // the windows heard `starting` and not yet `started`
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
  int failed_starts_ = 0;    // in a row
  std::chrono::steady_clock::time_point child_since_;  // when the child held now was taken on
  bool ended_soon_ = false;  // the last child ended soon after it started
  std::jthread worker_;

  std::mutex mutex_;  // guards outcome_ and outcome_source_, which the worker hands over
  std::optional<Outcome> outcome_;
  guint outcome_source_ = 0;
};

}  // namespace wrenbox_desktop_lib
