/*
 * Starts the daemon as a child process when nothing answers at the configured endpoint, and ends
 * that child when its owner goes away. The endpoint is first reduced to a loopback listen address,
 * then the program file is looked up, the child is spawned with its output appended to log files,
 * and a health probe is repeated until it succeeds, the child exits or time runs out. A healthy
 * child moves into a DaemonSidecar, whose mutex guards the handle. On failure the child is
 * terminated and its error log is read for a reason.
 */
#include "sidecar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "wrenbox_core/paths.h"
#include "wrenbox_core/text.h"

extern char** environ;

namespace wrenbox_desktop_lib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A socket address text ("1.2.3.4:80" or "[::1]:80") parsed and written back in its
// standard form, with whether its address is loopback.
struct SocketAddress {
  // Rebuilt from the parsed bytes and number, so differing spellings come out alike:
  // `[0:0:0:0:0:0:0:1]:0080` becomes `[::1]:80`.
  std::string text;
  bool loopback = false;
};

// Digits only, with no sign or spaces. The limit of five characters keeps the value at 99999 or
// below, so the sum cannot overflow before the range check: 65535 passes, 65536 does not. Port 0
// is accepted.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Strict dotted-quad: four decimal parts, no leading zeros, each 0 to 255.
bool parse_ipv4(std::string_view text, in_addr& out) {
  int parts = 0;
  size_t start = 0;
  while (parts < 4) {
    size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts != 4) return false;
  return inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

// Splits at the last colon, so the colons of an IPv6 address stay in the host. Such an address
// needs its brackets: without them the host goes to parse_ipv4, which refuses it. The port is
// required.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return SocketAddress{"[" + std::string(buffer) + "]:" + std::to_string(*port),
                         IN6_IS_ADDR_LOOPBACK(&address) != 0};
  }
  in_addr address{};
  if (!parse_ipv4(host, address)) return std::nullopt;
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  bool loopback = (ntohl(address.s_addr) >> 24) == 127;
  return SocketAddress{std::string(buffer) + ":" + std::to_string(*port), loopback};
}

std::optional<fs::path> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<fs::path> package_dir() {
#ifdef WRENBOX_DESKTOP_PACKAGE_DIR
  return fs::path(WRENBOX_DESKTOP_PACKAGE_DIR);
#else
  return std::nullopt;
#endif
}

