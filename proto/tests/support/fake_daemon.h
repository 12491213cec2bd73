#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wrenbox_proto::testing {

// A FAKE daemon: a real gRPC server on loopback that answers each method of
// wrenbox.v1.Wrenbox from a script, for cases the real daemon cannot produce on demand (a
// reply without a field or without a message, a failing flush after a successful enqueue,
// a status with details and metadata, an oversized reply, a call held open as long as the
// test wants). Every call is recorded with its raw request bytes and the client's address,
// so tests can check exactly what went on the wire and over which connection. Methods
// without a script answer UNIMPLEMENTED.
//
// Thread safety: every member may be called from any thread while gRPC's own threads
// serve calls; one mutex guards the script and the record.
class FakeDaemon {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // One scripted answer: the reply message (encoded bytes) when `status` is OK and a reply
  // is set, otherwise `status` alone; trailing metadata either way.
  struct Answer {
    std::optional<std::string> reply = std::nullopt;
    grpc::Status status = grpc::Status::OK;
    Metadata trailers = {};
  };

  // One call as received: the method name ("FlushOutbox"), the request bytes and the
  // client's address, which tells apart calls of one connection from those of two.
  struct Call {
    std::string method;
    std::string request;
    std::string peer;
  };

  // Listens on 127.0.0.1 at a free port, or at `port` (to come back where it was).
  explicit FakeDaemon(int port = 0);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>" and "http://127.0.0.1:<port>": the two forms clients accept.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "http://" + address(); }

  // Scripts the answer of a method by name ("ListThreads").
  void answer(const std::string& method, Answer answer);
  void reply(const std::string& method, const google::protobuf::Message& response);
  // Answers with these bytes as the reply message, whatever they decode to.
  void reply_bytes(const std::string& method, std::string bytes);
  void fail(const std::string& method, grpc::Status status, Metadata trailers = {});
  // Calls of the method wait unanswered until release().
  void hold(const std::string& method);
  void release(const std::string& method);

  // Every call received, in arrival order.
  std::vector<Call> calls() const;
  // The raw request bodies received for a method, in arrival order.
  std::vector<std::string> requests(const std::string& method) const;
  // Blocks until `count` requests for the method have arrived; throws when they have not
  // within `patience`, so a call that never reached the daemon fails its test instead of
  // hanging. A client that must first start a whole program asks for more.
  void wait_for_requests(const std::string& method, std::size_t count,
                         std::chrono::seconds patience = std::chrono::seconds(30));
  std::size_t total_requests() const;

  template <typename Request>
  Request request(const std::string& method, std::size_t index = 0) const {
    Request decoded;
    decoded.ParseFromString(requests(method).at(index));
    return decoded;
  }

 private:
  class ScriptedCall;
  class Service;

  void received(ScriptedCall* call, Call record);
  Answer answer_for(const std::string& method) const;  // with mutex_ held

  mutable std::mutex mutex_;  // guards every member below it
  std::condition_variable arrived_;
  std::map<std::string, Answer> answers_;
  std::set<std::string> held_;
  std::vector<Call> calls_;
  std::map<std::string, std::vector<ScriptedCall*>> parked_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace wrenbox_proto::testing
