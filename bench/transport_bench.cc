// The cost of the daemon's HTTP/2 serving: Health latency (median and 95th percentile of
// sequential calls on one gRPC channel), the server's CPU time per call, and its threads
// and descriptors with 1,500 idle clients that have exchanged the HTTP/2 prefaces.
//
//   build/bench/transport_bench daemon [path to wrenboxd]   the real daemon, empty store
//   build/bench/transport_bench grpc                        gRPC's own server
//   build/bench/transport_bench http2                       the daemon's HTTP/2 server
//
// grpc and http2 serve the same router-level service (Health answered at once, every
// other method UNIMPLEMENTED) in a child process, so they compare the serving alone.
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "wrenbox_server/http2_server.h"
#include "wrenbox_server/server.h"

namespace {

namespace v1 = wrenbox::v1;
using wrenbox_bench::percentile;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 500;
constexpr int kCalls = 5000;
constexpr int kIdleClients = 1500;

// Health and nothing else.
class HealthOnly final : public wrenbox_server::Wrenbox {
 public:
  void health(v1::HealthRequest, Reply<v1::HealthResponse> respond) override {
    v1::HealthResponse response;
    response.set_status("ok");
    respond.reply(response);
  }
#define WRENBOX_BENCH_UNIMPLEMENTED(name, Message)                                           \
  void name(v1::Message##Request, Reply<v1::Message##Response> respond) override {         \
    respond.fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));                        \
  }
  WRENBOX_BENCH_UNIMPLEMENTED(get_version, GetVersion)
  WRENBOX_BENCH_UNIMPLEMENTED(get_daemon_settings, GetDaemonSettings)
  WRENBOX_BENCH_UNIMPLEMENTED(update_daemon_settings, UpdateDaemonSettings)
  WRENBOX_BENCH_UNIMPLEMENTED(sync, Sync)
  WRENBOX_BENCH_UNIMPLEMENTED(list_accounts, ListAccounts)
  WRENBOX_BENCH_UNIMPLEMENTED(list_mailboxes, ListMailboxes)
  WRENBOX_BENCH_UNIMPLEMENTED(list_messages, ListMessages)
  WRENBOX_BENCH_UNIMPLEMENTED(list_threads, ListThreads)
  WRENBOX_BENCH_UNIMPLEMENTED(get_thread, GetThread)
  WRENBOX_BENCH_UNIMPLEMENTED(get_message, GetMessage)
  WRENBOX_BENCH_UNIMPLEMENTED(set_flags, SetFlags)
  WRENBOX_BENCH_UNIMPLEMENTED(copy_message, CopyMessage)
  WRENBOX_BENCH_UNIMPLEMENTED(move_message, MoveMessage)
  WRENBOX_BENCH_UNIMPLEMENTED(delete_message, DeleteMessage)
  WRENBOX_BENCH_UNIMPLEMENTED(list_pending_operations, ListPendingOperations)
  WRENBOX_BENCH_UNIMPLEMENTED(retry_pending_operation, RetryPendingOperation)
  WRENBOX_BENCH_UNIMPLEMENTED(enqueue_send, EnqueueSend)
  WRENBOX_BENCH_UNIMPLEMENTED(list_outbox, ListOutbox)
  WRENBOX_BENCH_UNIMPLEMENTED(flush_outbox, FlushOutbox)
  WRENBOX_BENCH_UNIMPLEMENTED(delete_outbox_message, DeleteOutboxMessage)
#undef WRENBOX_BENCH_UNIMPLEMENTED
};

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Serves HealthOnly on the port in this (child) process until SIGTERM.
[[noreturn]] void serve_stub(bool grpc_server, int port) {
  auto service = std::make_shared<HealthOnly>();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  int received = 0;
  if (grpc_server) {
    wrenbox_server::WrenboxServer router(service);
    grpc::ServerBuilder builder;
    wrenbox_server::WrenboxServer::configure(builder);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&router);
    auto server = builder.BuildAndStart();
    ::sigwait(&term, &received);
    server->Shutdown();
  } else {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      std::_Exit(1);
    }
    auto server = wrenbox_server::Http2Server::start(service, wrenbox_core::UniqueFd(fd));
    if (!server) std::_Exit(1);
    ::sigwait(&term, &received);
    (*server)->stop();
  }
  std::_Exit(0);
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

long descriptors_of(pid_t pid) {
  long count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

void measure(pid_t pid, const std::string& address) {
  auto stub = wrenbox_bench::client(address);
  if (!wrenbox_bench::wait_for_health(*stub)) {
    std::fprintf(stderr, "the server did not answer\n");
    return;
  }
  auto health = [&] {
    grpc::ClientContext context;
    v1::HealthResponse response;
    return stub->Health(&context, {}, &response);
  };
  for (int i = 0; i < kWarmUp; ++i) health();
  std::vector<double> micros;
  const double cpu_before = cpu_seconds(pid);
  for (int i = 0; i < kCalls; ++i) micros.push_back(wrenbox_bench::timed_call_ms(health) * 1000);
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::printf("Health: p50 %.0f us, p95 %.0f us; server CPU %.0f us per call (%d calls)\n", percentile(micros, 0.5),
              percentile(micros, 0.95), cpu * 1e6 / kCalls, kCalls);

  const long threads = threads_of(pid);
  const long descriptors = descriptors_of(pid);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<int> idle;
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  for (int i = 0; i < kIdleClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) break;
    [[maybe_unused]] const ssize_t sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  for (const int fd : idle) {
    pollfd readable{fd, POLLIN, 0};
    char buffer[256];
    if (::poll(&readable, 1, 10'000) == 1) [[maybe_unused]] const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  }
  std::printf("%zu idle clients: threads %ld -> %ld, descriptors %ld -> %ld\n", idle.size(), threads,
              threads_of(pid), descriptors, descriptors_of(pid));
  for (const int fd : idle) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "daemon") {
    const std::string binary = argc > 2 ? argv[2] : WRENBOXD_BINARY;
    const auto root = std::filesystem::temp_directory_path() / ("wrenbox-transport-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    return wrenbox_bench::with_daemon(binary, root, [](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub&) {
      measure(daemon.pid(), daemon.address());
    });
  }
  if (mode != "grpc" && mode != "http2") {
    std::fprintf(stderr, "usage: %s daemon [wrenboxd] | grpc | http2\n", argv[0]);
    return 2;
  }
  const int port = wrenbox_bench::free_port();
  const pid_t child = ::fork();
  if (child == 0) serve_stub(mode == "grpc", port);
  measure(child, "127.0.0.1:" + std::to_string(port));
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
