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

void Call::finish(google::protobuf::Message&& response) {
  finished_.store(true);
  // Nobody takes the bytes of a call whose client has gone; the loop drops its answer.
  if (cancelled()) {
    completions_->post(std::move(self_));
    return;
  }
  reply_ = ReplyFrame(std::move(response));
  budgeted_ = reply_.size();
  reply_budget().take(connection_, budgeted_);
  completions_->post(std::move(self_));
}

}  // namespace wrenbox_server::http2
