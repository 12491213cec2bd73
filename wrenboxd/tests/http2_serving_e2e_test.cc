// The real wrenboxd's HTTP/2 serving under clients that gRPC libraries do not make: many
// idle connections, many refused requests on one connection, a client that sends and
// never reads, a request body in pieces, oversized header lists, trickled prefaces, more
// connections than the daemon serves, a stop while a request is half sent. Raw sockets and
// a bare HTTP/2 client (RawHttp2Client) produce them; the daemon is the real binary.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/raw_http2_client.h"
#include "wrenbox_server/http2_server.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
using testing::grpc_message;
using testing::padded_request;
using testing::RawHttp2Client;
using wrenbox_core::UniqueFd;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kDeadlineExceeded = 4;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

// The real daemon on a free loopback port, with the accounts file given.
class ServedDaemon {
 public:
  // How the daemon is known to be up: a gRPC call answered, or, for a daemon whose limits
  // are shortened below what a gRPC client's handshake may take on a busy machine, a TCP
  // connection accepted.
  enum class Ready { kServing, kListening };

  explicit ServedDaemon(const std::string& accounts = "", const testing::DaemonProcess::Environment& environment = {},
                        Ready ready = Ready::kServing)
      : address_(testing::loopback(testing::free_port())) {
    if (!accounts.empty()) home_.write_accounts_file(accounts);
    process_ = std::make_unique<testing::DaemonProcess>(home_, std::vector<std::string>{"--listen", address_},
                                                        environment);
    const bool up = ready == Ready::kServing ? testing::wait_until_serving(address_)
                                             : testing::wait_until_listening(address_);
    EXPECT_TRUE(up) << process_->standard_error();
  }

  const std::string& address() const { return address_; }
  testing::DaemonProcess& process() { return *process_; }

  // A line of /proc/<pid>/status, such as "Threads", as a number.
  long status_value(std::string_view name) const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
        return std::stol(line.substr(name.size() + 1));
      }
    }
    ADD_FAILURE() << "no " << name << " in the daemon's status";
    return -1;
  }

  // A plain TCP connection to the daemon.
  UniqueFd connect_socket() const {
    UniqueFd socket = testing::connect_to(address_);
    EXPECT_TRUE(socket.valid()) << "cannot connect to " << address_;
    return socket;
  }

 private:
  testing::TestHome home_;
  std::string address_;
  std::unique_ptr<testing::DaemonProcess> process_;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::string bytes{static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                    static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return bytes.append(payload);
}

// The header block of a request on "/wrenbox.v1.Wrenbox/<method>", compressed by
// `deflater`, whose table the blocks of one connection share; empty when it fails.
std::string request_header_block(nghttp2_hd_deflater* deflater, std::string_view method) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string path = "/wrenbox.v1.Wrenbox/" + std::string(method);
  const nghttp2_nv fields[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":path", path),
                               nv(":authority", "localhost"), nv("content-type", "application/grpc"),
                               nv("te", "trailers")};
  std::string block(nghttp2_hd_deflate_bound(deflater, fields, std::size(fields)), '\0');
  const ssize_t size = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()), block.size(),
                                             fields, std::size(fields));
  block.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  return block;
}

