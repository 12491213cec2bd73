// The real wrenboxd under clients that leave or do not read, seen by the others: a bare
// HTTP/2 client (RawHttp2Client) makes the client that announces a zero window and never
// reads, and the one that resets each call as soon as it is sent; another client's small
// read must be answered all the same, also while every reader of large messages is busy,
// and no work is done for a client that has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mail_daemon.h"
#include "support/raw_http2_client.h"
#include "wrenbox_server/http2_server.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
using testing::grpc_message;
using testing::padded_request;
using testing::MailDaemon;
using testing::RawHttp2Client;
using S = testing::Seeded;

using testing::kLargeMessage;

// Sends `count` GetMessage calls of the message on `client`, each in one DATA frame; gives
// their streams.
std::vector<int32_t> ask_for(RawHttp2Client& client, std::string_view envelope_hash, int count) {
  return client.open_calls("GetMessage", testing::framed_get_message(envelope_hash), count);
}

// A small GetMessage of another client is answered whole and at once.
void expect_small_read(const std::string& address) {
  RawHttp2Client reader(address);
  const auto answer = reader.call("GetMessage", testing::framed_get_message(S::kRoot));
  ASSERT_TRUE(answer.ended) << "the small read was not answered";
  ASSERT_EQ(answer.status(), 0) << answer.message();
  v1::GetMessageResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.body.substr(5)));
  EXPECT_EQ(response.raw(), testing::seeded_raw_message(S::kRoot));
}

// Waits until the client has the response headers of at least `count` calls; building
// large replies under a sanitizer on a busy machine takes a while.
bool wait_for_answers(RawHttp2Client& client, int count) {
  const auto give_up = std::chrono::steady_clock::now() + 4 * testing::kPatience;
  while (client.answers_begun() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    client.round_trip();
  }
  return true;
}

// One client announces a zero window, so that no reply byte can reach it, and asks for a
// 2 MiB message 100 times. It holds no more than its share of the daemon's replies: a few
// are built, the rest wait unstarted and take no thread. Another client's small read is
// answered meanwhile, and when the first client reads at last every one of its 100 calls
// is answered whole.
TEST(ClientIsolationTest, AClientThatDoesNotReadHoldsOnlyItsShareAndOthersReadOn) {
  MailDaemon daemon;
  const std::string raw = testing::store_large_message(daemon.store(), kLargeMessage, 2 * 1024 * 1024);
  RawHttp2Client hoarder(daemon.address(), 0);
  const auto streams = ask_for(hoarder, kLargeMessage, 100);
  hoarder.round_trip();

  expect_small_read(daemon.address());
  hoarder.round_trip();
  // Its share (8 MiB) of 2 MiB replies, and the calls it had running when that was reached.
  EXPECT_LE(hoarder.answers_begun(), 6);

  hoarder.open_windows();
  for (const int32_t stream : streams) {
    const auto answer = hoarder.wait(stream);
    ASSERT_TRUE(answer.ended) << "stream " << stream;
    ASSERT_EQ(answer.status(), 0) << answer.message();
    v1::GetMessageResponse response;
    ASSERT_TRUE(response.ParseFromString(answer.body.substr(5)));
    ASSERT_TRUE(response.raw() == raw) << "stream " << stream << ": " << response.raw().size() << " bytes";
  }
  EXPECT_EQ(daemon.process().standard_error().find("ERROR"), std::string::npos) << daemon.process().standard_error();
}

// Calls reset in the write that sends them, or after waiting in the queue, while their
// client holds its share of replies, are never started: the first never reach a reader and
// leave nothing, the others leave one DEBUG line each; no error, and the client's earlier
// calls still reach it once it reads.
TEST(ClientIsolationTest, ACallWhoseClientHasGoneIsNotStarted) {
  MailDaemon daemon(testing::DaemonProcess::Environment{{"WRENBOX_LOG", "grpc=debug"}});
  const std::string raw = testing::store_large_message(daemon.store(), kLargeMessage, 10 * 1024 * 1024);
  RawHttp2Client client(daemon.address(), 0);
  const auto kept = ask_for(client, kLargeMessage, 2);
  ASSERT_TRUE(wait_for_answers(client, 2));

  client.open_in_one_write("GetMessage", testing::framed_get_message(kLargeMessage), 40, RawHttp2Client::Then::kReset);
  client.round_trip();

  // Calls that wait in the queue and are then reset: no later call wakes the pool, and
  // nothing else does while the client holds its share; the resets themselves must.
  constexpr int kWaiting = 10;
  const auto waiting = ask_for(client, kLargeMessage, kWaiting);
  client.round_trip();
  for (const int32_t stream : waiting) client.reset(stream);
  client.round_trip();
  const std::string dropped = "Dropped a get message call unrun: its client has gone";
  EXPECT_TRUE(daemon.process().wait_for_error_output_times(dropped, kWaiting)) << daemon.process().standard_error();
  expect_small_read(daemon.address());
  EXPECT_EQ(daemon.process().standard_error().find("ERROR"), std::string::npos) << daemon.process().standard_error();

  client.open_windows();
  for (const int32_t stream : kept) {
    const auto answer = client.wait(stream);
    ASSERT_TRUE(answer.ended);
    ASSERT_EQ(answer.status(), 0) << answer.message();
    EXPECT_EQ(answer.body.size(), 5 + [&] {
      v1::GetMessageResponse response;
      response.ParseFromString(answer.body.substr(5));
      return response.ByteSizeLong();
    }());
  }
  EXPECT_EQ(daemon.process().error_output_times(dropped), kWaiting) << "a call reset in its own write reached a reader";
  EXPECT_EQ(daemon.process().error_output_times("Stopped a get message call"), 0);
}

