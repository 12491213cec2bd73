#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wrenbox_server/dispatch.h"
#include "wrenbox_server/reply_frame.h"
#include "wrenbox_server/request_body.h"
#include "http2_call.h"

namespace wrenbox_server::http2 {

using Clock = std::chrono::steady_clock;

// The calls' deadlines in the order they pass: each names its connection and stream.
using Deadlines = std::multimap<Clock::time_point, std::pair<uint64_t, int32_t>>;

// One request and its answer.
struct Stream {
  int32_t id = 0;
  std::string path;
  std::string encoding;
  std::string timeout;
  std::unique_ptr<MethodCall> method;  // while the body is read
  std::unique_ptr<RequestBody> body;
  std::shared_ptr<Call> call;  // from the operation's start
  bool answered = false;       // an answer has been handed to the session
  bool request_ended = false;  // the client sent all of its request
  bool reset_when_answered = false;  // answered before the client sent all of its request
  std::optional<Deadlines::iterator> deadline;
  ReplyFrame reply;  // a reply while it is sent
  std::size_t body_held = 0;    // the request bytes its body holds, as counted in the budget
  std::size_t window_owed = 0;  // bytes received whose window has not been given back
  bool starved = false;         // in the loop's list of streams waiting for room
  Clock::time_point body_moved;  // its body's last byte, or when it could send again
};

}  // namespace wrenbox_server::http2