// Takes the error_code overload so that a path that cannot be examined counts as no file instead
// of throwing.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Runs `kill -TERM <pid>` with the program's own standard streams and waits for it.
void send_term_through_kill_command(pid_t pid) {
  // argv needs writable characters, so the words are held in strings that outlive the spawn call.
  std::string program = "kill", option = "-TERM", id = std::to_string(pid);
  char* argv[] = {program.data(), option.data(), id.data(), nullptr};
  pid_t kill_pid = -1;
  // If the command cannot be started, no signal is sent; terminate_child then still waits out its
  // patience and kills the child directly.
  if (posix_spawnp(&kill_pid, "kill", nullptr, nullptr, argv, environ) != 0) return;
  int raw = 0;
  // A signal can interrupt the wait. Without the retry the ended kill process would stay behind as
  // a zombie.
  while (::waitpid(kill_pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

DaemonSidecar DaemonSidecar::from_child(ChildProcess child) {
  DaemonSidecar sidecar;
  sidecar.child_.emplace(std::move(child));
  return sidecar;
}

// The mutex cannot be moved, so the new object gets its own and only the child changes hands,
// taken under the other object's lock.
DaemonSidecar::DaemonSidecar(DaemonSidecar&& other) noexcept : child_(other.take()) {}

DaemonSidecar& DaemonSidecar::operator=(DaemonSidecar&& other) noexcept {
  if (this != &other) {
    // The locks are held one after the other, never together, so two objects assigned to each
    // other from two threads cannot deadlock. The previous child is terminated outside the lock
    // because that can last as long as kTerminationPatience.
    auto incoming = other.take();
    auto previous = take();
    if (previous) terminate_child(*previous);
    std::lock_guard lock(mutex_);
    child_ = std::move(incoming);
  }
  return *this;
}

DaemonSidecar::~DaemonSidecar() {
  auto child = take();
  if (child) terminate_child(*child);
}

// Hands the child to the caller, who must then end it or keep it. The exchange matters: moving out
// of an optional leaves it engaged, and the destructor would then terminate a moved-from child.
std::optional<ChildProcess> DaemonSidecar::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(child_, std::nullopt);
}

bool DaemonSidecar::has_child() const {
  std::lock_guard lock(mutex_);
  return child_.has_value();
}

std::optional<pid_t> DaemonSidecar::child_pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// Gives the exit status once: the child is dropped with it, so later calls return nothing and the
// destructor has no process left to signal. No child, a running child and a failed status query
// all give nullopt.
std::optional<ExitStatus> DaemonSidecar::reap_if_ended() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  auto state = child_->try_wait();
  if (!state || !state->has_value()) return std::nullopt;
  const ExitStatus status = **state;
  child_.reset();
  return status;
}

// Asks the child to end, polls until kTerminationPatience has passed, then kills it. It blocks the
// calling thread throughout. A failed status query counts as still running, so the child is
// signalled or killed rather than left alone.
void terminate_child(ChildProcess& child) {
  auto ended = child.try_wait();
  if (ended && ended->has_value()) return;
  send_term_through_kill_command(child.pid());
  const auto deadline = Clock::now() + kTerminationPatience;
  while (Clock::now() < deadline) {
    auto state = child.try_wait();
    if (state && state->has_value()) return;
    std::this_thread::sleep_for(kTerminationPoll);
  }
  // The wait after the kill collects the exit status, so no zombie remains.
  child.kill();
  (void)child.wait();
}

bool daemon_autostart_enabled() { return daemon_autostart_enabled_from(std::getenv("WRENBOXD_AUTOSTART")); }

// Autostart is on unless the value is one of four words in any ASCII case: `OFF` turns it off,
// while an unset variable, `2` or `off ` with a trailing space leaves it on. Invalid UTF-8 is
// treated like an unset variable.
bool daemon_autostart_enabled_from(const char* value) {
  std::string_view text = value ? value : "";
  if (!wrenbox_core::is_valid_utf8(text)) text = "";
  std::string lowered = wrenbox_core::ascii_lower(text);
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

std::optional<std::string> endpoint_listen_addr(std::string_view endpoint) {
  if (endpoint.starts_with("https://")) return std::nullopt;
  if (endpoint.starts_with("http://")) endpoint.remove_prefix(7);
  std::string_view authority = wrenbox_core::trim_white_space(endpoint.substr(0, endpoint.find('/')));
  if (authority.empty()) return std::nullopt;
  if (auto address = parse_socket_address(authority)) {
    if (!address->loopback) return std::nullopt;
    return address->text;
  }
  if (authority.starts_with("localhost:")) {
    // The name is replaced by the IPv4 loopback address without a lookup; 10 is the length of
    // `localhost:`. The port goes through the same checks as any other.
    auto address = parse_socket_address("127.0.0.1:" + std::string(authority.substr(10)));
    if (address) return address->text;
  }
  return std::nullopt;
}

std::optional<std::string> current_target_triple() {
#if defined(__x86_64__)
  return std::string("x86_64-unknown-linux-gnu");
#elif defined(__aarch64__)
  return std::string("aarch64-unknown-linux-gnu");
#elif defined(__i386__)
  return std::string("i686-unknown-linux-gnu");
#else
  return std::nullopt;
#endif
}

std::vector<fs::path> daemon_binary_candidates() {
  return daemon_binary_candidates_from(running_executable(), package_dir(), current_target_triple());
}

std::vector<fs::path> daemon_binary_candidates_from(const std::optional<fs::path>& executable,
                                                    const std::optional<fs::path>& package,
                                                    const std::optional<std::string>& triple) {
  std::vector<fs::path> candidates;
  // A root directory is its own parent, so it has no directory beside it to search.
  if (executable && executable->has_parent_path() && executable->parent_path() != *executable) {
    candidates.push_back(executable->parent_path() / executable_name);
  }
  if (!package) return candidates;
  if (triple) candidates.push_back(*package / "binaries" / ("wrenboxd-" + *triple));
  // The package sits at desktop/native in the source tree.
  fs::path root = package->parent_path().parent_path();
  // Stops when the package path is too short to have a source root two levels up. For
  // `/src/desktop/native` the root is `/src`, and the build directories searched are under
  // `/src/target`.
  if (package->parent_path() == *package || root == package->parent_path()) return candidates;
  candidates.push_back(root / "target" / "release" / executable_name);
  if (triple) candidates.push_back(root / "target" / *triple / "release" / executable_name);
  return candidates;
}

StartResult<fs::path> daemon_binary_path() {
  // The variable overrides the search completely: a wrong path is reported as an error and does
  // not fall back to the candidates. Otherwise the first existing candidate wins, so their order
  // is their priority.
  if (const char* bin = std::getenv("WRENBOXD_BIN")) {
    fs::path path(bin);
    if (names_regular_file(path)) return path;
    return std::unexpected("WRENBOXD_BIN points to missing file " + path.string());
  }
  auto candidates = daemon_binary_candidates();
  for (const auto& candidate : candidates) {
    if (names_regular_file(candidate)) return candidate;
  }
  std::string looked;
  for (const auto& candidate : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += candidate.string();
  }
  return std::unexpected("Unable to locate wrenboxd sidecar. Looked in: " + looked);
}

wrenbox_core::Result<wrenbox_core::UniqueFd> open_append(const fs::path& path) {
  // O_APPEND puts each write at the current end, even when several processes hold the log open.
  // O_NOFOLLOW refuses a symbolic link as the last path component, and the mode applies only when
  // the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrenbox_core::fail(wrenbox_core::errno_text(errno));
  return wrenbox_core::UniqueFd(fd);
}

// Logging is optional for the start: every failure here becomes nullopt, and the daemon is spawned
// without that log.
std::optional<wrenbox_core::UniqueFd> daemon_log_file(std::string_view name) {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths || !paths->ensure()) return std::nullopt;
  auto file = open_append(paths->data_dir / name);
  if (!file) return std::nullopt;
  return std::move(*file);
}

StartResult<void> wait_for_daemon(std::string_view endpoint, ChildProcess& child, const HealthProbe& probe,
                                  std::chrono::milliseconds deadline) {
  // The time limit is checked only between rounds, so the call can return later than it by a probe
  // and a pause. Probing comes before the status check, so a healthy answer ends the wait first.
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (probe(endpoint, kProbeLimit)) return {};
    auto state = child.try_wait();
    if (!state) return std::unexpected("checking wrenboxd process status failed: " + state.error().message());
    if (state->has_value()) return std::unexpected("wrenboxd exited before becoming healthy: " + (*state)->text());
    std::this_thread::sleep_for(kSidecarWaitPause);
  }
  return std::unexpected("timed out waiting for wrenboxd at " + std::string(endpoint));
}