// The answer is a whole, successful Health reply.
void expect_healthy(const RawHttp2Client::Answer& answer) {
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.status(), 0) << answer.message();
  v1::HealthResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.body.substr(5)));
  EXPECT_EQ(response.status(), "ok");
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The whole frames in `bytes`.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back({static_cast<uint8_t>(byte(3)), static_cast<uint8_t>(byte(4)),
                      ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8),
                      std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// The error code of the first GOAWAY among the frames; nullopt when there is none.
std::optional<uint32_t> goaway_code(const std::vector<Frame>& frames) {
  for (const auto& frame : frames) {
    if (frame.type != NGHTTP2_GOAWAY || frame.payload.size() < 8) continue;
    uint32_t code = 0;
    for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<uint8_t>(frame.payload[i]);
    return code;
  }
  return std::nullopt;
}

// Everything the daemon sends on the socket until it closes it; nullopt when it has not
// closed it within the tests' patience.
std::optional<std::string> read_until_closed(int socket) {
  std::string received;
  while (true) {
    pollfd readable{socket, POLLIN, 0};
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience).count();
    if (::poll(&readable, 1, static_cast<int>(patience)) != 1) return std::nullopt;
    char buffer[16 * 1024];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return received;  // closed, or reset after the daemon's last bytes
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

void send_all(int socket, std::string_view bytes) {
  ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether a Health call on a new connection is answered, within a thousand tries: once the
// daemon has seen a client leave, when it was full.
bool served_again(const ServedDaemon& daemon) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    RawHttp2Client client(daemon.address());
    if (client.call("Health", grpc_message("")).status() == 0) return true;
  }
  return false;
}

// Idle clients cost the daemon a descriptor each, not a thread: 300 connections that have
// exchanged the HTTP/2 prefaces leave the thread count within a small bound.
TEST(Http2ServingTest, IdleConnectionsAddNoThreads) {
  ServedDaemon daemon;
  const long threads_before = daemon.status_value("Threads");
  std::vector<UniqueFd> clients;
  const std::string hello = std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  for (int i = 0; i < 300; ++i) {
    UniqueFd client = daemon.connect_socket();
    ASSERT_EQ(::send(client.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    clients.push_back(std::move(client));
  }
  // Each has the server's SETTINGS: the daemon has taken up every connection.
  for (const auto& client : clients) {
    pollfd readable{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1);
    char buffer[256];
    ASSERT_GT(::recv(client.get(), buffer, sizeof buffer, 0), 0);
  }
  EXPECT_LE(daemon.status_value("Threads") - threads_before, 16);
}

// Requests refused while their DATA is on the way do not cost the connection its
// flow-control window: after more refused bytes than the daemon's window holds, a large
// valid request on the same connection still goes through.
TEST(Http2ServingTest, RefusedRequestsKeepTheConnectionsWindow) {
  ServedDaemon daemon;
  RawHttp2Client client(daemon.address());
  // One DATA frame of 16,384 bytes, refused at its first byte.
  const std::string refused = grpc_message(std::string(16384 - 5, 'x'), 2);
  for (int i = 0; i < 320; ++i) {
    const auto answer = client.call("Health", refused);
    ASSERT_TRUE(answer.ended) << "request " << i;
    ASSERT_EQ(answer.status(), kInternal) << "request " << i;
    ASSERT_EQ(answer.message(), "Invalid compressed flag: 2");
  }
  const auto answer = client.call("Health", grpc_message(padded_request(1024 * 1024)));
  expect_healthy(answer);
}

// A client that sends requests and does not read their replies costs the daemon at most
// the replies of its stream limit: the daemon holds the replies it cannot send, and past
// the limit it refuses new requests (RST_STREAM REFUSED_STREAM) instead of running them and
// holding their replies too. Each request here is small beside its reply (every account of
// a long accounts file); the client reads only once it has sent them all.
TEST(Http2ServingTest, AClientThatDoesNotReadHoldsAtMostTheStreamLimitOfReplies) {
  std::string accounts;
  for (int i = 0; i < 200; ++i) {
    accounts += "[[accounts]]\nid = \"account-" + std::to_string(i) + "\"\nidentity = \"Person " +
                std::to_string(i) + " <person" + std::to_string(i) + "@example.org>\"\n";
  }
  ServedDaemon daemon(accounts);
  UniqueFd client = daemon.connect_socket();

  nghttp2_hd_deflater* deflater = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  auto header_block = [&] { return request_header_block(deflater, "ListAccounts"); };

  // The client's windows stay at the 65,535 bytes of the HTTP/2 default until it reads.
  constexpr int kRequests = 2000;
  std::string bytes = std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  for (int i = 0; i < kRequests; ++i) {
    const uint32_t stream = 1 + 2 * static_cast<uint32_t>(i);
    bytes += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream, header_block()) +
             frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, grpc_message(""));
  }
  nghttp2_hd_deflate_del(deflater);
  ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

  // Now the client reads: windows opened wide, every stream followed to its end.
  const std::string wide{0x7f, '\xff', '\xff', '\xff'};
  const std::string open_windows = frame(NGHTTP2_SETTINGS, 0, 0, std::string{0, 4} + wide) +
                                   frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string{0x7f, '\xff', 0, 0});
  ASSERT_EQ(::send(client.get(), open_windows.data(), open_windows.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(open_windows.size()));
  int replied = 0;
  int refused = 0;
  std::string received;
  while (replied + refused < kRequests) {
    pollfd readable{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << replied << " replied, " << refused << " refused";
    char buffer[64 * 1024];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0) << "the daemon closed the connection";
    received.append(buffer, static_cast<std::size_t>(got));
    while (received.size() >= 9) {
      const std::size_t length = (std::size_t{static_cast<uint8_t>(received[0])} << 16) |
                                 (std::size_t{static_cast<uint8_t>(received[1])} << 8) |
                                 static_cast<uint8_t>(received[2]);
      if (received.size() < 9 + length) break;
      const auto type = static_cast<uint8_t>(received[3]);
      const auto flags = static_cast<uint8_t>(received[4]);
      if (type == NGHTTP2_RST_STREAM) ++refused;
      // A reply's trailers end its stream.
      if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_END_STREAM) != 0) ++replied;
      received.erase(0, 9 + length);
    }
  }
  EXPECT_EQ(replied + refused, kRequests);
  EXPECT_LE(replied, 150) << "replies held for a client that did not read";
  EXPECT_GE(replied, 100);
}

