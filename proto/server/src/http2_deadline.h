#pragma once

#include <optional>
#include <string_view>

#include "http2_stream.h"

namespace wrenbox_server::http2 {

// The gRPC standard's "grpc-timeout": up to 8 digits and a unit; nullopt when it does not
// parse, and the longest duration the clock holds for a longer one.
std::optional<Clock::duration> parse_timeout(std::string_view text);

// `now` plus `timeout`, or the clock's last point when the sum lies beyond it.
Clock::time_point deadline_after(Clock::time_point now, Clock::duration timeout);

}  // namespace wrenbox_server::http2
