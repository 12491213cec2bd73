// Request latency of the real daemon over gRPC on loopback, with 100,000 messages in its
// store: median and 95th percentile of ListThreads (first page, account-wide and of the
// INBOX), ListMessages with a full-text query, GetMessage and Health, then ListThreads
// requests per second with 8 concurrent clients, each on its own channel.
//
//   build/bench/daemon_rpc_bench [path to wrenboxd]
//
// The store is written through the mail store's batch writes into a temporary data
// directory, the daemon is started on it as a child process and stopped with SIGTERM,
// and the directory is removed at the end. WRENBOX_BENCH_MESSAGES sets another size;
// WRENBOX_BENCH_THREADS_ONLY (set to anything) measures only the two ListThreads lines.
#include <stdlib.h>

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

#include "bench_daemon.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace {

namespace v1 = wrenbox::v1;
using wrenbox_bench::client;
using wrenbox_bench::percentile;
namespace mail = wrenbox_core::mail_store;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench";
const std::string kInbox = "1001";
// With 400 samples, about 20 lie above the 95th percentile, so a single slow call barely moves it.
constexpr int kSamples = 400;
constexpr int kClients = 8;
constexpr auto kThroughputRun = std::chrono::seconds(10);

// "budget" is one of these 14 words, so nearly every body of 800 or more characters contains it.
// "zeppelin" must stay out of the list, because synthetic() plants it in a few messages to serve
// as the rare search word.
constexpr const char* kWords[] = {"the",    "project", "review", "please", "attached", "schedule", "thanks",
                                  "budget", "draft",   "team",   "update", "tomorrow", "question", "notes"};

// One message of a mailbox where about one message in three answers a recent one.
std::pair<mail::MessageRecord, std::string> synthetic(size_t i, std::mt19937_64& random,
                                                      std::vector<std::string>& thread_of) {
  mail::MessageRecord record;
  record.account_id = kAccount;
  record.mailbox_hash = kInbox;
  // other_requests() rebuilds this hash from a random index, so the base 7000000 has to be the
  // same in both places.
  record.envelope_hash = std::to_string(7000000 + i);
  record.message_id = "m" + std::to_string(i) + "@bench.example";
  record.thread_id = record.message_id;
  // Message 0 has nothing to answer; testing i first also keeps the modulo below from dividing by
  // zero.
  if (i > 0 && random() % 3 == 0) {
    // The parent is one of the up to 200 messages just before this one. For i = 5 the random part
    // is 0 to 4, giving parents 4 down to 0; for i = 1000 it is 0 to 199, giving 999 down to 800.
    const size_t parent = i - 1 - random() % std::min<size_t>(i, 200);
    record.in_reply_to = "m" + std::to_string(parent) + "@bench.example";
    record.parent_message_id = record.in_reply_to;
    // The parent's entry is already the id of its thread's first message, so a reply to a reply
    // joins the same thread without walking up the chain.
    record.thread_id = thread_of[parent];
    record.references = {record.thread_id};
  }
  // Entry k must be the thread of message k, so this runs for replies and new threads alike, and
  // callers must pass i as 0, 1, 2 and so on with the same vector.
  thread_of.push_back(record.thread_id);
  record.subject = "Report " + std::to_string(i % 997);
  record.from_addr = "Person " + std::to_string(i % 89) + " <p" + std::to_string(i % 89) + "@bench.example>";
  record.to_addr = "me@bench.example";
  record.timestamp = 1600000000 + static_cast<int64_t>(i) * 300;
  record.flags = random() % 4 == 0 ? 0 : mail::kFlagSeen;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = "{}";
  // The limit is drawn again before each word, so a body has at least 800 characters and rarely
  // gets near the upper bound of about 3800; lengths gather at the short end.
  while (record.body_text.size() < 800 + random() % 3000) {
    record.body_text += kWords[random() % std::size(kWords)];
    record.body_text += ' ';
  }
  // Matches i = 11, 5014, 10017 and so on: 20 messages of the default 100,000. The body ends in a
  // space here, so the word stands alone.
  if (i % 5003 == 11) record.body_text += "zeppelin";
  std::string raw = "Message-ID: <" + record.message_id + ">\r\nSubject: " + record.subject + "\r\nFrom: " +
                    record.from_addr + "\r\n\r\n" + record.body_text + "\r\n";
  record.size = raw.size();
  return {std::move(record), std::move(raw)};
}