// A request whose body arrives in pieces, its last byte in a later DATA frame after the
// daemon has read the rest, is served once that byte is in.
TEST(Http2ServingTest, ARequestInPiecesIsServed) {
  ServedDaemon daemon;
  RawHttp2Client client(daemon.address());
  const std::string whole = grpc_message(padded_request(100));
  const int32_t stream = client.open("Health");
  client.send_data(stream, whole.substr(0, whole.size() - 1), false);
  client.round_trip();
  client.send_data(stream, whole.substr(whole.size() - 1), true);
  const auto answer = client.wait(stream);
  expect_healthy(answer);
}

// A client's "grpc-timeout" is the call's deadline: a request whose body never ends is
// answered DEADLINE_EXCEEDED once it passes, as gRPC clients expect for a passed deadline,
// and the connection serves on.
TEST(Http2ServingTest, TheClientsDeadlineEndsTheCall) {
  ServedDaemon daemon;
  RawHttp2Client client(daemon.address());
  const int32_t stream = client.open("Health", {{"grpc-timeout", "50m"}});
  client.send_data(stream, grpc_message("").substr(0, 3), false);
  const auto answer = client.wait(stream);
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.status(), kDeadlineExceeded);
  EXPECT_EQ(answer.message(), "Deadline Exceeded");
  EXPECT_EQ(client.call("Health", grpc_message("")).status(), 0);
}

// A request whose body stops arriving is cut off once it has had no byte for the body
// time-out: answered DEADLINE_EXCEEDED though the client set no deadline, and the
// connection serves on. Only the stalled request meets the shortened limit: the daemon's
// readiness is a bare TCP connection, and the call after it is sent in one write.
TEST(Http2ServingTest, ABodyThatStopsArrivingIsCutOff) {
  ServedDaemon daemon("", {{"WRENBOXD_BODY_TIMEOUT_MS", "200"}}, ServedDaemon::Ready::kListening);
  RawHttp2Client client(daemon.address());
  const std::string whole = grpc_message(padded_request(100 * 1024));
  const int32_t stream = client.open("Health");
  client.send_data(stream, whole.substr(0, whole.size() - 1), false);
  const auto answer = client.wait(stream);
  ASSERT_TRUE(answer.ended) << "the daemon waits for the body's last byte for ever";
  EXPECT_EQ(answer.status(), kDeadlineExceeded);
  EXPECT_EQ(answer.message(), "The request's body stopped arriving");
  expect_healthy(client.call("Health", grpc_message("")));
}

