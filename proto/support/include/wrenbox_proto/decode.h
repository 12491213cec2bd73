#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace wrenbox_proto {

// Decodes one message, giving the status text of a decoding fault ("failed to decode
// Protobuf message: ...") on failure. The daemon reads requests and both clients read
// replies through it, so a fault reads the same on every side.
std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& message);

// Sends the log lines of gRPC's core and of Protocol Buffers to the process logger
// (target "grpc") instead of raw standard error, so every line keeps the logger's layout.
void forward_library_logs();

}  // namespace wrenbox_proto
