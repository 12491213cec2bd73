#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_server/dispatch.h"

namespace wrenbox_server {

// One gRPC length-prefixed message as a client sends it: the compressed-flag byte, the
// 4-byte big-endian length, the bytes; what RequestBody reads. Clients of the server made
// of bare HTTP/2 (the tests', the benchmarks') frame their requests with it.
std::string grpc_message(std::string_view bytes, uint8_t flag = 0);

// The body of one unary request, read as gRPC length-prefixed messages (a compressed-flag
// byte, a 4-byte big-endian length, the message) as it arrives, in pieces of any size.
// Every message is checked as soon as its prefix is in and decoded as soon as it is whole,
// so a faulty request is answered without waiting for the rest of its body, and no more
// than one message is ever held. No encoding is accepted, so any compressed flag is a fault.
//
// Thread safety: none; one call's.
class RequestBody {
 public:
  explicit RequestBody(MethodCall& call) : call_(call) {}

  // Takes the next bytes of the body; the status that ends the call, if they hold a fault.
  std::optional<grpc::Status> feed(std::string_view bytes);
  // The body has ended: the status that ends the call when it is not a whole request.
  std::optional<grpc::Status> end() const;
  // The bytes held of the message being read; a whole message's are let go once decoded.
  std::size_t held() const { return message_.size(); }

 private:
  std::optional<grpc::Status> prefix_done();

  MethodCall& call_;
  uint8_t prefix_[5] = {};
  std::size_t prefix_seen_ = 0;
  std::size_t length_ = 0;
  bool in_message_ = false;  // the prefix is in, the message's bytes are coming
  std::string message_;
  bool saw_message_ = false;
};

}  // namespace wrenbox_server
