#pragma once

#include <optional>
#include <string_view>

#include "http2_stream.h"

namespace wrenbox_server::http2 {

// The gRPC standard's "grpc-timeout": up to 8 digits and a unit; nullopt when it does not
// parse.
std::optional<Clock::duration> parse_timeout(std::string_view text);

}  // namespace wrenbox_server::http2