// Clients that hold the process's request budget with bodies one byte short of complete
// (ten connections, two bodies of 4 MiB each, sent as flow control lets them) leave room
// for another client's requests of 60 KiB, 100 KiB and 1 MiB, which are answered.
TEST(Http2ServingTest, ClientsHoldingTheRequestBudgetLeaveRoomForOthers) {
  ServedDaemon daemon;
  const std::string body = grpc_message(padded_request(4 * 1024 * 1024 - 64));
  std::vector<std::unique_ptr<RawHttp2Client>> holders;
  for (int i = 0; i < 10; ++i) {
    auto holder = std::make_unique<RawHttp2Client>(daemon.address());
    for (int j = 0; j < 2; ++j) holder->send_data(holder->open("Health"), body.substr(0, body.size() - 1), false);
    holders.push_back(std::move(holder));
  }
  // Each holder sends what the daemon's windows let through, until two round trips in a
  // row let nothing more through: the daemon then holds all it will take of them.
  std::size_t taken = 0;
  for (int still = 0; still < 2;) {
    std::size_t now_taken = 0;
    for (auto& holder : holders) {
      holder->round_trip();
      now_taken += holder->sent();
    }
    still = now_taken == taken ? still + 1 : 0;
    taken = now_taken;
  }
  using wrenbox_server::Http2Server;
  ASSERT_GE(taken, Http2Server::kRequestBytesBudget - Http2Server::kRequestBytesReserve)
      << "the holders do not fill the budget's shared part";

  RawHttp2Client other(daemon.address());
  for (const std::size_t size : {60 * 1024, 100 * 1024, 1024 * 1024}) {
    SCOPED_TRACE(size);
    expect_healthy(other.call("Health", grpc_message(padded_request(size))));
  }
}

// Deadlines further than the clock counts (eight digits of hours are about 11,000 years),
// or whose sum with the clock's reading is, are no deadline: the call is served.
TEST(Http2ServingTest, AFarDeadlineIsServed) {
  ServedDaemon daemon;
  RawHttp2Client client(daemon.address());
  for (const std::string timeout : {"99999999H", "3000000H", "2562048H", "2562047H", "99999999M", "99999999S"}) {
    SCOPED_TRACE(timeout);
    const int32_t stream = client.open("Health", {{"grpc-timeout", timeout}});
    client.send_data(stream, grpc_message(""), true);
    expect_healthy(client.wait(stream));
  }
}

// An error text far longer than the metadata a gRPC client takes is cut, at a character,
// to its start and a mark, and the call is answered; a stock gRPC client reads the status.
TEST(Http2ServingTest, ALongErrorTextIsCutAndAnswered) {
  ServedDaemon daemon;
  auto stub = testing::connect(daemon.address());
  const std::string prefix = "No account configured with id `";
  const std::string mark = " [\u2026]";
  for (const std::string unit : {"x", "\u00e9", "%"}) {
    SCOPED_TRACE(unit);
    v1::SyncRequest request;
    for (int i = 0; i < 100'000; ++i) *request.mutable_account_id() += unit;
    v1::SyncResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + testing::kPatience);
    const grpc::Status status = stub->Sync(&context, request, &response);
    ASSERT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message().substr(0, 200);
    const std::string& message = status.error_message();
    ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
    ASSERT_TRUE(message.ends_with(mark)) << message.substr(message.size() - std::min<std::size_t>(message.size(), 200));
    const std::size_t kept = (message.size() - prefix.size() - mark.size()) / unit.size();
    EXPECT_GT(kept, 0U);
    std::string expected = prefix;
    for (std::size_t i = 0; i < kept; ++i) expected += unit;
    EXPECT_EQ(message, expected + mark);
    EXPECT_LE(message.size(), 4096U);
  }
}

