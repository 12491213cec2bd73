#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <string_view>

namespace wrenbox_proto {

// The bytes a buffer holds, joined from its slices; empty if gRPC cannot read them out.
std::string bytes_of(const grpc::ByteBuffer& buffer);

// A buffer holding a copy of `bytes` in one slice, ready to be written as one message.
grpc::ByteBuffer byte_buffer_of(std::string_view bytes);

}  // namespace wrenbox_proto
