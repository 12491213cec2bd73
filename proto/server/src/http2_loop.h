#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <deque>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "wrenbox_core/files.h"
#include "wrenbox_server/http2_server.h"
#include "wrenbox_server/wrenbox.h"
#include "http2_call.h"
#include "http2_connection.h"
#include "http2_stream.h"

namespace wrenbox_server {

// The server's one thread: it waits on the listening socket, the connections and the
// queue of answered calls, and moves each connection's bytes through its nghttp2 session.
// Its members are defined by what they handle: the loop and accepting (http2_loop.cc),
// a connection's bytes (http2_connection.cc), requests and answers (http2_stream.cc),
// deadlines (http2_deadline.cc) and the stop (http2_stop.cc).
//
// Thread safety: request_stop() from any thread; everything else on the loop's thread.
class Http2Server::Loop {
 public:
  Loop(std::shared_ptr<Wrenbox> service, wrenbox_core::UniqueFd listening, wrenbox_core::UniqueFd epoll,
       wrenbox_core::UniqueFd stop, std::shared_ptr<http2::Completions> completions, Limits limits);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool set_up();
  void request_stop();
  void run();
  // From any thread.
  ReplyCounts reply_counts() const {
    return {.replies = replies_.load(), .bytes = reply_bytes_.load(), .copied = reply_bytes_copied_.load()};
  }

 private:
  using Clock = http2::Clock;
  using Connection = http2::Connection;
  using Stream = http2::Stream;

  // Descriptors and accepting (http2_loop.cc).
  bool watch(int fd, uint64_t key, uint32_t events);
  int wait_milliseconds() const;
  void drain_wake_fds();
  Connection* find(uint64_t key);
  void accept_connections();
  void resume_accepting();
  void open_connection(wrenbox_core::UniqueFd client);
  void refuse_connection(wrenbox_core::UniqueFd client);
  // Reads and drops what a refused client sends, closing its socket once the client has
  // closed its side; nothing when `key` is not a refused client's.
  void drain_refused(uint64_t key);
  void expire_refused(Clock::time_point now);

  // A connection's bytes (http2_connection.cc).
  // Reads one piece of the client's bytes into its session, and sends what the session
  // then has to send. False when the piece filled the read buffer, so that more may wait
  // in the socket.
  bool read_from(Connection& connection, uint32_t events);
  bool flush(Connection& connection);
  bool write_out(Connection& connection);
  void settle_connections();
  void close(Connection& connection);
  // Cuts off the connections whose handshake or idleness has lasted too long, and the
  // requests whose body has stopped arriving.
  void expire_connections();
  void expire_bodies(Connection& connection, Clock::time_point now);
  void expire_at(Clock::time_point when);

  // The stop (http2_stop.cc).
  void begin_stop();
  bool finished(const Connection& connection) const;
  static void say_goodbye(Connection& connection);

  // Requests and their answers (http2_stream.cc).
  static Loop& loop_of(void* user_data) { return *static_cast<Loop*>(user_data); }
  Stream* stream_of(int32_t id);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t name_length,
                       const uint8_t* value, std::size_t value_length, uint8_t, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               std::size_t name_length, const uint8_t* value, std::size_t value_length, uint8_t,
                               void* user_data);
  bool count_header(nghttp2_session* session, std::size_t name_length, std::size_t value_length);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                std::size_t length, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data);
  void begin_request(Connection& connection, Stream& stream);
  void end_request(Connection& connection, Stream& stream);
  void start_ready_calls();
  void forget(Stream& stream);
  void release_abandoned_calls();
  void answer_completed_calls();
  void answer(Connection& connection, Stream& stream, grpc::Status status);
  void answer_with_reply(Connection& connection, Stream& stream);
  static ssize_t read_reply(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, std::size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*);

  // Deadlines (http2_deadline.cc).
  void expire_deadlines();

  // The budget of request bytes (http2_request_bytes.cc).
  void received(Connection& connection, int32_t stream_id, std::size_t length);
  void count_body(Connection& connection, Stream& stream);
  void drop_body(Connection& connection, Stream& stream);
  bool has_room(const Connection& connection, const Stream& stream) const;
  void shed_if_stuck(Connection& connection);
  void give_windows();

  std::shared_ptr<Wrenbox> service_;
  wrenbox_core::UniqueFd listening_;
  wrenbox_core::UniqueFd epoll_;
  wrenbox_core::UniqueFd stop_;
  std::shared_ptr<http2::Completions> completions_;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_key_;
  Connection* current_ = nullptr;  // the connection whose bytes the session is reading
  http2::Deadlines deadlines_;
  std::optional<Clock::time_point> accept_paused_until_;
  const Limits limits_;
  // When expire_connections() next has work: the earliest handshake or idle time-out.
  std::optional<Clock::time_point> next_expiry_;
  std::size_t refused_ = 0;  // connections refused since the count was last under the limit
  // Refused clients whose socket is kept until they close theirs: closed with their bytes
  // unread, it would end in a reset that can cost the client the refusal's reason.
  struct Refused {
    wrenbox_core::UniqueFd socket;
    Clock::time_point until;  // closed then whatever the client does
  };
  std::unordered_map<uint64_t, Refused> refused_clients_;
  bool stopping_ = false;
  nghttp2_option* session_options_ = nullptr;
  std::size_t body_held_ = 0;  // the request bytes all bodies hold
  std::size_t body_peak_ = 0;  // the most they held since they last held none
  std::deque<std::pair<uint64_t, int32_t>> starved_;  // streams owed a window, oldest first
  bool room_made_ = false;  // bodies have let bytes go since give_windows() last looked
  std::vector<uint64_t> abandoned_clients_;  // whose calls were abandoned in this round
  std::vector<std::pair<uint64_t, int32_t>> ready_;  // requests sent whole in this round, in order
  std::vector<char> read_buffer_;  // a piece of a client's bytes
  // The replies handed to the sessions (reply_counts()); written on the loop's thread alone.
  std::atomic<std::size_t> replies_ = 0;
  std::atomic<std::size_t> reply_bytes_ = 0;
  std::atomic<std::size_t> reply_bytes_copied_ = 0;
};

}  // namespace wrenbox_server