// A request field of a megabyte is quoted in the log by its first 256 bytes and " […]",
// in the Sync request line, the sync's start and the failure's chain alike: each call adds
// lines to the log, not the request's size.
TEST(Http2ServingTest, TheLogQuotesALongRequestFieldByItsStart) {
  const int closed_port = testing::free_port();
  ServedDaemon daemon("[[accounts]]\nid = \"work\"\nidentity = \"Me <me@example.org>\"\n[accounts.imap]\n"
                      "server_hostname = \"127.0.0.1\"\nserver_port = " +
                      std::to_string(closed_port) + "\nuse_tls = false\n");
  auto stub = testing::connect(daemon.address());
  const std::string huge(1024 * 1024, 'm');
  const std::string start = std::string(256, 'm') + " [\u2026]";
  struct Request {
    std::string account, mailbox;
    grpc::StatusCode code;
  };
  // An account no file has, and a sync that finds its server closed.
  const Request requests[] = {{huge, "", grpc::StatusCode::NOT_FOUND}, {"work", huge, grpc::StatusCode::INTERNAL}};
  for (const auto& [account, mailbox, code] : requests) {
    v1::SyncRequest request;
    request.set_account_id(account);
    request.set_mailbox(mailbox);
    v1::SyncResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + testing::kPatience);
    const grpc::Status status = stub->Sync(&context, request, &response);
    EXPECT_EQ(status.error_code(), code) << status.error_message();
  }
  ASSERT_TRUE(daemon.process().wait_for_error_output("Request refused method=Sync: "));
  ASSERT_TRUE(daemon.process().wait_for_error_output("Request failed: "));
  const std::string log = daemon.process().standard_error();
  EXPECT_LT(log.size(), 16U * 1024) << log.substr(0, 4096);
  EXPECT_NE(log.find("Sync request account=" + start + " mailbox=*"), std::string::npos) << log.substr(0, 4096);
  EXPECT_NE(log.find("Request refused method=Sync: No account configured with id `" + std::string(1024 - 31, 'm') +
                     " [\u2026]"),
            std::string::npos)
      << log.substr(0, 4096);
  EXPECT_NE(log.find("Sync request account=work mailbox=" + start), std::string::npos) << log.substr(0, 4096);
  EXPECT_NE(log.find("Starting sync account=work mailbox=" + start), std::string::npos) << log.substr(0, 4096);
}

// A header list over the 8,192 bytes the daemon advertises ends the connection with GOAWAY
// ENHANCE_YOUR_CALM, whether it is two references to a 4,000-byte table entry or twelve
// thousand (which would keep the daemon's one I/O thread busy); a list under the size is
// served, and so is everyone else.
TEST(Http2ServingTest, AHeaderListOverTheAdvertisedSizeClosesTheConnection) {
  ServedDaemon daemon;
  {
    RawHttp2Client client(daemon.address());
    const int32_t stream = client.open("Health", {{"x-pad", std::string(7000, 'a')}});
    client.send_data(stream, grpc_message(""), true);
    expect_healthy(client.wait(stream));
  }
  for (const int references : {2, 12'000}) {
    SCOPED_TRACE(references);
    UniqueFd socket = daemon.connect_socket();
    nghttp2_hd_deflater* deflater = nullptr;
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
    std::string block = request_header_block(deflater, "Health");
    nghttp2_hd_deflate_del(deflater);
    ASSERT_FALSE(block.empty());
    // "x-pad: aaaa…" (4,000 bytes) added to the table, where it becomes entry 62; then
    // one-byte references to it.
    block += std::string{0x40, 5} + "x-pad" + std::string{0x7f, '\xa1', 0x1e} + std::string(4000, 'a');
    block += std::string(static_cast<std::size_t>(references - 1), '\xbe');
    send_all(socket.get(), std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                               frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block));
    const auto received = read_until_closed(socket.get());
    ASSERT_TRUE(received) << "the daemon kept the connection";
    const auto frames = frames_of(*received);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type, NGHTTP2_SETTINGS);
    EXPECT_NE(frames.front().payload.find(std::string{0, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 0, 0, 0x20, 0}),
              std::string::npos)
        << "the daemon advertises its header list size";
    EXPECT_EQ(goaway_code(frames), NGHTTP2_ENHANCE_YOUR_CALM);
  }
  RawHttp2Client other(daemon.address());
  expect_healthy(other.call("Health", grpc_message("")));
  EXPECT_TRUE(daemon.process().wait_for_error_output("Closing a connection whose header list exceeds 8192 bytes"));
}

