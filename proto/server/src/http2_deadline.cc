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
  int64_t unit = 0;  // in nanoseconds
  switch (text.back()) {
    case 'H':
      unit = duration_cast<nanoseconds>(hours(1)).count();
      break;
    case 'M':
      unit = duration_cast<nanoseconds>(minutes(1)).count();
      break;
    case 'S':
      unit = duration_cast<nanoseconds>(seconds(1)).count();
      break;
    case 'm':
      unit = duration_cast<nanoseconds>(milliseconds(1)).count();
      break;
    case 'u':
      unit = duration_cast<nanoseconds>(microseconds(1)).count();
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours are about 11,000 years, beyond what the clock counts in
  // nanoseconds: such a deadline is as good as none, and is kept as the longest there is.
  const int64_t longest = duration_cast<nanoseconds>(Clock::duration::max()).count();
  if (value > longest / unit) return Clock::duration::max();
  return duration_cast<Clock::duration>(nanoseconds(value * unit));
}

Clock::time_point deadline_after(Clock::time_point now, Clock::duration timeout) {
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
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
    answer(*connection, *stream, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
    connection->failed |= !flush(*connection);
  }
}

}  // namespace wrenbox_server
