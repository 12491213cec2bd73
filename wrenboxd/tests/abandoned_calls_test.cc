// The daemon's service and server under clients that send and reset calls in bulk: a call
// reset in the read that brings it, or in a later read of bytes already sent, never
// reaches a pool, one reset while it waits in a pool
// is never started, the calls of one round of the server's loop wake a pool once, and a
// reset costs the read pools a look only when one of them holds the call, at most one per
// round. The service runs in the test's process
// (InProcessDaemon) so that the pools' counters can be read; its clients are bare HTTP/2
// clients over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/in_process_daemon.h"
#include "support/mail_daemon.h"
#include "support/raw_http2_client.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
using testing::grpc_message;
using testing::InProcessDaemon;
using testing::RawHttp2Client;
using S = testing::Seeded;

using testing::kLargeMessage;

// Every round the server's loop had for the client's bytes so far has ended: the first
// ping is read in the round of the client's last frame or later, the second in a later one.
void let_rounds_end(RawHttp2Client& client) {
  client.round_trip();
  client.round_trip();
}

// Has `client`, one that does not read, ask twice for a large message: once both answers
// have begun, unsent, the client holds its share of unsent replies. Gives the two calls.
std::vector<int32_t> fill_reply_share(InProcessDaemon& daemon, RawHttp2Client& client) {
  testing::store_large_message(daemon.store(), kLargeMessage, 10 * 1024 * 1024);
  const auto kept = client.open_calls("GetMessage", testing::framed_get_message(kLargeMessage), 2);
  const auto give_up = std::chrono::steady_clock::now() + 4 * testing::kPatience;
  while (client.answers_begun() < 2 && std::chrono::steady_clock::now() < give_up) client.round_trip();
  return kept;
}

std::string list_threads_body() {
  v1::ListThreadsRequest request;
  request.set_account_id(std::string(S::kAccount));
  return grpc_message(request.SerializeAsString());
}

// The call ended with status OK.
void expect_ok(const RawHttp2Client::Answer& answer) {
  ASSERT_TRUE(answer.ended) << "the call was not answered";
  EXPECT_EQ(answer.status(), 0) << answer.message();
}

// Every one of the streams is answered OK.
void expect_all_ok(RawHttp2Client& client, const std::vector<int32_t>& streams) {
  for (const int32_t stream : streams) ASSERT_NO_FATAL_FAILURE(expect_ok(client.wait(stream))) << "stream " << stream;
}

void expect_health(const std::string& address) {
  RawHttp2Client client(address);
  ASSERT_NO_FATAL_FAILURE(expect_ok(client.call("Health", grpc_message(v1::HealthRequest().SerializeAsString()))))
      << "Health";
}

// A flood of calls, each reset as soon as it is sent, of a method that neither read pool
// holds: the pools are not woken at all.
TEST(AbandonedCallsTest, ResetsOfCallsNoPoolHoldsWakeNoPool) {
  InProcessDaemon daemon;
  const std::string body = grpc_message(v1::GetDaemonSettingsRequest().SerializeAsString());
  constexpr int kRounds = 3;
  constexpr int kCallsPerRound = 90;  // under the connection's stream limit
  for (int round = 0; round < kRounds; ++round) {
    RawHttp2Client client(daemon.address());
    for (const int32_t stream : client.open_calls("GetDaemonSettings", body, kCallsPerRound)) client.reset(stream);
    let_rounds_end(client);
  }
  expect_health(daemon.address());
  const auto wakeups = daemon.service().pool_wakeups();
  EXPECT_EQ(wakeups.lists, 0u);
  EXPECT_EQ(wakeups.messages, 0u);
}

// Calls whose reset comes in the same read as the call itself, as from a client that gives
// up on each call as soon as it has sent it: none of them reaches the listing pool, so none
// runs its read. A call let through afterwards is answered as usual.
TEST(AbandonedCallsTest, CallsResetInTheReadThatBringsThemAreNeverHandedOver) {
  InProcessDaemon daemon;
  constexpr int kCalls = 90;  // under the connection's stream limit
  RawHttp2Client client(daemon.address());
  client.open_in_one_write("ListThreads", list_threads_body(), kCalls, RawHttp2Client::Then::kReset);
  let_rounds_end(client);
  EXPECT_EQ(daemon.service().list_calls().submitted, 0u) << "a call reset in the read that brought it was handed over";

  ASSERT_NO_FATAL_FAILURE(expect_ok(client.call("ListThreads", list_threads_body())));
  const auto calls = daemon.service().list_calls();
  EXPECT_EQ(calls.submitted, 1u);
  EXPECT_EQ(calls.started, 1u);
  expect_health(daemon.address());
}

// The same calls and resets, read by the server a few bytes at a time, so that most
// resets come in a later read than their call: the server reads a connection's bytes
// through before it starts the connection's calls, so none of them reaches the listing
// pool either. A call let through afterwards is answered as usual.
TEST(AbandonedCallsTest, CallsResetInALaterReadThanTheirRequestAreNeverHandedOver) {
  InProcessDaemon daemon({.read_size = 16});
  constexpr int kCalls = 20;
  RawHttp2Client client(daemon.address());
  client.open_in_one_write("ListThreads", list_threads_body(), kCalls, RawHttp2Client::Then::kReset);
  let_rounds_end(client);
  EXPECT_EQ(daemon.service().list_calls().submitted, 0u) << "a call reset in a later read was handed over";

  ASSERT_NO_FATAL_FAILURE(expect_ok(client.call("ListThreads", list_threads_body())));
  EXPECT_EQ(daemon.service().list_calls().started, 1u);
}

