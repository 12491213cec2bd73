#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenboxctl::testing {

// A fake daemon: a real gRPC server on a loopback port that answers each method of
// wrenbox.v1.Wrenbox from a script and records every request as it arrived on the wire.
// It stands in for wrenboxd where the real one cannot yet answer the mail methods, and
// where a test needs an answer the real one never gives on demand (a failed flush, a
// status with details and metadata, an oversized reply). Methods without a script answer
// UNIMPLEMENTED.
//
// Thread safety: scripting and reading the record may happen while gRPC threads serve
// calls; one mutex guards both.
class FakeDaemon {
 public:
  // One scripted answer: a reply message (encoded bytes) unless `status` is an error,
  // trailing metadata either way.
  struct Answer {
    std::optional<std::string> reply = std::nullopt;
    grpc::Status status = grpc::Status::OK;
    std::vector<std::pair<std::string, std::string>> trailers = {};
  };

  // One call as received: the method name ("FlushOutbox"), the request bytes and the
  // client's address, which tells apart calls of one connection from those of two.
  struct Call {
    std::string method;
    std::string request;
    std::string peer;
  };

  FakeDaemon();
  ~FakeDaemon();

  // "127.0.0.1:<port>", to give as --endpoint.
  std::string endpoint() const;

  void answer(const std::string& method, Answer answer);
  void reply(const std::string& method, const google::protobuf::Message& reply);
  void fail(const std::string& method, grpc::StatusCode code, const std::string& message);

  std::vector<Call> calls() const;

  // What the reactors of the server share with the test.
  struct Script {
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<Call> calls;
  };

 private:
  std::shared_ptr<Script> script_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace wrenboxctl::testing
