// The real wrenboxd as a child process of a benchmark, and the gRPC client pieces the
// benchmarks that talk to it share: a free loopback port, a channel of its own per
// client, the wait for the daemon to answer, and latency percentiles.
#pragma once

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_proto/reply_limit.h"

extern char** environ;

namespace wrenbox_bench {

inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// wrenboxd with its configuration under root/config and its data under root/data, the
// rest of the benchmark's environment inherited (SSL_CERT_FILE among it). Its log goes to
// root/wrenboxd.log, filtered by WRENBOX_BENCH_LOG when set (e.g. "warn,imap=debug"),
// otherwise at warn. Stopped with SIGTERM when the object goes.
class DaemonChild {
 public:
  DaemonChild(const std::string& binary, const std::filesystem::path& root)
      : address_("127.0.0.1:" + std::to_string(free_port())) {
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (root / "config").string(),
                                            "XDG_DATA_HOME=" + (root / "data").string(), "HOME=" + root.string(),
                                            std::string("WRENBOX_LOG=") + log_filter()};
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME" && name != "HOME" && name != "WRENBOX_LOG")
        environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string flag = "--listen", listen = address_, program = binary;
    char* argv[] = {program.data(), flag.data(), listen.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "wrenboxd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DaemonChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  static std::string log_filter() {
    const char* filter = std::getenv("WRENBOX_BENCH_LOG");
    return filter ? filter : "warn";
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  // The process's peak resident set (VmHWM) in KiB, 0 when it cannot be read.
  uint64_t peak_rss_kib() const { return status_kib("VmHWM:"); }
  // The process's resident set now (VmRSS) in KiB, 0 when it cannot be read.
  uint64_t rss_kib() const { return status_kib("VmRSS:"); }
  // The CPU time the process used so far, user and system, in seconds; 0 when unknown.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces, in parentheses: utime and
    // stime are the 12th and 13th of them.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
      if (i >= 12) ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The threads the process has now.
  uint64_t threads() const { return status_kib("Threads:"); }

 private:
  uint64_t status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    }
    return 0;
  }

  std::string address_;
  pid_t pid_ = -1;
};

inline std::unique_ptr<wrenbox::v1::Wrenbox::Stub> client(const std::string& address) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // As the daemon's own clients do: a message's reply may exceed gRPC's default 4 MiB.
  arguments.SetMaxReceiveMessageSize(wrenbox_proto::kMaxReplyMessageBytes);
  // A distinct argument per client keeps gRPC from sharing one connection among them.
  static std::atomic<int> next_client{0};
  arguments.SetInt("bench.client", next_client++);
  return wrenbox::v1::Wrenbox::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
}

// Saves the accounts file of a daemon run under root (where DaemonChild's environment puts
// it) with these accounts and no periodic sync (its longest interval), so that only what
// the bench asks for reaches a server. False, with the reason on standard error, when it
// cannot be saved.
inline bool save_accounts(const std::filesystem::path& root,
                          std::vector<wrenbox_core::account_store::AccountConfig> accounts) {
  namespace account_store = wrenbox_core::account_store;
  account_store::AccountStoreFile file;
  file.daemon.sync_interval =
      wrenbox_core::Duration::from_seconds(account_store::DaemonConfig::kMaxSyncIntervalSeconds);
  file.accounts = std::move(accounts);
  auto saved = account_store::AccountStore(root / "config" / "wrenbox" / "accounts.toml").save_file(file);
  if (!saved) std::fprintf(stderr, "accounts.toml: %s\n", saved.error().chain_text().c_str());
  return saved.has_value();
}

// Asks Health until the daemon answers, for at most about 30 s.
inline bool wait_for_health(wrenbox::v1::Wrenbox::Stub& stub) {
  for (int i = 0; i < 600; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    wrenbox::v1::HealthResponse response;
    if (stub.Health(&context, {}, &response).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts the daemon on root's data, waits for it to answer, runs `measure` and stops it;
// root is removed when all went well, unless `keep_root`. The exit status of the benchmark.
inline int with_daemon(const std::string& binary, const std::filesystem::path& root,
                       const std::function<void(DaemonChild&, wrenbox::v1::Wrenbox::Stub&)>& measure,
                       bool keep_root = false) {
  int status = 1;
  {
    DaemonChild daemon(binary, root);
    auto stub = client(daemon.address());
    if (daemon.started() && wait_for_health(*stub)) {
      measure(daemon, *stub);
      status = 0;
    } else {
      std::fprintf(stderr, "the daemon did not answer; see %s\n", (root / "wrenboxd.log").c_str());
    }
  }
  std::error_code ignored;
  if (status == 0 && !keep_root) std::filesystem::remove_all(root, ignored);
  return status;
}

// The whole number in the environment variable `name`, or `fallback` when it is not set.
inline int env_or(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::stoi(text) : fallback;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The time of one call in milliseconds, or a negative number when it failed.
inline double timed_call_ms(const std::function<grpc::Status()>& call) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = call().ok();
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ok ? millis : -1;
}

// ListThreads' first page (the daemon's default page size), account-wide when mailbox is empty.
inline grpc::Status list_threads_first_page(wrenbox::v1::Wrenbox::Stub& stub, const std::string& account,
                                            const std::string& mailbox) {
  wrenbox::v1::ListThreadsRequest request;
  request.set_account_id(account);
  request.set_mailbox(mailbox);
  grpc::ClientContext context;
  wrenbox::v1::ListThreadsResponse response;
  return stub.ListThreads(&context, request, &response);
}

}  // namespace wrenbox_bench
