/*
 * Runs an nghttp2 client session by hand: requests, settings and pings are queued in the session,
 * which turns them into bytes that are collected in memory and then written to the socket. Bytes
 * read from the socket go back into the session, whose callbacks fill the per-stream answers, and
 * the caller's loops watch those for an end. No thread works in the background, so server pings
 * and window updates are handled only while a test is inside a call that receives. A test opens a
 * stream, queues its body and then waits on it.
 */
#include "support/raw_http2_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/daemon_process.h"

namespace wrenboxd::testing {
namespace {

// The result points into the caller's characters, so they must live until the request is
// submitted; nghttp2 copies them then, as no no-copy flag is set.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string text_of(const uint8_t* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

// The length is a base-128 varint, low seven bits first, with the top bit set while more follow.
// For 300 that is 0xac 0x02, so the result is 303 bytes; for 0 the loop still writes its one zero
// byte.
std::string padded_request(std::size_t size) {
  std::string request = "\x7a";  // field 15, length-delimited
  std::size_t length = size;
  do {
    request.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length > 0);
  return request.append(size, 'x');
}

int RawHttp2Client::Answer::status() const {
  const auto found = headers.find("grpc-status");
  return found == headers.end() ? -1 : std::stoi(found->second);
}

std::string RawHttp2Client::Answer::message() const {
  const auto found = headers.find("grpc-message");
  return found == headers.end() ? std::string() : found->second;
}

RawHttp2Client::RawHttp2Client(const std::string& address, uint32_t window, Greeting greeting) {
  socket_ = connect_to(address);
  if (!socket_.valid()) throw std::runtime_error("cannot connect to " + address);
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  // Trailers land in the same map as the headers, and a repeated name keeps its last value.
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t name_length,
                    const uint8_t* value, std::size_t value_length, uint8_t, void* user_data) {
        auto& self = *static_cast<RawHttp2Client*>(user_data);
        self.streams_[frame->hd.stream_id].answer.headers[text_of(name, name_length)] = text_of(value, value_length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, std::size_t length,
                    void* user_data) {
        static_cast<RawHttp2Client*>(user_data)->streams_[stream_id].answer.body += text_of(data, length);
        return 0;
      });
  // A reset closes a stream too, so an ended answer may have no grpc-status, and status() is then
  // -1.
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
        static_cast<RawHttp2Client*>(user_data)->streams_[stream_id].answer.ended = true;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
          static_cast<RawHttp2Client*>(user_data)->pong_ = true;
        }
        return 0;
      });
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session holds its own copy of the callbacks.
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (greeting == Greeting::kAtOnce) flush();
}

RawHttp2Client::~RawHttp2Client() { nghttp2_session_del(session_); }

// Only queues the request: its headers leave with the next flush, which send_data makes.
int32_t RawHttp2Client::open(std::string_view method,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string path = "/wrenbox.v1.Wrenbox/" + std::string(method);
  std::vector<nghttp2_nv> fields = {header(":method", "POST"), header(":scheme", "http"), header(":path", path),
                                    header(":authority", "localhost"), header("content-type", "application/grpc"),
                                    header("te", "trailers")};
  for (const auto& [name, value] : headers) fields.push_back(header(name, value));
  nghttp2_data_provider body{.source = {.ptr = nullptr}, .read_callback = &RawHttp2Client::read_piece};
  const int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &body, this);
  streams_[id];
  return id;
}

void RawHttp2Client::send_data(int32_t stream, std::string bytes, bool last) {
  streams_[stream].pieces.push_back({std::move(bytes), last});
  // read_piece defers when it finds no piece, and nghttp2 does not ask a deferred stream for data
  // again until it is resumed.
  nghttp2_session_resume_data(session_, stream);
  flush();
}

