// Request latency of the real daemon over gRPC on loopback, with 100,000 messages in its
// store: median and 95th percentile of ListThreads (first page of the INBOX), ListMessages
// with a full-text query, GetMessage and Health, then ListThreads requests per second
// with 8 concurrent clients, each on its own channel.
//
//   build/bench/daemon_rpc_bench [path to wrenboxd]
//
// The store is written through the mail store's batch writes into a temporary data
// directory, the daemon is started on it as a child process and stopped with SIGTERM,
// and the directory is removed at the end. WRENBOX_BENCH_MESSAGES sets another size.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_core/mail_store/mail_store.h"

extern char** environ;

namespace {

namespace v1 = wrenbox::v1;
namespace mail = wrenbox_core::mail_store;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench";
const std::string kInbox = "1001";
constexpr int kSamples = 400;
constexpr int kClients = 8;
constexpr auto kThroughputRun = std::chrono::seconds(10);

constexpr const char* kWords[] = {"the",    "project", "review", "please", "attached", "schedule", "thanks",
                                  "budget", "draft",   "team",   "update", "tomorrow", "question", "notes"};

// One message of a mailbox where about one message in three answers a recent one.
std::pair<mail::MessageRecord, std::string> synthetic(size_t i, std::mt19937_64& random,
                                                      std::vector<std::string>& thread_of) {
  mail::MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  record.envelope_hash = std::to_string(7000000 + i);
  record.message_id = "m" + std::to_string(i) + "@bench.example";
  record.thread_id = record.message_id;
  if (i > 0 && random() % 3 == 0) {
    const size_t parent = i - 1 - random() % std::min<size_t>(i, 200);
    record.in_reply_to = "m" + std::to_string(parent) + "@bench.example";
    record.parent_message_id = record.in_reply_to;
    record.thread_id = thread_of[parent];
    record.references = {record.thread_id};
  }
  thread_of.push_back(record.thread_id);
  record.subject = "Report " + std::to_string(i % 997);
  record.from_addr = "Person " + std::to_string(i % 89) + " <p" + std::to_string(i % 89) + "@bench.example>";
  record.to_addr = "me@bench.example";
  record.timestamp = 1600000000 + static_cast<int64_t>(i) * 300;
  record.flags = random() % 4 == 0 ? 0 : mail::kFlagSeen;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  while (record.body_text.size() < 800 + random() % 3000) {
    record.body_text += kWords[random() % std::size(kWords)];
    record.body_text += ' ';
  }
  if (i % 5003 == 11) record.body_text += "zeppelin";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject + "\r\nFrom: " +
                    record.from_addr + "\r\n\r\n" + record.body_text + "\r\n";
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

bool seed(const mail::MailStore& store, size_t count) {
  if (!store.initialize()) return false;
  mail::MailboxRecord inbox{kAccount, kInbox, "INBOX", "INBOX", std::nullopt, "Inbox", true, count, 0, "{}"};
  if (!store.upsert_mailboxes({inbox})) return false;
  std::mt19937_64 random(7);
  std::vector<std::string> thread_of;
  std::vector<std::pair<mail::MessageRecord, std::string>> batch;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(synthetic(i, random, thread_of));
    if (batch.size() == 1000 || i + 1 == count) {
      if (auto stored = store.store_messages_batch(batch); !stored) {
        std::fprintf(stderr, "seeding failed: %s\n", stored.error().chain_text().c_str());
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The daemon as a child process with the benchmark's directories; its log goes to a file.
pid_t start_daemon(const std::string& binary, const std::filesystem::path& root, const std::string& address) {
  std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (root / "config").string(),
                                          "XDG_DATA_HOME=" + (root / "data").string(), "HOME=" + root.string(),
                                          "WRENBOX_LOG=warn"};
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string flag = "--listen", listen = address, program = binary;
  char* argv[] = {program.data(), flag.data(), listen.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (root / "wrenboxd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::unique_ptr<v1::Wrenbox::Stub> client(const std::string& address) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A distinct argument per client keeps gRPC from sharing one connection among them.
  static std::atomic<int> next_client{0};
  arguments.SetInt("bench.client", next_client++);
  return v1::Wrenbox::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
}

bool wait_for_health(v1::Wrenbox::Stub& stub) {
  for (int i = 0; i < 600; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    v1::HealthResponse response;
    if (stub.Health(&context, {}, &response).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Times one call kSamples times after a short warm-up; prints median and p95 in ms.
void latency(const char* name, const std::function<grpc::Status()>& call) {
  for (int i = 0; i < 10; ++i) call();
  std::vector<double> millis;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = Clock::now();
    grpc::Status status = call();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!status.ok()) {
      std::printf("%-34s failed: %s\n", name, status.error_message().c_str());
      return;
    }
  }
  std::printf("%-34s median %8.3f ms   p95 %8.3f ms\n", name, percentile(millis, 0.5), percentile(millis, 0.95));
}

v1::ListThreadsRequest first_thread_page() {
  v1::ListThreadsRequest request;
  request.set_account_id(kAccount);
  request.set_mailbox("INBOX");
  return request;
}

void throughput(const std::string& address) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto stub = client(address);
      const v1::ListThreadsRequest request = first_thread_page();
      while (!stop.load()) {
        grpc::ClientContext context;
        v1::ListThreadsResponse response;
        (stub->ListThreads(&context, request, &response).ok() ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(kThroughputRun);
  stop = true;
  for (auto& thread : clients) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ListThreads, %d clients: %.0f requests/s (%ld requests, %ld failed, %.1f s)\n", kClients,
              static_cast<double>(done.load()) / seconds, done.load(), failed.load(), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const char* size_text = std::getenv("WRENBOX_BENCH_MESSAGES");
  const size_t count = size_text ? std::stoul(size_text) : 100000;

  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-rpc-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  const std::filesystem::path data = root / "data" / "wrenbox";
  mail::MailStore store(data / "wrenbox.sqlite3", data / "mail");
  const auto seeding = Clock::now();
  if (!seed(store, count)) return 1;
  std::printf("%zu messages seeded in %.1f s; %u hardware threads\n", count,
              std::chrono::duration<double>(Clock::now() - seeding).count(), std::thread::hardware_concurrency());

  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  const pid_t daemon = start_daemon(binary, root, address);
  auto stub = client(address);
  int status = 1;
  if (daemon > 0 && wait_for_health(*stub)) {
    latency("Health", [&] {
      grpc::ClientContext context;
      v1::HealthResponse response;
      return stub->Health(&context, {}, &response);
    });
    latency("ListThreads (INBOX, first page)", [&] {
      grpc::ClientContext context;
      v1::ListThreadsResponse response;
      return stub->ListThreads(&context, first_thread_page(), &response);
    });
    for (const char* word : {"zeppelin", "budget"}) {
      v1::ListMessagesRequest request;
      request.set_account_id(kAccount);
      request.set_mailbox("INBOX");
      request.set_query(word);
      latency((std::string("ListMessages query=") + word).c_str(), [&] {
        grpc::ClientContext context;
        v1::ListMessagesResponse response;
        return stub->ListMessages(&context, request, &response);
      });
    }
    std::mt19937_64 random(11);
    latency("GetMessage (random, with raw)", [&] {
      v1::GetMessageRequest request;
      request.set_account_id(kAccount);
      request.set_envelope_hash(std::to_string(7000000 + random() % count));
      grpc::ClientContext context;
      v1::GetMessageResponse response;
      return stub->GetMessage(&context, request, &response);
    });
    throughput(address);
    status = 0;
  } else {
    std::fprintf(stderr, "the daemon did not answer; see %s\n", (root / "wrenboxd.log").c_str());
  }
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  std::error_code ignored;
  if (status == 0) std::filesystem::remove_all(root, ignored);
  return status;
}
