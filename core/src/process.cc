#include "wrenbox_core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "wrenbox_core/net/stop.h"
#include "wrenbox_core/text.h"

extern char** environ;

namespace wrenbox_core {
namespace {

// A pipe whose ends close themselves.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds to poll until the deadline (-1: none), 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Why a wait for a child stopped waiting.
enum class Waited { done, deadline_passed, stopped };

// Reads both pipes until both reach end of file, so a child that fills one pipe while
// we wait on the other cannot deadlock; the deadline or a readable stop_fd (-1: none)
// ends the wait first.
Waited drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text,
             const std::optional<Clock::time_point>& deadline, int stop_fd) {
  std::array<pollfd, 3> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0},
                            pollfd{stop_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out_text, &err_text};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Waited::done;
    }
    if (fds[2].revents != 0) return Waited::stopped;
    if (deadline && Clock::now() >= *deadline) return Waited::deadline_passed;
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  return Waited::done;
}

// Waits until the child has ended, the deadline has passed or stop_fd (-1: none) is
// readable, without reaping it. For a child that closed its output streams but runs on.
Waited wait_for_end(pid_t pid, const std::optional<Clock::time_point>& deadline, int stop_fd) {
  if (!deadline && stop_fd < 0) return Waited::done;  // the plain wait that follows does
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Waited::done;  // no pidfd: the plain wait that follows has to do
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
  Waited waited = Waited::done;
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && fds[1].revents != 0) waited = Waited::stopped;
    if (ready == 0 && deadline && Clock::now() < *deadline) continue;
    if (ready == 0) waited = Waited::deadline_passed;
    break;
  }
  ::close(fd);
  return waited;
}

// Starts argv[0] (looked up on PATH) with the given file actions (none: every stream
// inherited), in a process group of its own when asked, so that it and everything it
// starts can be killed together. Fails with the system's error text.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                          bool own_process_group = false) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // A child starts with no blocked signals and SIGPIPE at its default, whatever the
  // calling program set for itself (the daemon blocks SIGINT/SIGTERM for its signal
  // thread and ignores SIGPIPE; both would otherwise be inherited across exec).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  int spawn_error = ::posix_spawnp(&pid, args[0], actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return fail(errno_text(spawn_error));
  return pid;
}

// Waits for a child to end; fails with the system's error text.
Result<ExitStatus> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  ExitStatus result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
  return result;
}

}  // namespace

std::string ProcessOutput::status_text() const {
  if (exit_code) return "exit status " + std::to_string(*exit_code);
  if (signal_number) return "signal " + std::to_string(*signal_number);
  return "unknown status";
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::optional<std::chrono::milliseconds> time_limit, int stop_fd) {
  if (argv.empty()) return fail("No program to run");
  Pipe out, err;
  if (!out.ok() || !err.ok()) return fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);

  const std::optional<Clock::time_point> deadline =
      time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
  auto pid = spawn_child(argv, &actions, time_limit.has_value() || stop_fd >= 0);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return fail("Running `" + argv[0] + "` failed: " + pid.error().message());
  out.close_write();
  err.close_write();

  ProcessOutput result;
  Waited waited = drain(out, err, result.standard_output, result.standard_error, deadline, stop_fd);
  if (waited == Waited::done) waited = wait_for_end(*pid, deadline, stop_fd);
  if (waited != Waited::done) {
    // The group id is the child's pid. Whatever the child started stays in its group
    // unless it left on purpose, and so dies with it; the pipes are not read any further,
    // since a process that left the group may still hold them open.
    ::kill(-*pid, SIGKILL);
    result.timed_out = waited == Waited::deadline_passed;
    result.stopped = waited == Waited::stopped;
  }
  auto status = wait_for_child(*pid);
  if (!status) return fail("Waiting for `" + argv[0] + "` failed: " + status.error().message());
  result.exit_code = status->exit_code;
  result.signal_number = status->signal_number;
  return result;
}

Result<ProcessOutput> run_shell_command(const std::string& command,
                                        std::optional<std::chrono::milliseconds> time_limit, int stop_fd) {
  return run_process({"sh", "-c", command}, time_limit, stop_fd);
}

Result<std::string> run_password_command(std::string_view protocol, const std::string& command,
                                         std::chrono::seconds time_limit) {
  // Mail work waits for the command, so a stop of that work ends it (net/stop.h).
  auto output = run_shell_command(command, time_limit, net::stop_event_fd());
  if (!output) return fail(fmt::format("Running the {} password command failed: {}", protocol, output.error().message()));
  if (output->stopped)
    return fail(fmt::format("The {} password command was ended because the program is stopping", protocol));
  if (output->timed_out)
    return fail(fmt::format("The {} password command timed out after {} s", protocol, time_limit.count()));
  if (!output->succeeded())
    return fail(fmt::format("The {} password command failed with {}", protocol, output->status_text()));
  std::string password(trim_end_white_space(output->standard_output));
  // Logging in with an empty password would only bring the server's "authentication
  // failed", which points at the password instead of at the command.
  if (password.empty()) return fail(fmt::format("The {} password command printed nothing", protocol));
  return password;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap(); }

void ChildProcess::reap() {
  if (pid_ > 0) (void)wait_for_child(std::exchange(pid_, -1));
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to run");
  auto pid = spawn_child(argv, nullptr);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return fail("The process has already been waited for");
  return wait_for_child(std::exchange(pid_, -1));
}

}  // namespace wrenbox_core
