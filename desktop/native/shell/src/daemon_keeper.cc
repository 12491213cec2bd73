#include "daemon_keeper.h"

#include <glib-unix.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>

#include "wrenbox_core/files.h"

namespace wrenbox_desktop_lib {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends, or -1 where the kernel (or a
// sandbox) offers none.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Where no pidfd can be had, the child is asked this often whether it ended.
constexpr guint kChildPollMs = 1000;

guint milliseconds(std::chrono::milliseconds duration) { return static_cast<guint>(duration.count()); }

// Whether anything takes TCP connections at a listen address ("127.0.0.1:4477",
// "[::1]:4477"). The keeper looks this way every few seconds instead of asking Health, which
// would build a gRPC connection each time: a port that takes connections is one no daemon of
// ours could listen on either. One whose backlog is full does not answer within the limit,
// and counts as taken.
bool something_listens(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  wrenbox_core::UniqueFd socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return false;
  if (::connect(socket.get(), found->ai_addr, found->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd connecting{socket.get(), POLLOUT, 0};
  const int ready = ::poll(&connecting, 1, static_cast<int>(kProbeLimit.count()));
  if (ready == 0) return true;
  int error = 0;
  socklen_t size = sizeof error;
  return ready == 1 && ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

std::optional<std::string> kept_endpoint(const std::function<EndpointResult()>& endpoint_of_environment) {
  if (!daemon_autostart_enabled()) return std::nullopt;
  auto found = endpoint_of_environment();
  if (!found || !endpoint_listen_addr(*found)) return std::nullopt;
  return std::move(*found);
}

DaemonKeeper::DaemonKeeper(DaemonSidecar launched, std::string endpoint, HealthProbe probe,
                           std::chrono::milliseconds deadline, std::ostream& errors, Notify notify,
                           KeeperTiming timing)
    : sidecar_(std::move(launched)),
      endpoint_(std::move(endpoint)),
      listen_(endpoint_listen_addr(endpoint_).value_or("")),
      probe_(std::move(probe)),
      deadline_(deadline),
      errors_(errors),
      notify_(std::move(notify)),
      timing_(timing) {
  if (sidecar_.has_child()) {
    watch_child();
  } else {
    schedule_probe();
  }
}

DaemonKeeper::~DaemonKeeper() {
  if (child_source_ != 0) g_source_remove(child_source_);
  if (child_fd_ >= 0) ::close(child_fd_);
  if (probe_source_ != 0) g_source_remove(probe_source_);
  // A start in progress ends with its child handed over (and then released below) or none.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  if (outcome_source_ != 0) g_source_remove(outcome_source_);
  if (outcome_ && outcome_->sidecar.has_child()) sidecar_ = std::move(outcome_->sidecar);
}

void DaemonKeeper::watch_child() {
  const auto pid = sidecar_.child_pid();
  if (!pid) return;
  child_since_ = Clock::now();
  child_fd_ = open_pidfd(*pid);
  if (child_fd_ >= 0) {
    child_source_ = g_unix_fd_add(child_fd_, G_IO_IN, on_child_fd, this);
  } else {
    child_source_ = g_timeout_add(kChildPollMs, on_child_poll, this);
  }
}

gboolean DaemonKeeper::on_child_fd(gint, GIOCondition, gpointer self) {
  return static_cast<DaemonKeeper*>(self)->child_still_runs() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean DaemonKeeper::on_child_poll(gpointer self) {
  return static_cast<DaemonKeeper*>(self)->child_still_runs() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Reaps the child once it has ended and starts another in its place. A daemon that ends
// soon after it started, twice in a row, counts as a start that failed: one that cannot stay
// up (a data directory it cannot open, a crash at each start) is not started again and again.
bool DaemonKeeper::child_still_runs() {
  const auto ended = sidecar_.reap_if_ended();
  if (!ended) return true;
  child_source_ = 0;
  if (child_fd_ >= 0) ::close(child_fd_);
  child_fd_ = -1;
  const bool soon = Clock::now() - child_since_ < timing_.foreign_grace;
  if (soon && ended_soon_) {
    settle(Outcome{Outcome::Kind::failed,
                   {},
                   {"wrenboxd ended soon after it started: " + ended->text(),
                    "The WrenBox daemon ended soon after it started (" + ended->text() + ")."}});
  } else {
    ended_soon_ = soon;
    begin_start();
  }
  return false;
}

void DaemonKeeper::schedule_probe() {
  probe_source_ = g_timeout_add(milliseconds(timing_.probe_interval), on_probe_timer, this);
}

gboolean DaemonKeeper::on_probe_timer(gpointer self) {
  auto* keeper = static_cast<DaemonKeeper*>(self);
  keeper->probe_source_ = 0;
  keeper->run_on_worker([listen = keeper->listen_] {
    return Outcome{something_listens(listen) ? Outcome::Kind::answered : Outcome::Kind::silent, {}, {}};
  });
  return G_SOURCE_REMOVE;
}

void DaemonKeeper::begin_start() {
  restarting_ = true;
  notify_(DaemonRestart::starting, "");
  run_on_worker([endpoint = endpoint_, probe = probe_, deadline = deadline_] {
    auto start = start_unless_answering(endpoint, probe, deadline);
    if (start.failure) return Outcome{Outcome::Kind::failed, {}, std::move(*start.failure)};
    if (start.sidecar.has_child()) return Outcome{Outcome::Kind::started, std::move(start.sidecar), {}};
    return Outcome{Outcome::Kind::answered, {}, {}};
  });
}

void DaemonKeeper::run_on_worker(std::function<Outcome()> task) {
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread([this, task = std::move(task)] {
    Outcome outcome = task();
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
    outcome_source_ = g_idle_add(on_outcome, this);
  });
}

gboolean DaemonKeeper::on_outcome(gpointer self) {
  auto* keeper = static_cast<DaemonKeeper*>(self);
  std::optional<Outcome> outcome;
  {
    std::lock_guard lock(keeper->mutex_);
    keeper->outcome_source_ = 0;
    outcome = std::exchange(keeper->outcome_, std::nullopt);
  }
  if (outcome) keeper->settle(std::move(*outcome));
  return G_SOURCE_REMOVE;
}

void DaemonKeeper::settle(Outcome outcome) {
  using Kind = Outcome::Kind;
  const auto now = Clock::now();
  switch (outcome.kind) {
    case Kind::silent:
      if (!silent_since_) silent_since_ = now;
      if (now - *silent_since_ >= silence_allowed()) return begin_start();
      return schedule_probe();
    case Kind::answered:
      // A daemon answers (someone else's): its silence is counted afresh from the next probe
      // that finds none.
      back_again();
      return schedule_probe();
    case Kind::started:
      sidecar_ = std::move(outcome.sidecar);
      back_again();
      return watch_child();
    case Kind::failed:
      report_failed_start(errors_, outcome.failure.text);
      silent_since_ = now;
      ++failed_starts_;
      notify_(DaemonRestart::failed, outcome.failure.sentence);
      return schedule_probe();
  }
}

void DaemonKeeper::back_again() {
  silent_since_.reset();
  failed_starts_ = 0;
  if (restarting_) notify_(DaemonRestart::started, "");
  restarting_ = false;
}

// How long no daemon may answer before the next start: the grace a service manager gets,
// doubled after each start that failed.
std::chrono::milliseconds DaemonKeeper::silence_allowed() const {
  auto wait = timing_.foreign_grace;
  for (int i = 0; i < failed_starts_ && wait < timing_.longest_wait; ++i) wait *= 2;
  return std::min(wait, timing_.longest_wait);
}

}  // namespace wrenbox_desktop_lib