// The daemon ends on a fatal error with "Error: " and the outermost text, then, when there
// are any, a blank line, "Caused by:" and each cause on an indented line of its own.
std::optional<std::string> daemon_error_reason(std::string_view written) {
  constexpr std::string_view kErrorLine = "Error: ";
  constexpr std::string_view kCauses = "Caused by:";
  std::optional<std::string> reason;
  bool in_causes = false;
  size_t at = 0;
  while (at < written.size()) {
    size_t end = written.find('\n', at);
    if (end == std::string_view::npos) end = written.size();
    const std::string_view line = written.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(kErrorLine)) {
      // Each new error line starts over, so the last error in the text is the one reported.
      // `Error: cannot listen`, a blank line, `Caused by:` and an indented `address in use` give
      // `cannot listen: address in use`.
      reason = std::string(line.substr(kErrorLine.size()));
      in_causes = false;
    } else if (reason && line == kCauses) {
      in_causes = true;
    } else if (reason && in_causes && (line.starts_with(' ') || line.starts_with('\t'))) {
      const size_t text = line.find_first_not_of(" \t");
      if (text != std::string_view::npos) *reason += ": " + std::string(line.substr(text));
    } else if (!line.empty()) {
      // A blank line leaves the state alone, since one stands before the causes. Other unindented
      // text ends the list, so later indented lines are not taken for causes.
      in_causes = false;
    }
  }
  if (!reason || reason->empty()) return std::nullopt;
  // The log can hold arbitrary bytes, and written_since cuts by bytes, possibly in the middle of a
  // character.
  return wrenbox_core::to_valid_utf8(*reason);
}

