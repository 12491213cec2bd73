#include "support/fake_daemon.h"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "wrenbox_proto/byte_buffer.h"

namespace wrenbox_proto::testing {
namespace {

constexpr std::string_view kServicePrefix = "/wrenbox.v1.Wrenbox/";

}  // namespace

// One call: reads the whole request body, hands it to the daemon, answers when told.
class FakeDaemon::ScriptedCall final : public grpc::ServerGenericBidiReactor {
 public:
  ScriptedCall(FakeDaemon& daemon, grpc::GenericCallbackServerContext* context)
      : daemon_(daemon), context_(context) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      request_ += bytes_of(in_);
      StartRead(&in_);
      return;
    }
    std::string method = context_->method();
    if (method.starts_with(kServicePrefix)) method.erase(0, kServicePrefix.size());
    daemon_.received(this, {std::move(method), std::move(request_), context_->peer()});
  }

  void answer(const Answer& answer) {
    for (const auto& [key, value] : answer.trailers) context_->AddTrailingMetadata(key, value);
    if (!answer.status.ok() || !answer.reply) {
      Finish(answer.status);
      return;
    }
    out_ = byte_buffer_of(*answer.reply);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  FakeDaemon& daemon_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer in_, out_;
  std::string request_;
};

class FakeDaemon::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeDaemon& daemon) : daemon_(daemon) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new ScriptedCall(daemon_, context);
  }

 private:
  FakeDaemon& daemon_;
};

FakeDaemon::FakeDaemon(int port) : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  // No limits of its own: the client's limits are what tests check.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake daemon could not listen on loopback");
}

FakeDaemon::~FakeDaemon() {
  // Held calls are answered first: a server cannot shut down under unfinished reactors.
  std::map<std::string, std::vector<ScriptedCall*>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(parked_);
  }
  const Answer going{.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down")};
  for (auto& [method, calls] : parked) {
    for (auto* call : calls) call->answer(going);
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

void FakeDaemon::answer(const std::string& method, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[method] = std::move(answer);
}

void FakeDaemon::reply(const std::string& method, const google::protobuf::Message& response) {
  reply_bytes(method, response.SerializeAsString());
}

void FakeDaemon::reply_bytes(const std::string& method, std::string bytes) {
  answer(method, Answer{.reply = std::move(bytes)});
}

void FakeDaemon::fail(const std::string& method, grpc::Status status, Metadata trailers) {
  answer(method, Answer{.status = std::move(status), .trailers = std::move(trailers)});
}

void FakeDaemon::hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  held_.insert(method);
}

void FakeDaemon::release(const std::string& method) {
  std::vector<ScriptedCall*> calls;
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    held_.erase(method);
    answer = answer_for(method);
    calls.swap(parked_[method]);
  }
  for (auto* call : calls) call->answer(answer);
}

std::vector<FakeDaemon::Call> FakeDaemon::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeDaemon::requests(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> bodies;
  for (const auto& call : calls_) {
    if (call.method == method) bodies.push_back(call.request);
  }
  return bodies;
}

void FakeDaemon::wait_for_requests(const std::string& method, std::size_t count, std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  const bool arrived = arrived_.wait_for(lock, patience, [&] {
    return static_cast<std::size_t>(std::ranges::count(calls_, method, &Call::method)) >= count;
  });
  if (!arrived) {
    throw std::runtime_error("the fake daemon did not receive " + std::to_string(count) + " " + method +
                             " request(s) within " + std::to_string(patience.count()) + " s");
  }
}

std::size_t FakeDaemon::total_requests() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void FakeDaemon::received(ScriptedCall* call, Call record) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    const std::string method = record.method;
    calls_.push_back(std::move(record));
    arrived_.notify_all();
    if (held_.contains(method)) {
      parked_[method].push_back(call);
      return;
    }
    answer = answer_for(method);
  }
  call->answer(answer);
}

FakeDaemon::Answer FakeDaemon::answer_for(const std::string& method) const {
  auto found = answers_.find(method);
  if (found == answers_.end()) return {.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")};
  return found->second;
}

}  // namespace wrenbox_proto::testing