// With room for three connections, one more is told GOAWAY ENHANCE_YOUR_CALM and closed at
// once, and the log says why; once a client leaves, new ones are served again.
TEST(Http2ServingTest, ConnectionsOverTheLimitAreRefusedUntilOneCloses) {
  ServedDaemon daemon("", {{"WRENBOXD_MAX_CONNECTIONS", "3"}});
  // The daemon may still hold the connection of the client that saw it start, so the
  // refusal comes with the third of these or the fourth.
  std::vector<UniqueFd> served;
  std::optional<std::string> refusal;
  const std::string hello = std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  for (int i = 0; i < 4 && !refusal; ++i) {
    // Nothing is sent before the daemon's first bytes, which it sends at once: a refused
    // connection then ends cleanly, with nothing unread.
    UniqueFd client = daemon.connect_socket();
    pollfd readable{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1);
    // The daemon's first bytes: its SETTINGS, and a GOAWAY too if it refuses.
    char buffer[1024];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
    const auto first = frames_of(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))));
    if (goaway_code(first)) {
      EXPECT_EQ(goaway_code(first), NGHTTP2_ENHANCE_YOUR_CALM);
      refusal = read_until_closed(client.get());
    } else {
      send_all(client.get(), hello);
      served.push_back(std::move(client));
    }
  }
  ASSERT_TRUE(refusal) << "no connection was refused, or the refused one was kept";
  EXPECT_TRUE(daemon.process().wait_for_error_output("Refusing new connections: 3 are open"));

  served.clear();
  // Served again once the daemon has seen a client leave.
  EXPECT_TRUE(served_again(daemon));
  EXPECT_TRUE(daemon.process().wait_for_error_output("Accepting connections again, after refusing"));
}

