// The cost of the daemon's HTTP/2 serving: Health latency (median and 95th percentile of
// sequential calls on one gRPC channel), requests per second under h2load (16 clients of
// 10 streams; from Debian's nghttp2-client), the server's CPU time per call, and its
// threads and descriptors with 1,500 idle clients that have exchanged the HTTP/2 prefaces.
// On the real daemon also what one client costs the others: a small GetMessage's latency
// while another client holds 100 unread 4 MiB replies (against the same call idle), and
// the daemon's resident memory while 200 connections each hold 100 unfinished request
// bodies.
//
//   build/bench/transport_bench [all] [path to wrenboxd]      all of it, in one run
//   build/bench/transport_bench daemon [path to wrenboxd]     the real daemon, seeded store
//   build/bench/transport_bench grpc                          gRPC's own server
//   build/bench/transport_bench http2                         the daemon's HTTP/2 server
//
// grpc and http2 serve Health alone (answered at once, every other method UNIMPLEMENTED) in
// a child process, so they compare the serving alone: grpc with the service code gRPC
// generates, http2 through the daemon's dispatch.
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "raw_http2.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_server/http2_server.h"
#include "wrenbox_server/request_body.h"

namespace {

namespace v1 = wrenbox::v1;
using wrenbox_bench::percentile;
using Clock = std::chrono::steady_clock;

// Calls made before the clock starts, so that connecting the channel and other first-call costs
// stay out of the median and the 95th percentile.
constexpr int kWarmUp = 500;
constexpr int kCalls = 5000;
constexpr int kIdleClients = 1500;
constexpr int kSmallReads = 300;
constexpr int kUnreadReplies = 100;
// Used twice: as the least size of the stored large message, and as the length each unfinished
// request body announces.
constexpr std::size_t kLargeMessage = 4 * 1024 * 1024;
// 200 connections of 100 bodies make 20,000 open requests. At 4 MiB each, whole bodies would come
// to about 78 GiB, hence the ceiling on resident size below.
constexpr int kBodyClients = 200;
constexpr int kBodiesPerClient = 100;
constexpr auto kBodySeconds = std::chrono::seconds(10);
// The bench stops feeding request bodies past this resident size, to spare the machine.
constexpr uint64_t kRssCeilingKib = 3ull * 1024 * 1024;

namespace mail = wrenbox_core::mail_store;
// These ids tie seed() to get_message(): the reads find their messages only while both use the
// same account and hashes.
const std::string kAccount = "bench";
const std::string kInbox = "1001";
const std::string kSmall = "7000001";
const std::string kLarge = "7000002";

// Health and nothing else.
class HealthOnly final : public wrenbox_server::Wrenbox {
 public:
  void health(v1::HealthRequest, Reply<v1::HealthResponse> respond) override {
    v1::HealthResponse response;
    response.set_status("ok");
    respond.reply(response);
  }
// Token pasting builds the message types from the second argument: GetVersion gives
// v1::GetVersionRequest and v1::GetVersionResponse. Because of the override, a name or type that
// does not match the base class fails to compile.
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

// The same on gRPC's own server, as gRPC's generated code serves it.
class StockHealth final : public v1::Wrenbox::CallbackService {
 public:
  // The reactor belongs to the call context, so nothing here frees it. Finishing it before
  // returning answers the call at once, without another thread.
  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* context, const v1::HealthRequest*,
                                   v1::HealthResponse* response) override {
    response->set_status("ok");
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Lifts the soft descriptor limit to the hard one. It has to run before any fork, since children
// inherit the limit: with 1,500 idle clients, this process and the server each hold one descriptor
// per connection.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Serves HealthOnly on the port in this (child) process until SIGTERM.
[[noreturn]] void serve_stub(bool grpc_server, int port) {
  // SIGTERM is blocked before either server starts its threads, because new threads inherit the
  // mask. Otherwise the signal's default action could kill the process instead of waking sigwait.
  // One that arrives early stays pending until sigwait takes it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  int received = 0;
  if (grpc_server) {
    StockHealth service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ::sigwait(&term, &received);
    server->Shutdown();
  } else {
    // The HTTP/2 server is given a socket that is already listening, so it is bound here, to
    // loopback only and in non-blocking mode.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the port cannot be taken the child just exits; the parent notices when measure() gets no
    // Health answer.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      std::_Exit(1);
    }
    auto server = wrenbox_server::Http2Server::start(std::make_shared<HealthOnly>(), wrenbox_core::UniqueFd(fd));
    if (!server) std::_Exit(1);
    ::sigwait(&term, &received);
    (*server)->stop();
  }
  // Leaves without running static destructors or flushing stdio. The fork copied whatever the
  // parent had buffered for stdout, and a normal exit would print that text a second time when
  // output goes to a pipe or file.
  std::_Exit(0);
}

// User plus system CPU time the process has used so far, over all its threads. Callers subtract
// two readings. The pid must name a process that still exists.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold spaces or
  // parentheses, so the split starts after the last ')'. For "123 (a b) S 1 ..." the remaining
  // text is "S 1 ...", whose first word is field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // The counter is the field's number in /proc/pid/stat, starting at 3 to match the cut above.
  // Fields 14 and 15 are the user and system times in clock ticks.
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  // With 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds. One tick is far longer
  // than one call, so the figure is only useful over many calls.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the kernel's own count; -1 means the status had no such line or could not be read.
long threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// One directory entry stands for one open descriptor. The iterator leaves out "." and "..", so no
// correction is needed.
long descriptors_of(pid_t pid) {
  long count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// The machine's load when a figure was taken, printed under it: the figures of a busy
// machine are read against it.
void print_load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  std::printf("   (load average %s %s %s)\n", one.c_str(), five.c_str(), fifteen.c_str());
}

// Takes the latency and CPU figures first, then the cost of idle connections. The address must end
// in ":port", because the raw sockets below need the number. If the server does not answer, it
// prints no figures and the caller carries on.
void measure(pid_t pid, const std::string& address) {
  auto stub = wrenbox_bench::client(address);
  if (!wrenbox_bench::wait_for_health(*stub)) {
    std::fprintf(stderr, "the server did not answer\n");
    return;
  }
  // A ClientContext serves one call only, so each call makes its own; the stub, and with it the
  // channel, is shared by all of them.
  auto health = [&] {
    grpc::ClientContext context;
    v1::HealthResponse response;
    return stub->Health(&context, {}, &response);
  };
  for (int i = 0; i < kWarmUp; ++i) health();
  std::vector<double> micros;
  // Read after the warm-up, so the difference covers only the counted calls. Half a second over
  // 5,000 calls would print as 100 us per call.
  const double cpu_before = cpu_seconds(pid);
  for (int i = 0; i < kCalls; ++i) micros.push_back(wrenbox_bench::timed_call_ms(health) * 1000);
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::printf("Health: p50 %.0f us, p95 %.0f us; server CPU %.0f us per call (%d calls)\n", percentile(micros, 0.5),
              percentile(micros, 0.95), cpu * 1e6 / kCalls, kCalls);
  print_load();

  // The baseline is taken with the bench's gRPC channel already open, so that connection is in
  // both counts and the growth comes from the idle clients.
  const long threads = threads_of(pid);
  const long descriptors = descriptors_of(pid);
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::vector<int> idle;
  // The client's connection preface followed by an empty SETTINGS frame, which HTTP/2 requires as
  // the first frame. The explicit length 9 is needed because the literal begins with a zero byte
  // and would otherwise make an empty string.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  for (int i = 0; i < kIdleClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stops at the first connection that fails, for instance when descriptors run out. The report
    // prints the number reached, not the number wanted.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) break;
    [[maybe_unused]] const ssize_t sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  // Waits for each connection's first bytes from the server. A connect succeeds as soon as the
  // kernel queues it, so without this wait the counts below could miss connections the server had
  // not yet accepted. A silent one costs at most ten seconds.
  for (const int fd : idle) {
    pollfd readable{fd, POLLIN, 0};
    char buffer[256];
    if (::poll(&readable, 1, 10'000) == 1) [[maybe_unused]] const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  }
  std::printf("%zu idle clients: threads %ld -> %ld, descriptors %ld -> %ld\n", idle.size(), threads,
              threads_of(pid), descriptors, descriptors_of(pid));
  print_load();
  // The sockets stay open until both counts are printed; closing them sooner would shrink the
  // figures being measured.
  for (const int fd : idle) ::close(fd);
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Health under h2load: 16 clients of 10 concurrent streams each; the line of its figures.
void h2load_rate(int port) {
  const auto body = std::filesystem::temp_directory_path() / ("wrenbox-h2load-" + std::to_string(::getpid()));
  // Five zero bytes are a gRPC message header for an uncompressed message of length 0, which is a
  // valid empty HealthRequest. The temporary stream closes at the end of the statement, so the
  // file is complete before h2load reads it.
  std::ofstream(body, std::ios::binary) << std::string(5, '\0');
  const std::string command = "h2load -n 300000 -c 16 -m 10 -d " + body.string() +
                              " -H 'content-type: application/grpc' -H 'te: trailers' http://127.0.0.1:" +
                              std::to_string(port) + "/wrenbox.v1.Wrenbox/Health 2>&1";
  FILE* output = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (output != nullptr && std::fgets(buffer, sizeof buffer, output) != nullptr) text += buffer;
  // -1 means the pipe could not be opened. When the shell runs but finds no h2load, the status is
  // some other non-zero value and the shell's message, caught through 2>&1, is what gets printed.
  const int status = output != nullptr ? ::pclose(output) : -1;
  std::filesystem::remove(body);
  const auto finished = text.find("finished in");
  const auto requests = text.find("requests:");
  if (status != 0 || finished == std::string::npos || requests == std::string::npos) {
    std::printf("h2load: not run (%s)\n", status == -1 ? "no h2load" : text.substr(0, 200).c_str());
    return;
  }
  std::printf("h2load Health, 16 clients x 10 streams: %s; %s\n",
              text.substr(finished, text.find('\n', finished) - finished).c_str(),
              text.substr(requests, text.find('\n', requests) - requests).c_str());
  print_load();
}

// Builds a record and its matching raw text. Padding goes in whole lines of 31 bytes, so the text
// ends between 0 and 30 bytes above the size asked for, and record.size is taken from the finished
// text.
std::pair<mail::MessageRecord, std::string> message(const std::string& envelope_hash, std::size_t size) {
  mail::MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  record.envelope_hash = envelope_hash;
  record.message_id = envelope_hash + "@bench.example";
  record.thread_id = record.message_id;
  record.subject = "Message " + envelope_hash;
  record.timestamp = 1600000000;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject + "\r\n\r\n";
  while (raw.size() < size) raw += "A line of the message's text.\r\n";
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

// Fills a fresh store under root before the daemon starts; the store object is gone by the time
// this returns. The mailbox is written before the two messages that name it.
bool seed(const std::filesystem::path& root) {
  const auto data = root / "data" / "wrenbox";
  const mail::MailStore store(data / "wrenbox.sqlite3", data / "mail");
  if (!store.initialize()) return false;
  mail::MailboxRecord inbox{kAccount, kInbox, "INBOX", "INBOX", std::nullopt, "Inbox", true, 2, 0, "{}"};
  if (!store.cache().upsert_mailboxes({inbox})) return false;
  return store.cache().store_messages_batch({message(kSmall, 2000), message(kLarge, kLargeMessage)}).has_value();
}

v1::GetMessageRequest get_message(const std::string& envelope_hash) {
  v1::GetMessageRequest request;
  request.set_account_id(kAccount);
  request.set_envelope_hash(envelope_hash);
  return request;
}

// Median of 300 sequential reads of the small message, in microseconds.
double small_read_p50(v1::Wrenbox::Stub& stub) {
  std::vector<double> micros;
  for (int i = 0; i < kSmallReads; ++i) {
    micros.push_back(1000 * wrenbox_bench::timed_call_ms([&] {
      grpc::ClientContext context;
      v1::GetMessageResponse response;
      return stub.GetMessage(&context, get_message(kSmall), &response);
    }));
  }
  return percentile(micros, 0.5);
}

// Drives the raw clients in turn from the calling thread, pausing 5 ms between rounds. The enough
// callback is asked before each round and can end the loop early; the default never does.
void pump_for(std::vector<std::unique_ptr<wrenbox_bench::RawHttp2>>& clients, std::chrono::milliseconds how_long,
              const std::function<bool()>& enough = [] { return false; }) {
  const auto until = Clock::now() + how_long;
  while (Clock::now() < until && !enough()) {
    for (auto& client : clients) client->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A small read's latency idle, and while another client holds 100 unread large replies.
void small_read_beside_unread_replies(wrenbox_bench::DaemonChild& daemon) {
  auto stub = wrenbox_bench::client(daemon.address());
  small_read_p50(*stub);  // warm-up
  const double idle = small_read_p50(*stub);
  const int port = std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
  std::vector<std::unique_ptr<wrenbox_bench::RawHttp2>> hoarder;
  hoarder.push_back(std::make_unique<wrenbox_bench::RawHttp2>(port, 0));
  const std::string request = wrenbox_server::grpc_message(get_message(kLarge).SerializeAsString());
  for (int i = 0; i < kUnreadReplies; ++i) {
    hoarder.front()->request("/wrenbox.v1.Wrenbox/GetMessage", request, request.size(), true);
  }
  // Gives the requests time to reach the daemon and the replies time to pile up before the second
  // reading. The hoarder lives to the end of the function, so its connection is still open during
  // that reading.
  pump_for(hoarder, std::chrono::seconds(2));
  const double beside = small_read_p50(*stub);
  std::printf("small GetMessage p50: idle %.0f us; beside a client with %d unread %zu MiB replies %.0f us "
              "(daemon resident %.1f MiB)\n",
              idle, kUnreadReplies, kLargeMessage >> 20, beside, mib(daemon.rss_kib()));
  print_load();
}

// The daemon's memory while 200 connections each hold 100 request bodies that never end
// (each announces a 4 MiB message), and after they have gone.
void unfinished_bodies(wrenbox_bench::DaemonChild& daemon) {
  const uint64_t before = daemon.rss_kib();
  const int port = std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
  std::vector<std::unique_ptr<wrenbox_bench::RawHttp2>> clients;
  // One flag byte, then the length in four big-endian bytes: 0x00400000 is 4,194,304.
  const std::string prefix{0, 0, 0x40, 0, 0};  // a message of 4 MiB announced
  for (int c = 0; c < kBodyClients; ++c) {
    clients.push_back(std::make_unique<wrenbox_bench::RawHttp2>(port, 65535));
    for (int s = 0; s < kBodiesPerClient; ++s) {
      // The stated total is 5 + 4,194,304 - 1 = 4,194,308 bytes, one short of the whole message,
      // and the last argument is false where the finished requests above pass true. The message
      // therefore cannot become complete.
      clients.back()->request("/wrenbox.v1.Wrenbox/Health", prefix, prefix.size() + kLargeMessage - 1, false);
    }
  }
  uint64_t peak = 0;
  // The stop check doubles as the sampler: resident size is read once per round, and the highest
  // reading is kept. A spike between two rounds can be missed.
  pump_for(clients, kBodySeconds, [&] {
    peak = std::max(peak, daemon.rss_kib());
    return peak > kRssCeilingKib;
  });
  // Health is timed on a new channel while the bodies are still held. There is no warm-up, but the
  // median hides the slow first call.
  auto stub = wrenbox_bench::client(daemon.address());
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    micros.push_back(1000 * wrenbox_bench::timed_call_ms([&] {
      grpc::ClientContext context;
      v1::HealthResponse response;
      return stub->Health(&context, {}, &response);
    }));
  }
  // Must be read before the clients are destroyed, or it would no longer show the memory held for
  // them.
  const uint64_t holding = daemon.rss_kib();
  clients.clear();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%d connections x %d unfinished bodies for %lld s: daemon resident %.1f MiB before, peak %.1f MiB%s, "
              "%.1f MiB while held (Health p50 %.0f us), %.1f MiB 3 s after they closed\n",
              kBodyClients, kBodiesPerClient, static_cast<long long>(kBodySeconds.count()), mib(before), mib(peak),
              peak > kRssCeilingKib ? " (stopped at the ceiling)" : "", mib(holding), percentile(micros, 0.5),
              mib(daemon.rss_kib()));
  print_load();
}

// Runs one stand-alone server in a child and measures it from the parent. The port is picked
// before the fork so both sides know it, and the child never gets past serve_stub. At the end
// SIGTERM releases its sigwait, and waitpid makes sure it is gone before another server is
// started.
int stub_server(const std::string& mode) {
  const int port = wrenbox_bench::free_port();
  const pid_t child = ::fork();
  if (child == 0) serve_stub(mode == "grpc", port);
  std::printf("-- %s\n", mode == "grpc" ? "gRPC's own server (generated service)" : "the daemon's HTTP/2 server");
  measure(child, "127.0.0.1:" + std::to_string(port));
  h2load_rate(port);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}

// The process id in the directory name keeps simultaneous runs apart. The store has to be seeded
// before the daemon is started on it.
int real_daemon(const std::string& binary) {
  const auto root = std::filesystem::temp_directory_path() / ("wrenbox-transport-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  if (!seed(root)) {
    std::fprintf(stderr, "seeding the store failed\n");
    return 1;
  }
  std::printf("-- the real daemon\n");
  return wrenbox_bench::with_daemon(binary, root, [](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub&) {
    // The order matters: each step runs against the same daemon, so memory left behind by one
    // shows in the next. The unfinished bodies, which load it most, come last.
    measure(daemon.pid(), daemon.address());
    const int port = std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
    h2load_rate(port);
    small_read_beside_unread_replies(daemon);
    unfinished_bodies(daemon);
  });
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  const std::string mode = argc > 1 ? argv[1] : "all";
  // Without a path argument, the binary named at build time is used.
  if (mode == "daemon") return real_daemon(argc > 2 ? argv[2] : WRENBOXD_BINARY);
  if (mode == "grpc" || mode == "http2") return stub_server(mode);
  if (mode != "all") {
    std::fprintf(stderr, "usage: %s [all [wrenboxd] | daemon [wrenboxd] | grpc | http2]\n", argv[0]);
    return 2;
  }
  std::printf("%u hardware threads\n", std::thread::hardware_concurrency());
  // Both stub runs return 0 even when a measurement was skipped, so the exit code of a full run is
  // that of the daemon part.
  stub_server("grpc");
  stub_server("http2");
  return real_daemon(argc > 2 ? argv[2] : WRENBOXD_BINARY);
}
