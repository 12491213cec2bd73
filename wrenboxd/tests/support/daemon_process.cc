#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback_listener.h"
#include "wrenbox_core/files.h"

namespace wrenboxd::testing {
namespace {

int times_in(std::string_view haystack, std::string_view text) {
  int count = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace

TestHome::TestHome() { std::filesystem::create_directories(home()); }

void TestHome::write_accounts_file(const std::string& text) const {
  std::filesystem::create_directories(accounts_file().parent_path());
  wrenbox_core::testing::write_file(accounts_file(), text);
}

ListeningSocket::ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

ListeningSocket::~ListeningSocket() { ::close(fd_); }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

DaemonProcess::DaemonProcess(const TestHome& home, std::vector<std::string> arguments, Environment environment,
                             std::vector<std::string> launcher) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_texts = {
      "PATH=/usr/bin:/bin",
      "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_DATA_HOME=" + home.data_home().string(),
      "HOME=" + home.home().string(),
  };
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env_texts.push_back(std::string(passed) + "=" + value);
  }
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);

  arguments.insert(arguments.begin(), WRENBOXD_BINARY);
  arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("cannot start wrenboxd");
  collector_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { collect(out_fd, err_fd); });
}

DaemonProcess::~DaemonProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (collector_.joinable()) collector_.join();
}

void DaemonProcess::collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_text_, &err_text_};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(buffer, static_cast<size_t>(n));
        output_changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  output_changed_.notify_all();
}

bool DaemonProcess::wait_for_error_output(std::string_view text, std::chrono::seconds patience) {
  return wait_for_error_output_times(text, 1, patience);
}

bool DaemonProcess::wait_for_error_output_times(std::string_view text, int times, std::chrono::seconds patience) {
  auto seen = [&] { return times_in(err_text_, text) >= times; };
  std::unique_lock lock(mutex_);
  return output_changed_.wait_for(lock, patience, [&] { return seen() || finished_; }) && seen();
}

int DaemonProcess::wait_exit(std::chrono::seconds patience) {
  if (exit_status_) return *exit_status_;
  {
    std::unique_lock lock(mutex_);
    if (!output_changed_.wait_for(lock, patience, [&] { return finished_; })) return -1;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_status_;
}

void DaemonProcess::send_signal(int signal_number) { ::kill(pid_, signal_number); }

namespace {

// Whether every thread of the process reads stopped ("T") in /proc: the state is the field
// after the command name, which ends at the line's last ')'. False when the process is gone.
bool every_thread_stopped(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  bool any = false;
  for (const auto& task : tasks) {
    const std::string stat = wrenbox_core::testing::read_file((task.path() / "stat").string());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    if (stat[name_end + 2] != 'T') return false;
    any = true;
  }
  return any;
}

}  // namespace

bool DaemonProcess::stand_still(std::chrono::seconds patience) {
  send_signal(SIGSTOP);
  return wrenbox_core::testing::eventually([&] { return every_thread_stopped(pid_); }, patience);
}

std::string DaemonProcess::standard_error() {
  std::lock_guard lock(mutex_);
  return err_text_;
}

int DaemonProcess::error_output_times(std::string_view text) {
  std::lock_guard lock(mutex_);
  return times_in(err_text_, text);
}

std::string DaemonProcess::standard_output() {
  std::lock_guard lock(mutex_);
  return out_text_;
}

std::unique_ptr<wrenbox::v1::Wrenbox::Stub> connect(const std::string& address) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return wrenbox::v1::Wrenbox::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
}

bool wait_until_serving(const std::string& address) {
  auto stub = connect(address);
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + kPatience);
  wrenbox::v1::HealthResponse response;
  return stub->Health(&context, {}, &response).ok() && response.status() == "ok";
}

wrenbox_core::UniqueFd connect_to(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  wrenbox_core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return {};
  return socket;
}

bool wait_until_listening(const std::string& address) {
  return wrenbox_core::testing::eventually([&] { return connect_to(address).valid(); }, kPatience);
}

}  // namespace wrenboxd::testing
