#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/files.h"
#include "wrenbox_server/request_body.h"

namespace wrenboxd::testing {

using wrenbox_server::grpc_message;

// A HealthRequest of about `size` bytes: one unknown length-delimited field, which
// decoding skips.
std::string padded_request(std::size_t size);

// A bare HTTP/2 client (nghttp2's client session over a blocking socket) on which each
// request's DATA frames are the test's own, as no gRPC library would send them. It answers
// the server's flow control and pings as a client must.
//
// Thread safety: used from the test's thread.
class RawHttp2Client {
 public:
  struct Answer {
    std::map<std::string, std::string> headers;  // response headers and trailers together
    std::string body;
    bool ended = false;  // the stream closed (false: the patience ran out)

    int status() const;  // grpc-status, -1 when there is none
    std::string message() const;  // grpc-message, as sent
  };

  // When the client's preface goes out: at once, or with the first frames the test sends,
  // in the same write (a client whose first request is in progress from the server's first
  // read of it, which no time limit on a preface or on idleness can catch out).
  enum class Greeting { kAtOnce, kWithFirstFrames };

  // "127.0.0.1:<port>"; `window` is the stream window the client announces: with 0 the
  // server may send no reply bytes at all until open_windows(), a client that does not read.
  explicit RawHttp2Client(const std::string& address, uint32_t window = 65535,
                          Greeting greeting = Greeting::kAtOnce);
  ~RawHttp2Client();
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  // Opens a request on "/wrenbox.v1.Wrenbox/<method>" with these headers besides the usual
  // ones; its body follows through send_data.
  int32_t open(std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Queues `bytes` as the stream's next DATA frame (frames of 16,384 bytes at most), the
  // last one ending the stream when `last`.
  void send_data(int32_t stream, std::string bytes, bool last);
  // Sends what is queued and waits for the answer to a PING sent after it: the server has
  // then read everything before it.
  void round_trip();
  // Waits for the stream's answer, within the tests' patience.
  Answer wait(int32_t stream);
  // Resets the stream (RST_STREAM CANCEL), as a client that gives up on a call.
  void reset(int32_t stream);
  // Opens `count` calls of the method, each whole in one DATA frame sent as it is opened;
  // gives their streams.
  std::vector<int32_t> open_calls(std::string_view method, const std::string& body, int count);
  // What follows each call that open_in_one_write() opens.
  enum class Then { kNothing, kReset };
  // Opens `count` calls of the method, each whole in one DATA frame (and reset right after
  // it, with kReset), and sends all of their frames in one write: the server reads them in
  // one read, each reset with its call.
  std::vector<int32_t> open_in_one_write(std::string_view method, const std::string& body, int count, Then then);
  // Opens the stream and connection windows wide: a client that reads again.
  void open_windows();
  // How many streams not yet waited for have their response headers: the calls the server
  // has answered, whether or not their bytes could be sent. Current after round_trip().
  int answers_begun() const;
  // The request bytes the session has sent so far, on every stream: what the server's
  // flow-control windows have let through.
  std::size_t sent() const { return sent_; }
  // The same on the streams the server has not answered: what it may still hold.
  std::size_t sent_unanswered() const;
  // A whole request in one DATA frame, and its answer.
  Answer call(std::string_view method, std::string body);

 private:
  struct Piece {
    std::string bytes;
    bool last = false;
  };
  struct Stream {
    std::deque<Piece> pieces;
    Answer answer;
    std::size_t sent = 0;
  };

  // Sends every frame the session has ready in one write.
  void flush();
  // Appends the frames the session has ready to `out`.
  void take_frames(std::string& out);
  void send_all(const std::string& bytes);
  bool receive();  // false when the patience ran out or the connection ended

  static ssize_t read_piece(nghttp2_session*, int32_t stream_id, uint8_t* buffer, std::size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user_data);

  wrenbox_core::UniqueFd socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  bool pong_ = false;
  std::size_t sent_ = 0;
};

}  // namespace wrenboxd::testing
