#include <sys/epoll.h>

#include <chrono>

#include "http2_loop.h"

namespace wrenbox_server {
namespace {

// How long a stopping server still tries to hand the last replies to a client that does
// not read them.
constexpr auto kStopPatience = std::chrono::seconds(2);

}  // namespace

void Http2Server::Loop::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  if (listening_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
  listening_.reset();
  for (auto& [key, connection] : connections_) {
    say_goodbye(*connection);
    connection->failed |= !flush(*connection);
  }
}

// No new request is taken; those the client has sent already run to their end.
void Http2Server::Loop::say_goodbye(Connection& connection) {
  nghttp2_submit_goaway(connection.session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(connection.session), NGHTTP2_NO_ERROR, nullptr, 0);
}

bool Http2Server::Loop::finished(const Connection& connection) const {
  const bool idle = connection.output.empty() && nghttp2_session_want_write(connection.session) == 0;
  if (idle && nghttp2_session_want_read(connection.session) == 0) return true;
  if (!stopping_ || connection.waits_for_answers()) return false;
  // Stopping: every request has its answer; the connection goes once that is out, or
  // once the client has not taken any of it for a while.
  return (idle && connection.streams.empty()) || Clock::now() - connection.last_progress > kStopPatience;
}

}  // namespace wrenbox_server