namespace {

// A text as the end of a sentence: with a full stop unless it ends with one already.
std::string ended(std::string text) {
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

// The daemon's error log opened for reading at its present end: what a child started now
// writes there comes after this point (the log is appended to by every start).
std::optional<wrenbox_core::UniqueFd> error_log_from_now() {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths) return std::nullopt;
  int fd = ::open((paths->data_dir / "wrenboxd.err.log").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  wrenbox_core::UniqueFd file(fd);
  // The read position belongs to this descriptor alone, so what the child appends through its own
  // does not move it.
  if (::lseek(fd, 0, SEEK_END) < 0) return std::nullopt;
  return file;
}

// What the child wrote on its error stream since `log` was opened, at most the last 64 KiB.
std::string written_since(const std::optional<wrenbox_core::UniqueFd>& log) {
  if (!log) return {};
  constexpr size_t kLimit = 64 * 1024;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(log->get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
    // Trims only beyond 128 KiB, so the text is not shifted on every read. With full reads that
    // happens at 135168 bytes, where the first 69632 are dropped and 64 KiB stay. The last line
    // cuts whatever is still over the limit.
    if (text.size() > 2 * kLimit) text.erase(0, text.size() - kLimit);
  }
  return text.size() > kLimit ? text.substr(text.size() - kLimit) : text;
}

}  // namespace

std::expected<DaemonSidecar, StartFailure> spawn_daemon_sidecar(std::string_view endpoint, const HealthProbe& probe,
                                                                std::chrono::milliseconds deadline) {
  // Each failure carries two texts: a technical one, which the start report prints, and a plain
  // sentence. No child is left running on any failure path.
  auto listen = endpoint_listen_addr(endpoint);
  if (!listen) {
    return std::unexpected(StartFailure{
        "Endpoint `" + std::string(endpoint) + "` is not a local plain HTTP socket; skipping sidecar start",
        "No WrenBox daemon is started for `" + std::string(endpoint) +
            "`, since that address is not a plain HTTP address on this computer."});
  }
  auto program = daemon_binary_path();
  if (!program) return std::unexpected(StartFailure{program.error(), "The WrenBox daemon program was not found."});
  // Opened before the child starts, so that only what this child writes is read back.
  auto error_log = error_log_from_now();
  auto child = [&]() {
    // The log descriptors live only until the child has them.
    auto out = daemon_log_file("wrenboxd.log");
    auto err = daemon_log_file("wrenboxd.err.log");
    // A log that could not be opened is passed as -1 instead of ending the start here.
    return ChildProcess::spawn(*program, {"--listen", *listen}, out ? out->get() : -1, err ? err->get() : -1);
  }();
  if (!child) {
    return std::unexpected(StartFailure{"Starting " + program->string() + ": " + child.error().message(),
                                        ended("The WrenBox daemon could not be started: " + child.error().message())});
  }
  auto waited = wait_for_daemon(endpoint, *child, probe, deadline);
  if (!waited) {
    // Whether the child ended by itself, asked before it is terminated.
    auto state = child->try_wait();
    // A failed status query counts as not having ended by itself.
    const std::optional<ExitStatus> ended_by_itself = state ? *state : std::nullopt;
    terminate_child(*child);
    std::string sentence;
    // Read after the termination, so the child's last words are included. The daemon's own reason
    // is preferred, then its exit status, and only then the elapsed time, in whole seconds: 2500
    // ms reads as 2.
    if (auto reason = daemon_error_reason(written_since(error_log))) {
      sentence = ended("The WrenBox daemon could not start: " + *reason);
    } else if (ended_by_itself) {
      sentence = "The WrenBox daemon ended as it started (" + ended_by_itself->text() + ").";
    } else {
      sentence = "The WrenBox daemon did not answer in the " + std::to_string(deadline.count() / 1000) +
                 " seconds after its start.";
    }
    return std::unexpected(StartFailure{"Started " + program->string() + ", but " + waited.error(), sentence});
  }
  return DaemonSidecar::from_child(std::move(*child));
}

SidecarStart start_unless_answering(std::string_view endpoint, const HealthProbe& probe,
                                    std::chrono::milliseconds deadline) {
  // A daemon that already answers is left alone. The empty sidecar returned for it owns no
  // process, so destroying it does not stop that daemon.
  if (probe(endpoint, kProbeLimit)) return {};
  auto sidecar = spawn_daemon_sidecar(endpoint, probe, deadline);
  if (sidecar) return {std::move(*sidecar), std::nullopt};
  // Another process may have started a daemon at the same endpoint meanwhile, making this child
  // fail. If something answers now, the start counts as done and the failure is dropped.
  if (probe(endpoint, kProbeLimit)) return {};
  return {DaemonSidecar(), std::move(sidecar.error())};
}

void report_failed_start(std::ostream& errors, std::string_view failure) {
  errors << "wrenboxd sidecar auto-start failed: " << failure << std::endl;
}

// A failed start is only written to `errors`; the caller gets an empty sidecar then, as it does
// when autostart is off or a daemon already answers.
DaemonSidecar start_daemon_sidecar_if_needed(const std::function<EndpointResult()>& endpoint_of_environment,
                                             const HealthProbe& probe, std::ostream& errors,
                                             std::chrono::milliseconds deadline) {
  if (!daemon_autostart_enabled()) return {};
  const auto found = endpoint_of_environment();
  if (!found) {
    report_failed_start(errors, found.error());
    return {};
  }
  auto start = start_unless_answering(*found, probe, deadline);
  if (start.failure) report_failed_start(errors, start.failure->text);
  // A member of a local object is not moved implicitly on return, and DaemonSidecar cannot be
  // copied.
  return std::move(start.sidecar);
}

}  // namespace wrenbox_desktop_lib
