/*
 * An in-process gRPC server that answers calls from a script set by the test and records what it
 * received. The generic service makes one reactor per call, which gathers the request, logs it and
 * looks up its answer by method name. Test thread and gRPC threads meet in the shared Script,
 * whose mutex guards both the answers and the recorded calls. An answer has to be set before the
 * call's request ends, since that is when it is looked up.
 */
#include "support/fake_daemon.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

#include "wrenbox_proto/byte_buffer.h"

namespace wrenboxctl::testing {
namespace {

constexpr std::string_view kServicePrefix = "/wrenbox.v1.Wrenbox/";

// One call: reads the whole request, records it, then answers from the script.
class ScriptedCall final : public grpc::ServerGenericBidiReactor {
 public:
  ScriptedCall(std::shared_ptr<FakeDaemon::Script> script, grpc::GenericCallbackServerContext* context)
      : script_(std::move(script)), context_(context) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      request_ += wrenbox_proto::bytes_of(in_);
      StartRead(&in_);
      return;
    }
    // A failed read means the client has sent its last message, so the request is complete and can
    // be recorded.
    FakeDaemon::Answer answer = record();
    // Trailers go out with the final status, so they must be added before either finish below.
    for (const auto& [key, value] : answer.trailers) context_->AddTrailingMetadata(key, value);
    if (!answer.status.ok() || !answer.reply) {
      Finish(answer.status);
      return;
    }
    out_ = wrenbox_proto::byte_buffer_of(*answer.reply);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnWriteDone(bool) override {}
  // gRPC calls this last, after which nothing touches the reactor, so it can free itself.
  void OnDone() override { delete this; }

 private:
  FakeDaemon::Answer record() {
    std::string method = context_->method();
    // "/wrenbox.v1.Wrenbox/X" is recorded and looked up as "X"; a method of another service keeps
    // its full path.
    if (method.starts_with(kServicePrefix)) method.erase(0, kServicePrefix.size());
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back({method, request_, context_->peer()});
    auto found = script_->answers.find(method);
    // The call is already in the log here, so a test can see unscripted calls too.
    if (found == script_->answers.end()) return {.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")};
    return found->second;
  }

  std::shared_ptr<FakeDaemon::Script> script_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer in_, out_;
  std::string request_;
};

class ScriptedService final : public grpc::CallbackGenericService {
 public:
  explicit ScriptedService(std::shared_ptr<FakeDaemon::Script> script) : script_(std::move(script)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new ScriptedCall(script_, context);
  }

 private:
  std::shared_ptr<FakeDaemon::Script> script_;
};

}  // namespace

FakeDaemon::FakeDaemon()
    : script_(std::make_shared<Script>()), service_(std::make_unique<ScriptedService>(script_)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart stores in port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Without port sharing, no second server can bind the same port and take some of the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake daemon could not listen on loopback");
}

FakeDaemon::~FakeDaemon() { server_->Shutdown(); }

std::string FakeDaemon::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDaemon::answer(const std::string& method, Answer answer) {
  std::lock_guard lock(script_->mutex);
  // A later answer for the same method replaces the earlier one, and an answer serves repeated
  // calls until then.
  script_->answers[method] = std::move(answer);
}

void FakeDaemon::reply(const std::string& method, const google::protobuf::Message& reply) {
  answer(method, Answer{.reply = reply.SerializeAsString()});
}

void FakeDaemon::fail(const std::string& method, grpc::StatusCode code, const std::string& message) {
  answer(method, Answer{.status = grpc::Status(code, message)});
}

std::vector<FakeDaemon::Call> FakeDaemon::calls() const {
  std::lock_guard lock(script_->mutex);
  return script_->calls;
}

}  // namespace wrenboxctl::testing
