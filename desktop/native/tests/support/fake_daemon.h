#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenbox_desktop_lib::testing {

// A FAKE daemon: a real gRPC server on loopback whose answers are scripted per method, for
// cases the real daemon cannot produce on demand (a reply without a field, a failing flush
// after a successful enqueue, a call held open as long as the test wants). Every request is
// recorded with its raw bytes so that tests can check exactly what went on the wire.
// Unscripted methods answer UNIMPLEMENTED.
//
// Thread safety: all members may be called from any thread; gRPC calls it from its own.
class FakeDaemon {
 public:
  // Listens on 127.0.0.1 at a free port, or at `port` (to come back where it was).
  explicit FakeDaemon(int port = 0);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts the answer of a method by name ("ListThreads").
  void reply(const std::string& method, const google::protobuf::Message& response);
  // Answers with these bytes as the reply message, whatever they decode to.
  void reply_bytes(const std::string& method, std::string bytes);
  void fail(const std::string& method, grpc::Status status,
            std::vector<std::pair<std::string, std::string>> trailing_metadata = {});
  // Calls of the method wait unanswered until release().
  void hold(const std::string& method);
  void release(const std::string& method);

  // The raw request bodies received for a method, in arrival order.
  std::vector<std::string> requests(const std::string& method);
  // Blocks until `count` requests for the method have arrived.
  void wait_for_requests(const std::string& method, size_t count);
  size_t total_requests();

  template <typename Request>
  Request request(const std::string& method, size_t index = 0) {
    Request decoded;
    decoded.ParseFromString(requests(method).at(index));
    return decoded;
  }

  class Call;

 private:
  struct Script {
    std::optional<std::string> response;
    grpc::Status status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    std::vector<std::pair<std::string, std::string>> trailing_metadata;
    bool held = false;
  };
  class Service;

  void received(Call* call, const std::string& method, std::string body);
  void answer(Call* call, const Script& script);

  std::mutex mutex_;  // guards every member below
  std::condition_variable arrived_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, std::vector<Call*>> parked_;
  size_t total_requests_ = 0;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace wrenbox_desktop_lib::testing