// Called for one DATA frame at a time, with `length` already cut to the frame size and the open
// windows. A frame takes bytes from one piece only, which keeps the test's framing: with 16,384
// allowed, a piece of 20,000 bytes goes as 16,384 and then 3,616.
ssize_t RawHttp2Client::read_piece(nghttp2_session*, int32_t stream_id, uint8_t* buffer, std::size_t length,
                                   uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& self = *static_cast<RawHttp2Client*>(user_data);
  auto& pieces = self.streams_[stream_id].pieces;
  std::size_t& stream_sent = self.streams_[stream_id].sent;
  if (pieces.empty()) return NGHTTP2_ERR_DEFERRED;
  Piece& piece = pieces.front();
  const std::size_t taken = std::min(length, piece.bytes.size());
  std::copy_n(piece.bytes.data(), taken, buffer);
  piece.bytes.erase(0, taken);
  // The end flag waits for the piece's last byte. An empty last piece gives an empty frame that
  // ends the stream.
  if (piece.bytes.empty()) {
    if (piece.last) *flags |= NGHTTP2_DATA_FLAG_EOF;
    pieces.pop_front();
  }
  self.sent_ += taken;
  stream_sent += taken;
  return static_cast<ssize_t>(taken);
}

void RawHttp2Client::round_trip() {
  // Cleared first, or the answer to an earlier PING would end the wait at once.
  pong_ = false;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  flush();
  while (!pong_) {
    if (!receive()) {
      ADD_FAILURE() << "no answer to a PING";
      return;
    }
  }
}

RawHttp2Client::Answer RawHttp2Client::wait(int32_t stream) {
  flush();
  // The patience applies to each read, not to the whole wait, so a server that keeps sending
  // something can prolong it.
  while (!streams_[stream].answer.ended) {
    if (!receive()) break;
  }
  Answer answer = std::move(streams_[stream].answer);
  if (answer.ended) streams_.erase(stream);
  return answer;
}

void RawHttp2Client::reset(int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  flush();
}

std::vector<int32_t> RawHttp2Client::open_calls(std::string_view method, const std::string& body, int count) {
  std::vector<int32_t> streams;
  for (int i = 0; i < count; ++i) {
    streams.push_back(open(method));
    send_data(streams.back(), body, true);
  }
  return streams;
}

std::vector<int32_t> RawHttp2Client::open_in_one_write(std::string_view method, const std::string& body, int count,
                                                       Then then) {
  std::vector<int32_t> streams;
  std::string frames;
  for (int i = 0; i < count; ++i) {
    const int32_t id = open(method);
    // Queued directly because send_data would flush, splitting the single write. No resume is
    // needed, as the session has not yet asked this stream for data.
    streams_[id].pieces.push_back({body, true});
    take_frames(frames);  // the request goes out before its reset, which would cancel it unsent
    if (then == Then::kReset) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      take_frames(frames);
    }
    streams.push_back(id);
  }
  send_all(frames);
  return streams;
}

void RawHttp2Client::open_windows() {
  constexpr int32_t kWide = 1 << 30;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWide}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The setting above covers stream windows only; the connection's window, stream 0, has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWide);
  flush();
}

std::size_t RawHttp2Client::sent_unanswered() const {
  std::size_t total = 0;
  for (const auto& [id, stream] : streams_) {
    if (!stream.answer.headers.contains(":status") && !stream.answer.ended) total += stream.sent;
  }
  return total;
}

int RawHttp2Client::answers_begun() const {
  return static_cast<int>(std::ranges::count_if(
      streams_, [](const auto& entry) { return entry.second.answer.headers.contains(":status"); }));
}

RawHttp2Client::Answer RawHttp2Client::call(std::string_view method, std::string body) {
  const int32_t stream = open(method);
  send_data(stream, std::move(body), true);
  return wait(stream);
}

void RawHttp2Client::flush() {
  std::string ready;
  take_frames(ready);
  send_all(ready);
}

// The session hands out a chunk that is valid only until the next call, hence the copy. Body
// pieces are pulled and counted as sent here, before the socket write.
void RawHttp2Client::take_frames(std::string& out) {
  while (true) {
    const uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
}

void RawHttp2Client::send_all(const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes. On a closed connection MSG_NOSIGNAL gives an error
    // instead of a signal that would kill the test process.
    const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool RawHttp2Client::receive() {
  pollfd readable{socket_.get(), POLLIN, 0};
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
  if (::poll(&readable, 1, static_cast<int>(patience)) <= 0) return false;
  uint8_t buffer[64 * 1024];
  const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(got)) < 0) return false;
  // Reading may have queued acknowledgements or window updates, or opened a window that held back
  // request data; without this flush both sides could wait for each other.
  flush();
  return true;
}

}  // namespace wrenboxd::testing