// A client refused at the connection limit that sent its preface before the daemon took
// the connection (the daemon is stopped meanwhile, so the preface is surely waiting) reads
// the refusal and then an orderly end of the connection, not a reset: the daemon reads
// what the client sent before it closes. The log counts the refusals as ever.
TEST(Http2ServingTest, ARefusedClientReadsWhyAndThenAnOrderlyEnd) {
  ServedDaemon daemon("", {{"WRENBOXD_MAX_CONNECTIONS", "1"}});
  const std::string hello = std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  // The daemon may still hold the connection of the client that saw it start: take the
  // one place with a client that is served.
  UniqueFd holder;
  for (int attempt = 0; attempt < 1000 && !holder.valid(); ++attempt) {
    UniqueFd client = daemon.connect_socket();
    send_all(client.get(), hello);
    pollfd readable{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1);
    char buffer[1024];
    const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (!goaway_code(frames_of(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)))))) {
      holder = std::move(client);
    }
  }
  ASSERT_TRUE(holder.valid()) << "no connection was served";

  daemon.process().send_signal(SIGSTOP);
  UniqueFd refused = daemon.connect_socket();
  send_all(refused.get(), hello);
  daemon.process().send_signal(SIGCONT);
  std::string received;
  ssize_t got = 0;
  do {
    pollfd readable{refused.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << "the daemon keeps the refused connection";
    char buffer[16 * 1024];
    got = ::recv(refused.get(), buffer, sizeof buffer, 0);
    if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
  } while (got > 0);
  EXPECT_EQ(got, 0) << "the connection ended in " << wrenbox_core::errno_text(errno);
  const auto frames = frames_of(received);
  EXPECT_EQ(goaway_code(frames), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_NE(received.find("too many connections"), std::string::npos);
  EXPECT_TRUE(daemon.process().wait_for_error_output("Refusing new connections: 1 are open"));

  holder = UniqueFd();
  EXPECT_TRUE(served_again(daemon));
  EXPECT_TRUE(daemon.process().wait_for_error_output("Accepting connections again, after refusing"));
}

// A client that sends only part of the preface is cut off; one that sent its preface and
// then no request is told GOAWAY NO_ERROR and closed once it has been idle, while a
// connection opened earlier with a request in progress is kept and its request served.
// The limits are shortened, so no well-behaved client here has to meet them: the daemon's
// readiness is a bare TCP connection, and the busy client sends its preface and the start
// of its request in one write, a request in progress from the daemon's first read of it.
TEST(Http2ServingTest, TricklingAndIdleConnectionsAreClosedButBusyOnesKept) {
  ServedDaemon daemon("", {{"WRENBOXD_HANDSHAKE_TIMEOUT_MS", "200"}, {"WRENBOXD_IDLE_TIMEOUT_MS", "300"}},
                      ServedDaemon::Ready::kListening);
  RawHttp2Client busy(daemon.address(), 65535, RawHttp2Client::Greeting::kWithFirstFrames);
  const std::string whole = grpc_message("");
  const int32_t stream = busy.open("Health");
  busy.send_data(stream, whole.substr(0, 2), false);
  busy.round_trip();

  UniqueFd trickling = daemon.connect_socket();
  send_all(trickling.get(), kClientPreface.substr(0, 5));
  EXPECT_TRUE(read_until_closed(trickling.get())) << "the daemon waits for the preface for ever";

  UniqueFd idle = daemon.connect_socket();
  send_all(idle.get(), std::string(kClientPreface) + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  const auto received = read_until_closed(idle.get());
  ASSERT_TRUE(received) << "the daemon keeps an idle connection for ever";
  EXPECT_EQ(goaway_code(frames_of(*received)), NGHTTP2_NO_ERROR);

  busy.send_data(stream, whole.substr(2), true);
  expect_healthy(busy.wait(stream));
}

// The daemon raises its soft descriptor limit to the hard one, so a desktop session's
// default of 1,024 does not bound its clients.
TEST(Http2ServingTest, TheDescriptorLimitIsRaisedToTheHardOne) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = ours;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<ServedDaemon> daemon;
  daemon.emplace();  // inherits the lowered limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);

  std::ifstream limits("/proc/" + std::to_string(daemon->process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  ASSERT_TRUE(line.starts_with("Max open files")) << "no descriptor limit in the daemon's limits";
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max));
}

// A serving limit in the environment that is not a whole number from 1 up stops the
// start with an error that names the variable and its value; nothing is served.
TEST(Http2ServingTest, AnInvalidServingLimitStopsTheStart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WRENBOXD_MAX_CONNECTIONS", "0"},
      {"WRENBOXD_HANDSHAKE_TIMEOUT_MS", "-5"},
      {"WRENBOXD_IDLE_TIMEOUT_MS", "soon"},
      {"WRENBOXD_STOP_PATIENCE_MS", "99999999999"},
      {"WRENBOXD_IDLE_TIMEOUT_MS", ""},
  };
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(variable + "=" + value);
    testing::TestHome home;
    testing::DaemonProcess daemon(home, {"--listen", testing::loopback(testing::free_port())}, {{variable, value}});
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(daemon.standard_error(), "Error: Invalid " + variable + " `" + value +
                                           "`\n\nCaused by:\n    expected a whole number from 1 to 2147483647\n");
  }
}

// SIGTERM while a client holds a request it has not finished sending: the request is
// answered UNAVAILABLE and the daemon stops, though the client keeps its connection open.
TEST(Http2ServingTest, AStopRefusesRequestsStillBeingSentAndEnds) {
  ServedDaemon daemon;
  RawHttp2Client client(daemon.address());
  const int32_t stream = client.open("Health");
  client.send_data(stream, grpc_message("").substr(0, 3), false);
  client.round_trip();

  daemon.process().send_signal(SIGTERM);
  const auto answer = client.wait(stream);
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.status(), kUnavailable);
  EXPECT_EQ(answer.message(), "The daemon is stopping");
  EXPECT_EQ(daemon.process().wait_exit(), 0) << daemon.process().standard_error();
  EXPECT_NE(daemon.process().standard_error().find("wrenboxd stopped"), std::string::npos);
}

}  // namespace
}  // namespace wrenboxd
