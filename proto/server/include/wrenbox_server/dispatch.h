#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_server/wrenbox.h"

namespace wrenbox_server {

inline constexpr std::size_t kMaxRequestMessageBytes = 4 * 1024 * 1024;

// The typed half of one call of a method: decodes the request and starts the operation.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  // The first message is the request; later ones must decode too but are dropped. The
  // fault's text when the bytes do not decode.
  virtual std::optional<std::string> decode(std::string_view bytes, bool first) = 0;
  virtual void invoke(Wrenbox& service, CallCompletion* completion) = 0;
};

// The call of the method whose path this is (matched exactly, after method_path), null
// for a path that names no method.
std::unique_ptr<MethodCall> method_call(std::string_view request_path);

// The compared part of a request path: the text before any "?", "/" when that is empty.
std::string_view method_path(std::string_view request_path);

// The text a request with this size of message is refused with.
std::string too_large_text(std::size_t length);

}  // namespace wrenbox_server
