#include "http2_call.h"

#include <unistd.h>

namespace wrenbox_server::http2 {

void signal_fd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

thread_local bool Completions::on_loop_thread = false;

void Completions::post(std::shared_ptr<Call> call) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    first = calls_.empty();
    calls_.push_back(std::move(call));
  }
  if (first && !on_loop_thread) signal_fd(wake_.get());
}

void Call::finish(const google::protobuf::Message& response) {
  finished_.store(true);
  // Nobody takes the bytes of a call whose client has gone; the loop drops its answer.
  if (cancelled()) {
    completions_->post(std::move(self_));
    return;
  }
  const std::size_t size = response.ByteSizeLong();
  reply_budget().take(connection_, 5 + size);
  budgeted_ = 5 + size;
  reply_.resize(5 + size);  // the length prefix, then the message; replies stay far below 4 GiB
  auto* bytes = reinterpret_cast<uint8_t*>(reply_.data());
  bytes[0] = 0;
  bytes[1] = static_cast<uint8_t>(size >> 24);
  bytes[2] = static_cast<uint8_t>(size >> 16);
  bytes[3] = static_cast<uint8_t>(size >> 8);
  bytes[4] = static_cast<uint8_t>(size);
  response.SerializeWithCachedSizesToArray(bytes + 5);
  completions_->post(std::move(self_));
}

}  // namespace wrenbox_server::http2
