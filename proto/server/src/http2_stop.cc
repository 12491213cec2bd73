#include <sys/epoll.h>

#include "http2_loop.h"

namespace wrenbox_server {

void Http2Server::Loop::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  if (listening_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
  listening_.reset();
  for (auto& [key, connection] : connections_) {
    say_goodbye(*connection);
    // A request the client has not finished sending would hold the stop for as long as
    // the client likes; it has not started, and is refused.
    for (auto& [id, stream] : connection->streams) {
      if (!stream->request_ended && !stream->answered) {
        forget(*stream);
        answer(*connection, *stream, grpc::Status(grpc::StatusCode::UNAVAILABLE, "The daemon is stopping"));
      }
    }
    connection->failed |= !flush(*connection);
  }
}

// No new request is taken; those the client has sent whole already run to their end.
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
  return (idle && connection.streams.empty()) || Clock::now() - connection.last_progress > limits_.stop_patience;
}

}  // namespace wrenbox_server