bool seed(const mail::MailStore& store, size_t count) {
  if (!store.initialize()) return false;
  mail::MailboxRecord inbox{kAccount, kInbox, "INBOX", "INBOX", std::nullopt, "Inbox", true, count, 0, "{}"};
  if (!store.cache().upsert_mailboxes({inbox})) return false;
  // The fixed seed makes the same count produce the same messages on each run, which keeps runs
  // comparable.
  std::mt19937_64 random(7);
  std::vector<std::string> thread_of;
  std::vector<std::pair<mail::MessageRecord, std::string>> batch;
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(synthetic(i, random, thread_of));
    // Writes full batches of 1000 and whatever remains at the end: 2500 messages go out as 1000,
    // 1000 and 500. A count of 2000 meets both conditions at the last message and still writes it
    // once.
    if (batch.size() == 1000 || i + 1 == count) {
      if (auto stored = store.cache().store_messages_batch(batch); !stored) {
        std::fprintf(stderr, "seeding failed: %s\n", stored.error().chain_text().c_str());
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

// Times one call kSamples times after a short warm-up; prints median and p95 in ms.
void latency(const char* name, const std::function<grpc::Status()>& call) {
  // Warm-up results are dropped, failures included; a failure that persists shows up in the first
  // timed call.
  for (int i = 0; i < 10; ++i) call();
  std::vector<double> millis;
  for (int i = 0; i < kSamples; ++i) {
    // The time covers the whole callable, including setting up its context and response, not just
    // the round trip.
    const auto start = Clock::now();
    grpc::Status status = call();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // One failed call ends this measurement without figures, and the caller goes on to the next
    // one.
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
  // The clock runs from before the threads start until all have joined, so requests that finish
  // after the stop are counted together with the time they took.
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    // The threads use the counters, the stop flag and the address by reference, so they must be
    // joined before this function returns.
    clients.emplace_back([&] {
      auto stub = client(address);
      const v1::ListThreadsRequest request = first_thread_page();
      while (!stop.load()) {
        // A gRPC client context serves a single call, so each request needs a new one.
        grpc::ClientContext context;
        v1::ListThreadsResponse response;
        (stub->ListThreads(&context, request, &response).ok() ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(kThroughputRun);
  // Clients look at the flag only between requests, so joining waits for the calls in flight.
  stop = true;
  for (auto& thread : clients) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ListThreads, %d clients: %.0f requests/s (%ld requests, %ld failed, %.1f s)\n", kClients,
              static_cast<double>(done.load()) / seconds, done.load(), failed.load(), seconds);
}

// Health, ListMessages with a rare and a common word, GetMessage, and ListThreads
// throughput with several clients.
void other_requests(v1::Wrenbox::Stub& stub, const std::string& address, size_t count) {
  latency("Health", [&] {
    grpc::ClientContext context;
    v1::HealthResponse response;
    return stub.Health(&context, {}, &response);
  });
  for (const char* word : {"zeppelin", "budget"}) {
    v1::ListMessagesRequest request;
    request.set_account_id(kAccount);
    request.set_mailbox("INBOX");
    request.set_query(word);
    latency((std::string("ListMessages query=") + word).c_str(), [&] {
      grpc::ClientContext context;
      v1::ListMessagesResponse response;
      return stub.ListMessages(&context, request, &response);
    });
  }
  std::mt19937_64 random(11);
  latency("GetMessage (random, with raw)", [&] {
    v1::GetMessageRequest request;
    request.set_account_id(kAccount);
    // Picks among the seeded messages, so count must be at least 1.
    request.set_envelope_hash(std::to_string(7000000 + random() % count));
    grpc::ClientContext context;
    v1::GetMessageResponse response;
    return stub.GetMessage(&context, request, &response);
  });
  throughput(address);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : WRENBOXD_BINARY;
  const char* size_text = std::getenv("WRENBOX_BENCH_MESSAGES");
  const size_t count = size_text ? std::stoul(size_text) : 100000;
  const bool threads_only = std::getenv("WRENBOX_BENCH_THREADS_ONLY") != nullptr;

  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-rpc-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
  // after this call.
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  const std::filesystem::path data = root / "data" / "wrenbox";
  mail::MailStore store(data / "wrenbox.sqlite3", data / "mail");
  const auto seeding = Clock::now();
  // Seeding finishes before the daemon starts, so the measurements run against a complete store.
  if (!seed(store, count)) return 1;
  std::printf("%zu messages seeded in %.1f s; %u hardware threads\n", count,
              std::chrono::duration<double>(Clock::now() - seeding).count(), std::thread::hardware_concurrency());

  return wrenbox_bench::with_daemon(binary, root, [&](wrenbox_bench::DaemonChild& daemon, v1::Wrenbox::Stub& stub) {
    latency("ListThreads (account, first page)",
            [&] { return wrenbox_bench::list_threads_first_page(stub, kAccount, ""); });
    latency("ListThreads (INBOX, first page)",
            [&] { return wrenbox_bench::list_threads_first_page(stub, kAccount, "INBOX"); });
    if (!threads_only) other_requests(stub, daemon.address(), count);
  });
}