// A client that has the answer to a PING sent after its calls knows that the server has
// handed them over: the answer goes out only once the calls it follows have started, even
// when the server reads the client's bytes a few at a time. (Resets the client sends after
// that answer then find their calls in a pool, which says so in its log.)
TEST(AbandonedCallsTest, APingSentAfterCallsIsAnsweredOnceTheyAreHandedOver) {
  InProcessDaemon daemon({.read_size = 16});
  RawHttp2Client client(daemon.address());
  constexpr int kRounds = 9;
  constexpr int kCalls = 10;  // all rounds' calls together under the connection's stream limit
  std::vector<int32_t> streams;
  for (int round = 1; round <= kRounds; ++round) {
    const auto opened =
        client.open_in_one_write("ListThreads", list_threads_body(), kCalls, RawHttp2Client::Then::kNothing);
    streams.insert(streams.end(), opened.begin(), opened.end());
    client.round_trip();
    EXPECT_EQ(daemon.service().list_calls().submitted, static_cast<std::size_t>(round * kCalls))
        << "the PING after round " << round << "'s calls was answered before they were handed over";
  }
  expect_all_ok(client, streams);
}

// Listings sent together: the server hands them to their pool in one round, which wakes
// one of the pool's threads once; the threads wake each other for the rest, and every call
// is answered.
TEST(AbandonedCallsTest, CallsHandedOverTogetherWakeTheirPoolOnce) {
  InProcessDaemon daemon;
  constexpr int kCalls = 30;
  RawHttp2Client client(daemon.address());
  const auto streams =
      client.open_in_one_write("ListThreads", list_threads_body(), kCalls, RawHttp2Client::Then::kNothing);
  expect_all_ok(client, streams);
  const auto calls = daemon.service().list_calls();
  EXPECT_EQ(calls.submitted, static_cast<std::size_t>(kCalls));
  EXPECT_EQ(calls.started, static_cast<std::size_t>(kCalls));
  EXPECT_EQ(calls.hand_off_wakes, 1u) << "the calls of one round woke the pool more than once";
}

// Listings handed to their pool but held there (their client holds its share of unsent
// replies), then reset: the pool lets them go without starting any, and the client's
// earlier reads and a later listing are still answered.
TEST(AbandonedCallsTest, CallsResetAfterTheirHandOverAreNeverStarted) {
  InProcessDaemon daemon;
  RawHttp2Client client(daemon.address(), 0);
  const auto kept = fill_reply_share(daemon, client);
  ASSERT_EQ(client.answers_begun(), 2);

  constexpr int kHeld = 20;
  const auto held = client.open_calls("ListThreads", list_threads_body(), kHeld);
  let_rounds_end(client);
  ASSERT_EQ(daemon.service().list_calls().submitted, static_cast<std::size_t>(kHeld));
  for (const int32_t stream : held) client.reset(stream);
  let_rounds_end(client);
  client.open_windows();
  expect_all_ok(client, kept);
  EXPECT_EQ(daemon.service().list_calls().started, 0u) << "a listing reset while it waited was started";

  ASSERT_NO_FATAL_FAILURE(expect_ok(client.call("ListThreads", list_threads_body())));
  EXPECT_EQ(daemon.service().list_calls().started, 1u);
}

// Reads that wait in the message pool (their client holds its share of unsent replies)
// and are then reset: the message pool is woken, at most once per reset and in practice
// once per round, never once per thread; the listing pool, which holds none of them, not
// at all. The client's earlier reads still reach it whole once it reads.
TEST(AbandonedCallsTest, ResetsOfWaitingReadsWakeOnlyThePoolThatHoldsThem) {
  InProcessDaemon daemon;
  RawHttp2Client client(daemon.address(), 0);
  const auto kept = fill_reply_share(daemon, client);
  ASSERT_EQ(client.answers_begun(), 2);

  constexpr int kWaiting = 40;
  const auto waiting = client.open_calls("GetMessage", testing::framed_get_message(kLargeMessage), kWaiting);
  let_rounds_end(client);
  EXPECT_EQ(client.answers_begun(), 2) << "the client at its share had a call started";
  // A pool thread still on its way from the hand-over's wake would drop the reset calls in
  // its own look, and the resets would rightly wake nobody: count from a settled pool.
  const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
  while (!daemon.service().read_pools_settled() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(daemon.service().read_pools_settled());
  const auto before = daemon.service().pool_wakeups();
  for (const int32_t stream : waiting) client.reset(stream);
  let_rounds_end(client);

  const auto after = daemon.service().pool_wakeups();
  EXPECT_EQ(after.lists, before.lists);
  EXPECT_GE(after.messages, before.messages + 1);
  EXPECT_LE(after.messages, before.messages + kWaiting);
  expect_health(daemon.address());

  client.open_windows();
  expect_all_ok(client, kept);
}

}  // namespace
}  // namespace wrenboxd
