/*
 * Runs a generic gRPC server on loopback that answers from a table of scripts keyed by method
 * name. CreateReactor makes a Call for each incoming RPC; the Call reads one request and passes
 * its bytes to received(), which records them and either answers from a copy of the script or
 * parks the Call until release() or the destructor. Scripts, recorded requests and parked calls
 * are shared by the test's threads and gRPC's under one mutex, which is let go before a call is
 * answered.
 */
#include "support/fake_daemon.h"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <stdexcept>

#include "wrenbox_proto/byte_buffer.h"

namespace wrenbox_desktop_lib::testing {
namespace {

constexpr std::string_view kServicePrefix = "/wrenbox.v1.Wrenbox/";

}  // namespace

// One call: reads the request, hands it to the daemon's script, answers when told.
class FakeDaemon::Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(FakeDaemon& daemon, grpc::GenericCallbackServerContext* context) : daemon_(daemon), context_(context) {
    std::string_view path = context->method();
    // "/wrenbox.v1.Wrenbox/ListThreads" becomes "ListThreads", the key that scripts and recorded
    // requests use; a path outside this service stays whole.
    method_ = path.starts_with(kServicePrefix) ? std::string(path.substr(kServicePrefix.size())) : std::string(path);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    daemon_.received(this, method_, wrenbox_proto::bytes_of(request_));
  }

  // Ends the RPC, so it may run only once per call. A response wins over the status, which is then
  // sent as OK.
  void answer(const std::optional<std::string>& response, const grpc::Status& status,
              const std::vector<std::pair<std::string, std::string>>& trailing_metadata) {
    for (const auto& [key, value] : trailing_metadata) context_->AddTrailingMetadata(key, value);
    if (response) {
      // Kept in a member because the write goes on after this method returns.
      response_ = wrenbox_proto::byte_buffer_of(*response);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(status);
    }
  }

  // gRPC calls this last, once every operation is over, so the object from CreateReactor can free
  // itself here.
  void OnDone() override { delete this; }

 private:
  FakeDaemon& daemon_;
  grpc::GenericCallbackServerContext* context_;
  std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class FakeDaemon::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeDaemon& daemon) : daemon_(daemon) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Call(daemon_, context);
  }

 private:
  FakeDaemon& daemon_;
};

FakeDaemon::FakeDaemon(int port) : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  // With port reuse on, a second server could bind a port already in use and take some of its
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the fake daemon could not listen");
}

FakeDaemon::~FakeDaemon() {
  // Held calls are answered first: a server cannot shut down under unfinished reactors.
  std::map<std::string, std::vector<Call*>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(parked_);
  }
  for (auto& [method, calls] : parked) {
    for (auto* call : calls)
      call->answer(std::nullopt, grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"), {});
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

void FakeDaemon::reply(const std::string& method, const google::protobuf::Message& response) {
  reply_bytes(method, response.SerializeAsString());
}

void FakeDaemon::reply_bytes(const std::string& method, std::string bytes) {
  std::lock_guard lock(mutex_);
  auto& script = scripts_[method];
  script.response = std::move(bytes);
  // Drops what an earlier fail() left; held stays as it was, so a held method can be given a new
  // answer.
  script.trailing_metadata.clear();
}

void FakeDaemon::fail(const std::string& method, grpc::Status status,
                      std::vector<std::pair<std::string, std::string>> trailing_metadata) {
  std::lock_guard lock(mutex_);
  auto& script = scripts_[method];
  // A response left from reply() would otherwise win over this status.
  script.response.reset();
  script.status = std::move(status);
  script.trailing_metadata = std::move(trailing_metadata);
}

void FakeDaemon::hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  scripts_[method].held = true;
}

void FakeDaemon::release(const std::string& method) {
  std::vector<Call*> calls;
  Script script;
  {
    std::lock_guard lock(mutex_);
    scripts_[method].held = false;
    // Copied at release, so parked calls get the answer scripted by now, not the one in force when
    // they arrived.
    script = scripts_[method];
    calls.swap(parked_[method]);
  }
  for (auto* call : calls) answer(call, script);
}

std::vector<std::string> FakeDaemon::requests(const std::string& method) {
  std::lock_guard lock(mutex_);
  return requests_[method];
}

void FakeDaemon::wait_for_requests(const std::string& method, size_t count) {
  std::unique_lock lock(mutex_);
  // Counts from the daemon's start: after one earlier request, waiting for the next takes a count
  // of 2.
  arrived_.wait(lock, [&] { return requests_[method].size() >= count; });
}

size_t FakeDaemon::total_requests() {
  std::lock_guard lock(mutex_);
  return total_requests_;
}

void FakeDaemon::received(Call* call, const std::string& method, std::string body) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_[method].push_back(std::move(body));
    ++total_requests_;
    arrived_.notify_all();
    script = scripts_[method];
    if (script.held) {
      // Parked under the same lock that recorded the request, so release() right after
      // wait_for_requests() finds this call.
      parked_[method].push_back(call);
      return;
    }
  }
  answer(call, script);
}

void FakeDaemon::answer(Call* call, const Script& script) {
  call->answer(script.response, script.status, script.trailing_metadata);
}

}  // namespace wrenbox_desktop_lib::testing
