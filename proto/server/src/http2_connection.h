#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "wrenbox_core/files.h"
#include "http2_stream.h"

namespace wrenbox_server::http2 {

// One client's connection: its socket, nghttp2's session and the requests in progress.
struct Connection {
  uint64_t key = 0;
  wrenbox_core::UniqueFd socket;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
  std::string output;  // bytes taken from the session that the socket has not taken yet
  uint32_t watched = 0;  // the epoll events registered
  bool failed = false;
  bool greeted = false;  // the client's preface is in, its SETTINGS included
  bool told_to_go = false;  // a GOAWAY for idleness is on its way
  Clock::time_point last_progress = Clock::now();
  std::size_t body_held = 0;    // the request bytes its streams' bodies hold
  std::size_t window_owed = 0;  // bytes received whose window its streams are owed
  Clock::time_point opened = Clock::now();
  Clock::time_point idle_since = Clock::now();  // when its last stream closed
  std::size_t header_list_size = 0;  // of the header block being read
  // Requests of this round wait to start: what the session has to send (a PING's answer
  // among it) is held until they have, so that a client with that answer knows its calls
  // are handed over.
  bool calls_to_start = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  bool waits_for_answers() const {
    return std::ranges::any_of(streams, [](const auto& entry) { return !entry.second->answered; });
  }
};

}  // namespace wrenbox_server::http2
