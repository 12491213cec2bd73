#pragma once

#include <functional>
#include <utility>

#include "wrenbox_core/error.h"

namespace wrenbox_core::imap {

// A started operation: run it to completion on the calling thread with wait().
template <typename T>
class Operation {
 public:
  explicit Operation(std::function<Result<T>()> body) : body_(std::move(body)) {}
  Result<T> wait() && { return body_(); }

 private:
  std::function<Result<T>()> body_;
};

}  // namespace wrenbox_core::imap
