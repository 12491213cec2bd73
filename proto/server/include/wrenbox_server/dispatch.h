#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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

// The bytes of large replies that are built and not yet sent. A message's reply runs to
// tens of MiB; with many readers at once those replies, not the work behind them, are most
// of the daemon's memory. A large reply waits for room before it is serialised, so the
// total stays near the budget; the wait is bounded, so that clients who stop reading hold
// up others' replies for a while but never for good. Small replies never wait.
//
// Thread safety: any thread.
class ReplyBudget {
 public:
  static constexpr std::size_t kLargeReply = 1024 * 1024;
  static constexpr std::size_t kBudget = 96 * 1024 * 1024;
  static constexpr std::chrono::seconds kPatience{10};

  // Counts `size` in, after waiting for room when it is large; the bytes to give back.
  std::size_t take(std::size_t size);
  void give_back(std::size_t size);

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
};

// The process's one budget.
ReplyBudget& reply_budget();

}  // namespace wrenbox_server
