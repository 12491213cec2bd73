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
  std::string text;
  bool loopback = false;
};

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

bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Runs `kill -TERM <pid>` with the program's own standard streams and waits for it.
void send_term_through_kill_command(pid_t pid) {
  std::string program = "kill", option = "-TERM", id = std::to_string(pid);
  char* argv[] = {program.data(), option.data(), id.data(), nullptr};
  pid_t kill_pid = -1;
  if (posix_spawnp(&kill_pid, "kill", nullptr, nullptr, argv, environ) != 0) return;
  int raw = 0;
  while (::waitpid(kill_pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

DaemonSidecar DaemonSidecar::from_child(ChildProcess child) {
  DaemonSidecar sidecar;
  sidecar.child_.emplace(std::move(child));
  return sidecar;
}

DaemonSidecar::DaemonSidecar(DaemonSidecar&& other) noexcept : child_(other.take()) {}

DaemonSidecar& DaemonSidecar::operator=(DaemonSidecar&& other) noexcept {
  if (this != &other) {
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

std::optional<ExitStatus> DaemonSidecar::reap_if_ended() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  auto state = child_->try_wait();
  if (!state || !state->has_value()) return std::nullopt;
  const ExitStatus status = **state;
  child_.reset();
  return status;
}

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
  child.kill();
  (void)child.wait();
}

bool daemon_autostart_enabled() { return daemon_autostart_enabled_from(std::getenv("WRENBOXD_AUTOSTART")); }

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
  if (executable && executable->has_parent_path() && executable->parent_path() != *executable) {
    candidates.push_back(executable->parent_path() / executable_name);
  }
  if (!package) return candidates;
  if (triple) candidates.push_back(*package / "binaries" / ("wrenboxd-" + *triple));
  // The package sits at desktop/native in the source tree.
  fs::path root = package->parent_path().parent_path();
  if (package->parent_path() == *package || root == package->parent_path()) return candidates;
  candidates.push_back(root / "target" / "release" / executable_name);
  if (triple) candidates.push_back(root / "target" / *triple / "release" / executable_name);
  return candidates;
}

StartResult<fs::path> daemon_binary_path() {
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrenbox_core::fail(wrenbox_core::errno_text(errno));
  return wrenbox_core::UniqueFd(fd);
}

std::optional<wrenbox_core::UniqueFd> daemon_log_file(std::string_view name) {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths || !paths->ensure()) return std::nullopt;
  auto file = open_append(paths->data_dir / name);
  if (!file) return std::nullopt;
  return std::move(*file);
}

StartResult<void> wait_for_daemon(std::string_view endpoint, ChildProcess& child, const HealthProbe& probe,
                                  std::chrono::milliseconds deadline) {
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

StartResult<DaemonSidecar> spawn_daemon_sidecar(std::string_view endpoint, const HealthProbe& probe,
                                                std::chrono::milliseconds deadline) {
  auto listen = endpoint_listen_addr(endpoint);
  if (!listen) {
    return std::unexpected("Endpoint `" + std::string(endpoint) +
                           "` is not a local plain HTTP socket; skipping sidecar start");
  }
  auto program = daemon_binary_path();
  if (!program) return std::unexpected(program.error());
  auto child = [&]() {
    // The log descriptors live only until the child has them.
    auto out = daemon_log_file("wrenboxd.log");
    auto err = daemon_log_file("wrenboxd.err.log");
    return ChildProcess::spawn(*program, {"--listen", *listen}, out ? out->get() : -1, err ? err->get() : -1);
  }();
  if (!child) return std::unexpected("Starting " + program->string() + ": " + child.error().message());
  auto waited = wait_for_daemon(endpoint, *child, probe, deadline);
  if (!waited) {
    terminate_child(*child);
    return std::unexpected("Started " + program->string() + ", but " + waited.error());
  }
  return DaemonSidecar::from_child(std::move(*child));
}

SidecarStart start_unless_answering(std::string_view endpoint, const HealthProbe& probe,
                                    std::chrono::milliseconds deadline) {
  if (probe(endpoint, kProbeLimit)) return {};
  auto sidecar = spawn_daemon_sidecar(endpoint, probe, deadline);
  if (sidecar) return {std::move(*sidecar), std::nullopt};
  if (probe(endpoint, kProbeLimit)) return {};
  return {DaemonSidecar(), std::move(sidecar.error())};
}

void report_failed_start(std::ostream& errors, std::string_view failure) {
  errors << "wrenboxd sidecar auto-start failed: " << failure << std::endl;
}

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
  if (start.failure) report_failed_start(errors, *start.failure);
  return std::move(start.sidecar);
}

}  // namespace wrenbox_desktop_lib
