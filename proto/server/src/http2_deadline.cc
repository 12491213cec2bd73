#include "http2_deadline.h"

#include <cstdint>

#include "http2_loop.h"

namespace wrenbox_server {

namespace http2 {

std::optional<Clock::duration> parse_timeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'H':
      return hours(value);
    case 'M':
      return minutes(value);
    case 'S':
      return seconds(value);
    case 'm':
      return milliseconds(value);
    case 'u':
      return microseconds(value);
    case 'n':
      return nanoseconds(value);
    default:
      return std::nullopt;
  }
}

}  // namespace http2

void Http2Server::Loop::expire_deadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto [key, id] = deadlines_.begin()->second;
    Connection* connection = find(key);
    Stream* stream = nullptr;
    if (connection != nullptr) {
      const auto found = connection->streams.find(id);
      if (found != connection->streams.end()) stream = found->second.get();
    }
    if (stream == nullptr) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    forget(*stream);
    answer(*connection, *stream, grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
    connection->failed |= !flush(*connection);
  }
}

}  // namespace wrenbox_server
