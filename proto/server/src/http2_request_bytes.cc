#include <malloc.h>

#include <algorithm>

#include "http2_loop.h"

// The process's budget of request bytes: what the bodies of requests in progress hold.
// nghttp2 gives a client's window back only when told (no automatic window updates), so
// a client can have no more than its windows in flight beyond what the budget allows.
namespace wrenbox_server {
namespace {

// After the bodies held this much and then nothing, the allocator is asked to hand the
// freed memory back to the system: unfinished bodies of many clients leave it scattered.
constexpr std::size_t kTrimAfter = 16 * 1024 * 1024;
// Bytes held back on a connection's streams hold back its one connection window (64 KiB)
// too; past this much, the connection's oldest body could not go on, and a newer one is
// refused instead.
constexpr std::size_t kShedAt = 32 * 1024;

int32_t oldest_body(const http2::Connection& connection) {
  int32_t oldest = INT32_MAX;
  for (const auto& [id, stream] : connection.streams) {
    if (stream->body_held > 0) oldest = std::min(oldest, id);
  }
  return oldest;
}

}  // namespace

void Http2Server::Loop::received(Connection& connection, int32_t stream_id, std::size_t length) {
  const auto found = connection.streams.find(stream_id);
  Stream* stream = found == connection.streams.end() ? nullptr : found->second.get();
  if (stream == nullptr || !stream->body) {
    nghttp2_session_consume(connection.session, stream_id, length);
    return;
  }
  count_body(connection, *stream);
  if (stream->window_owed == 0 && has_room(connection, *stream)) {
    nghttp2_session_consume(connection.session, stream_id, length);
    return;
  }
  stream->window_owed += length;
  connection.window_owed += length;
  if (!stream->starved) {
    stream->starved = true;
    starved_.emplace_back(connection.key, stream_id);
  }
  shed_if_stuck(connection);
}

void Http2Server::Loop::shed_if_stuck(Connection& connection) {
  while (connection.window_owed >= kShedAt) {
    const int32_t oldest = oldest_body(connection);
    Stream* newest = nullptr;
    for (auto& [id, stream] : connection.streams) {
      if (stream->window_owed > 0 && id != oldest && (newest == nullptr || id > newest->id)) newest = stream.get();
    }
    if (newest == nullptr) return;  // only the oldest waits: for room in the process's budget
    answer(connection, *newest,
           grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many request bytes are in progress"));
  }
}

void Http2Server::Loop::count_body(Connection& connection, Stream& stream) {
  const std::size_t held = stream.body ? stream.body->held() : 0;
  if (held < stream.body_held) room_made_ = true;
  connection.body_held = connection.body_held - stream.body_held + held;
  body_held_ = body_held_ - stream.body_held + held;
  stream.body_held = held;
  body_peak_ = std::max(body_peak_, body_held_);
  if (body_held_ == 0 && body_peak_ >= kTrimAfter) {
    body_peak_ = 0;
    ::malloc_trim(0);
  }
}

// The body is let go; what the stream was owed goes back to the connection's window (the
// stream's own no longer matters: its request has ended, or its answer resets it).
void Http2Server::Loop::drop_body(Connection& connection, Stream& stream) {
  stream.body.reset();
  count_body(connection, stream);
  if (stream.window_owed > 0) nghttp2_session_consume_connection(connection.session, stream.window_owed);
  connection.window_owed -= stream.window_owed;
  stream.window_owed = 0;
  stream.starved = false;
}

bool Http2Server::Loop::has_room(const Connection& connection, const Stream& stream) const {
  // The connection's oldest body in progress goes on, so that its bodies finish one by one
  // instead of each waiting for the others.
  if (connection.body_held >= kRequestBytesPerConnection && oldest_body(connection) != stream.id) return false;
  if (body_held_ < kRequestBytesBudget - kRequestBytesReserve) return true;
  // The rest is for connections that hold little: clients that fill the shared part with
  // bodies they never finish cannot stop another client's request.
  return body_held_ < kRequestBytesBudget && connection.body_held < kReserveShare;
}

void Http2Server::Loop::give_windows() {
  if (!std::exchange(room_made_, false) || body_held_ >= kRequestBytesBudget) return;
  auto stream_of = [this](uint64_t key, int32_t id) -> std::pair<Connection*, Stream*> {
    Connection* connection = find(key);
    if (connection == nullptr) return {nullptr, nullptr};
    const auto found = connection->streams.find(id);
    return {connection, found == connection->streams.end() ? nullptr : found->second.get()};
  };
  for (auto waiting = starved_.begin(); waiting != starved_.end();) {
    auto [connection, found] = stream_of(waiting->first, waiting->second);
    if (found == nullptr || !found->starved) {
      waiting = starved_.erase(waiting);
      continue;
    }
    Stream& stream = *found;
    if (!has_room(*connection, stream)) {
      ++waiting;
      continue;
    }
    nghttp2_session_consume(connection->session, stream.id, stream.window_owed);
    connection->window_owed -= stream.window_owed;
    stream.window_owed = 0;
    stream.starved = false;
    // Its client could not send while it waited: its time without a byte starts now.
    stream.body_moved = Clock::now();
    expire_at(stream.body_moved + limits_.body_timeout);
    waiting = starved_.erase(waiting);
    connection->failed |= !flush(*connection);
  }
}

}  // namespace wrenbox_server
