// A bare HTTP/2 client for the benchmarks: nghttp2's client session over a non-blocking
// socket, driven by pump(), with request bodies the benchmark chooses, among them bodies
// that never end, and a stream window of its choice (0: a client that never reads).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace wrenbox_bench {

class RawHttp2 {
 public:
  RawHttp2(int port, uint32_t window) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
          auto& client = *static_cast<RawHttp2*>(self);
          client.bodies_.erase(stream_id);
          ++client.closed_;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~RawHttp2() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  RawHttp2(const RawHttp2&) = delete;
  RawHttp2& operator=(const RawHttp2&) = delete;

  bool connected() const { return connected_; }
  int closed_streams() const { return closed_; }

  // A request on `path` whose body is `body`, then, up to `total` bytes, zeros; it ends
  // only when `ends`. Gives the stream's id (negative when the session refused it).
  int32_t request(const std::string& path, std::string body, std::size_t total, bool ends) {
    auto field = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv fields[] = {field(":method", "POST"),       field(":scheme", "http"),
                                 field(":path", path),           field(":authority", "localhost"),
                                 field("content-type", "application/grpc"), field("te", "trailers")};
    nghttp2_data_provider provider{.source = {.ptr = nullptr}, .read_callback = &RawHttp2::read_body};
    const int32_t id = nghttp2_submit_request(session_, nullptr, fields, std::size(fields), &provider, this);
    if (id > 0) bodies_[id] = Body{std::move(body), 0, std::max(total, body.size()), ends};
    return id;
  }

  // Gives up the stream (RST_STREAM CANCEL), as a client that no longer wants the answer.
  void reset(int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

  // Sends what the session and the socket take, reads what has come; false once the
  // connection has ended.
  bool pump() {
    uint8_t buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0) return false;
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
      }
      if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(got)) < 0) return false;
    }
    for (;;) {
      if (pending_.empty()) {
        const uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size <= 0) return size == 0;
        pending_.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      const ssize_t sent = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      pending_.erase(0, static_cast<std::size_t>(sent));
      if (!pending_.empty()) return true;
    }
  }

 private:
  struct Body {
    std::string head;
    std::size_t sent = 0;
    std::size_t total = 0;
    bool ends = true;
  };

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer, std::size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* self) {
    auto& bodies = static_cast<RawHttp2*>(self)->bodies_;
    const auto found = bodies.find(stream_id);
    if (found == bodies.end()) return NGHTTP2_ERR_DEFERRED;
    Body& body = found->second;
    const std::size_t taken = std::min(length, body.total - body.sent);
    for (std::size_t i = 0; i < taken; ++i) {
      const std::size_t at = body.sent + i;
      buffer[i] = at < body.head.size() ? static_cast<uint8_t>(body.head[at]) : 0;
    }
    body.sent += taken;
    if (body.sent == body.total) {
      if (body.ends) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (taken == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(taken);
  }

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Body> bodies_;
  std::string pending_;
  int closed_ = 0;
};

}  // namespace wrenbox_bench