// The raw file of a stored message turned into a gate: a named pipe that the test holds
// open for writing, so that the daemon's readers of the message open it at once and then
// wait in their read, each holding a thread, until the gate opens. Opening puts the
// message's real text back in place (for the reads still to come) and closes the pipe,
// so that the waiting reads end (with nothing read). The gate opens when it goes.
class RawFileGate {
 public:
  RawFileGate(std::filesystem::path raw_path, std::string raw) : path_(std::move(raw_path)), raw_(std::move(raw)) {
    std::filesystem::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
    writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer_, 0) << std::strerror(errno);
  }
  ~RawFileGate() { open(); }
  RawFileGate(const RawFileGate&) = delete;
  RawFileGate& operator=(const RawFileGate&) = delete;

  // How many descriptors of the process have the gate open: the reads waiting at it.
  int waiting_in(pid_t pid) const {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable) == path_) ++count;
    }
    return count;
  }

  void open() {
    if (writer_ < 0) return;
    const std::filesystem::path text = path_.string() + ".text";
    std::ofstream(text, std::ios::binary) << raw_;
    std::filesystem::rename(text, path_);
    ::close(std::exchange(writer_, -1));
  }

 private:
  std::filesystem::path path_;
  std::string raw_;
  int writer_ = -1;
};

std::filesystem::path raw_path_of(wrenbox_core::mail_store::MailStore& store, std::string_view envelope_hash) {
  auto messages = store.list_messages(std::string(S::kAccount), std::string(S::kInbox), 100, 0, std::nullopt);
  EXPECT_TRUE(messages) << messages.error().chain_text();
  for (const auto& message : *messages) {
    if (message.envelope_hash == envelope_hash) return message.raw_path;
  }
  ADD_FAILURE() << "no message " << envelope_hash;
  return {};
}

// Three clients ask for a large message twice each, more than the daemon's readers of
// large messages; their reads are held at a gate, so that every one of those readers is
// busy. Another client's small read is answered meanwhile, and once the gate opens every
// large read is answered too.
TEST(ClientIsolationTest, ASmallReadIsAnsweredWhileEveryLargeReaderIsBusy) {
  MailDaemon daemon;
  const std::string raw = testing::store_large_message(daemon.store(), kLargeMessage, 2 * 1024 * 1024);
  RawFileGate gate(raw_path_of(daemon.store(), kLargeMessage), raw);
  std::vector<std::unique_ptr<RawHttp2Client>> readers;
  std::vector<std::vector<int32_t>> streams;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RawHttp2Client>(daemon.address()));
    streams.push_back(ask_for(*readers.back(), kLargeMessage, 2));
    readers.back()->round_trip();
  }
  // The daemon reads four large messages at once.
  const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
  while (gate.waiting_in(daemon.process().pid()) < 4 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll, not a wait on time
  }
  ASSERT_EQ(gate.waiting_in(daemon.process().pid()), 4);

  expect_small_read(daemon.address());

  gate.open();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    for (const int32_t stream : streams[i]) {
      const auto answer = readers[i]->wait(stream);
      ASSERT_TRUE(answer.ended) << "reader " << i << " stream " << stream;
      EXPECT_EQ(answer.status(), 0) << answer.message();
    }
  }
}

// Twenty connections each start ten requests that announce a 4 MiB message and never
// finish it. The daemon holds their bytes only within its budget of request bytes (and
// the windows it has opened), not all they offer; a connection that pushes past its share
// has its newest requests refused with RESOURCE_EXHAUSTED. Once they have gone, what they
// held is free again: another client's 3 MiB request goes through.
TEST(ClientIsolationTest, UnfinishedRequestBodiesHoldNoMoreThanTheBudget) {
  MailDaemon daemon;
  constexpr std::size_t kAnnounced = 4 * 1024 * 1024;
  const std::string prefix{0, 0, 0x40, 0, 0};
  std::vector<std::unique_ptr<RawHttp2Client>> senders;
  for (int c = 0; c < 20; ++c) {
    senders.push_back(std::make_unique<RawHttp2Client>(daemon.address()));
    for (int s = 0; s < 10; ++s) {
      const int32_t stream = senders.back()->open("Health");
      senders.back()->send_data(stream, prefix + std::string(kAnnounced - 1, 'x'), false);
    }
  }
  // Until the daemon takes no more: each round trip lets through what its window updates
  // allowed, until none come.
  auto sum = [&](auto of) {
    std::size_t total = 0;
    for (auto& sender : senders) total += of(*sender);
    return total;
  };
  auto sent = [&] { return sum([](const RawHttp2Client& sender) { return sender.sent(); }); };
  for (std::size_t before = SIZE_MAX; sent() != before;) {
    before = sent();
    for (auto& sender : senders) sender->round_trip();
  }
  const std::size_t held = sum([](const RawHttp2Client& sender) { return sender.sent_unanswered(); });
  EXPECT_LE(held, wrenbox_server::Http2Server::kRequestBytesBudget + 20 * 256 * 1024)
      << sent() << " bytes sent of " << 20 * 10 * (kAnnounced + 4) << " offered";
  // A small request needs no more window than a stream starts with.
  RawHttp2Client other(daemon.address());
  EXPECT_EQ(other.call("Health", grpc_message("")).status(), 0);

  senders.clear();
  const auto answer = other.call("Health", grpc_message(padded_request(3 * 1024 * 1024)));
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.status(), 0) << answer.message();
}

}  // namespace
}  // namespace wrenboxd
