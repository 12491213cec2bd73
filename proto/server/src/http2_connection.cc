#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "http2_loop.h"
#include "wrenbox_core/log.h"

namespace wrenbox_server {
namespace {

namespace log = wrenbox_core::logging;

// Frames are taken from the session into one write while the write is below this size.
constexpr std::size_t kWriteBatch = 64 * 1024;

}  // namespace

bool Http2Server::Loop::read_from(Connection& connection, uint32_t events) {
  if (!connection.output.empty()) {
    // Not read until its output moves again, unless the socket has failed.
    connection.failed |= (events & (EPOLLHUP | EPOLLERR)) != 0;
    return true;
  }
  const ssize_t got = ::recv(connection.socket.get(), read_buffer_.data(), read_buffer_.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return errno != EINTR;
  if (got <= 0) {
    connection.failed = true;  // the client has gone, or its socket failed
    return true;
  }
  current_ = &connection;
  const ssize_t used = nghttp2_session_mem_recv(connection.session, reinterpret_cast<const uint8_t*>(read_buffer_.data()),
                                                static_cast<std::size_t>(got));
  current_ = nullptr;
  // Bytes that are not HTTP/2: the connection ends, as its session has said to the client
  // where it could.
  if (used < 0) connection.failed = true;
  connection.failed |= !flush(connection);
  return static_cast<std::size_t>(got) < read_buffer_.size() || connection.failed;
}

// Writes what the session has to send, as far as the socket takes it; false when the
// socket failed.
bool Http2Server::Loop::flush(Connection& connection) {
  if (connection.calls_to_start) return true;  // sent once they have started
  // Sending may close streams, whose callback looks for them in this connection.
  Connection* const reading = std::exchange(current_, &connection);
  const bool flushed = write_out(connection);
  current_ = reading;
  return flushed;
}

bool Http2Server::Loop::write_out(Connection& connection) {
  while (true) {
    while (connection.output.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(connection.session, &data);
      if (size < 0) return false;
      if (size == 0) break;
      connection.output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (connection.output.empty()) return true;
    const ssize_t sent =
        ::send(connection.socket.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    connection.output.erase(0, static_cast<std::size_t>(sent));
    connection.last_progress = Clock::now();
    if (!connection.output.empty()) return true;  // the socket is full
  }
}

// Closes what has failed or finished, and watches the others for what they wait for: the
// client's bytes only while the socket takes the connection's output.
void Http2Server::Loop::settle_connections() {
  for (auto entry = connections_.begin(); entry != connections_.end();) {
    Connection& connection = *entry->second;
    if (connection.failed || finished(connection)) {
      close(connection);
      entry = connections_.erase(entry);
      continue;
    }
    uint32_t wanted = 0;
    if (connection.output.empty() && nghttp2_session_want_read(connection.session) != 0) wanted |= EPOLLIN;
    if (!connection.output.empty()) wanted |= EPOLLOUT;
    if (wanted != connection.watched) {
      epoll_event event{.events = wanted, .data = {.u64 = connection.key}};
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.socket.get(), &event);
      connection.watched = wanted;
    }
    ++entry;
  }
}

void Http2Server::Loop::expire_at(Clock::time_point when) {
  if (!next_expiry_ || when < *next_expiry_) next_expiry_ = when;
}

void Http2Server::Loop::expire_connections() {
  const auto now = Clock::now();
  if (!next_expiry_ || now < *next_expiry_) return;
  next_expiry_.reset();
  expire_refused(now);
  for (auto& [key, connection] : connections_) {
    if (connection->failed) continue;
    if (!connection->greeted) {
      // A client that trickles its preface holds a connection for nothing.
      const auto deadline = connection->opened + limits_.handshake_timeout;
      if (now < deadline) {
        expire_at(deadline);
      } else {
        log::debug("daemon", "Closing a connection whose client has not finished its preface");
        connection->failed = true;
      }
      continue;
    }
    if (!connection->streams.empty()) {
      expire_bodies(*connection, now);
      continue;
    }
    const auto deadline = connection->idle_since + limits_.idle_timeout;
    if (now < deadline) {
      expire_at(deadline);
    } else if (connection->told_to_go) {
      connection->failed = true;  // nor has it read the GOAWAY in another idle while
    } else {
      // The client may come back on a new connection; a gRPC client does so by itself.
      log::debug("daemon", "Closing a connection idle for {} ms", limits_.idle_timeout.count());
      nghttp2_session_terminate_session(connection->session, NGHTTP2_NO_ERROR);
      connection->told_to_go = true;
      connection->idle_since = now;
      expire_at(now + limits_.idle_timeout);
      connection->failed |= !flush(*connection);
    }
  }
}

// A body waiting for room in the budget waits for the daemon, not for its client: its time
// runs only while its window is open.
void Http2Server::Loop::expire_bodies(Connection& connection, Clock::time_point now) {
  bool cut = false;
  for (auto& [id, stream] : connection.streams) {
    if (!stream->body || stream->answered || stream->starved) continue;
    const auto deadline = stream->body_moved + limits_.body_timeout;
    if (now < deadline) {
      expire_at(deadline);
      continue;
    }
    log::debug("daemon", "Cutting off a request whose body has not moved for {} ms", limits_.body_timeout.count());
    answer(connection, *stream,
           grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "The request's body stopped arriving"));
    cut = true;
  }
  if (cut) connection.failed |= !flush(connection);
}

void Http2Server::Loop::close(Connection& connection) {
  for (auto& [id, stream] : connection.streams) {
    forget(*stream);
    drop_body(connection, *stream);
  }
  connection.streams.clear();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
}

}  // namespace wrenbox_server
