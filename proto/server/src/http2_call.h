#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wrenbox_core/files.h"
#include "wrenbox_server/dispatch.h"
#include "wrenbox_server/reply_budget.h"
#include "wrenbox_server/reply_frame.h"
#include "wrenbox_server/wrenbox.h"

// The calls of the HTTP/2 server (http2_loop.h) as their operations see them, and the
// queue on which their answers go back to the server's thread.
namespace wrenbox_server::http2 {

// Adds one to an eventfd's count.
void signal_fd(int fd);

class Call;

// Calls whose operation has answered, handed from the operations' threads to the loop.
class Completions {
 public:
  explicit Completions(wrenbox_core::UniqueFd wake) : wake_(std::move(wake)) {}

  int wake_fd() const { return wake_.get(); }

  // Wakes the loop unless the call comes from the loop itself, which looks here after
  // every round anyway.
  void post(std::shared_ptr<Call> call);
  std::vector<std::shared_ptr<Call>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // After this, answers go nowhere.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    calls_.clear();
  }

  static thread_local bool on_loop_thread;

 private:
  wrenbox_core::UniqueFd wake_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
  bool closed_ = false;
};

// The operation's side of one call: its answer, made on the operation's thread (the
// reply's frame made there, once) and handed to the loop. The call keeps itself alive
// until the operation has answered.
class Call final : public CallCompletion, public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Completions> completions, uint64_t connection, int32_t stream)
      : completions_(std::move(completions)), connection_(connection), stream_(stream) {}
  ~Call() override { reply_budget().give_back(connection_, budgeted_); }

  void start(Wrenbox& service, MethodCall& method) {
    self_ = shared_from_this();
    method.invoke(service, this);
  }

  // Makes the reply's frame on the operation's thread, once, unless the client has gone.
  void finish(google::protobuf::Message&& response) override;
  void finish(grpc::Status status) override {
    finished_.store(true);
    status_ = std::move(status);
    completions_->post(std::move(self_));
  }
  bool cancelled() const override { return cancelled_.load(); }
  uint64_t client() const override { return connection_; }

  // Nobody waits for the answer any more; true when the operation had not answered yet,
  // so that work held back for it may be let go.
  bool cancel() {
    const bool first = !cancelled_.exchange(true);
    return first && !finished_.load();
  }
  uint64_t connection() const { return connection_; }
  int32_t stream() const { return stream_; }
  // The answer, once the loop has it.
  grpc::Status& status() { return status_; }
  ReplyFrame& reply() { return reply_; }

 private:
  std::shared_ptr<Completions> completions_;
  const uint64_t connection_;
  const int32_t stream_;
  std::shared_ptr<Call> self_;  // until the operation answers
  std::atomic<bool> cancelled_ = false;
  std::atomic<bool> finished_ = false;  // the operation has answered
  grpc::Status status_;
  ReplyFrame reply_;  // when the status is OK
  std::size_t budgeted_ = 0;
};

}  // namespace wrenbox_server::http2
