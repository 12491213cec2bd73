#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_desktop/error_text.h"

namespace wrenbox_desktop_lib {

template <typename Response>
using RpcResult = std::expected<Response, RpcFailure>;

// A handle on the shared daemon channel that makes unary calls on gRPC's callback API: a
// call returns at once and its completion runs later on a gRPC thread, so any number of
// calls (a long Sync or flush among them) can be in flight without holding a thread each.
// Calls have no deadline and no compression; they fail fast (Unavailable) while the daemon
// cannot be reached.
//
// Thread safety: copies are cheap; one client may start calls from any thread.
class WrenboxClient {
 public:
  using Stub = wrenbox::v1::Wrenbox::Stub;
  template <typename Request, typename Response>
  using Method = void (Stub::async::*)(grpc::ClientContext*, const Request*, Response*,
                                       std::function<void(grpc::Status)>);
  template <typename Response>
  using Completion = std::move_only_function<void(RpcResult<Response>)>;

  explicit WrenboxClient(const std::shared_ptr<grpc::Channel>& channel);

  // Starts one call; `done` runs exactly once with the reply or the failure. It may run on
  // the calling thread when the call fails at once, so callers must not hold a lock that
  // `done` takes.
  template <typename Request, typename Response>
  void call(Method<Request, Response> method, std::type_identity_t<Request> request,
            std::type_identity_t<Completion<Response>> done) const {
    auto* call = new PendingCall<Request, Response>{stub_, {}, std::move(request), {}, std::move(done)};
    (stub_->async()->*method)(&call->context, &call->request, &call->response, [call](grpc::Status status) {
      std::unique_ptr<PendingCall<Request, Response>> owned(call);
      if (status.ok()) {
        owned->done(std::move(owned->response));
      } else {
        owned->done(std::unexpected(failure_of(std::move(status), owned->context)));
      }
    });
  }

 private:
  // Everything one call needs until it completes; the stub keeps the channel alive.
  template <typename Request, typename Response>
  struct PendingCall {
    std::shared_ptr<Stub> stub;
    grpc::ClientContext context;
    Request request;
    Response response;
    Completion<Response> done;
  };

  static RpcFailure failure_of(grpc::Status status, const grpc::ClientContext& context);

  std::shared_ptr<Stub> stub_;
};

// The one channel to the daemon for the whole run. It is created by the first successful
// connect() from the endpoint of that moment, connects lazily on its first call, limits
// each TCP connection attempt to 2 s, reconnects by itself with a short back-off (so calls
// succeed again soon after the daemon restarts) and never goes through a proxy. A failed
// connect() stores nothing, so the next one reads the environment again.
//
// The application owns one instance and hands it to the commands; it is not a global so
// that tests can point separate instances at separate daemons.
//
// Thread safety: connect() may be called from any number of threads at once; the channel
// is set at most once.
class DaemonChannel {
 public:
  using EndpointSource = std::function<std::string()>;

  // `source` gives the endpoint when one is needed: the environment's rule by default.
  explicit DaemonChannel(EndpointSource source = default_endpoint_source()) : source_(std::move(source)) {}

  // The endpoint as the source gives it now.
  std::string endpoint() const { return source_(); }

  // A client on the shared channel, or the endpoint error text.
  std::expected<WrenboxClient, std::string> connect();

  // The channel once created, else null; for waiting on its connection state.
  std::shared_ptr<grpc::Channel> channel() const;

 private:
  static EndpointSource default_endpoint_source();

  const EndpointSource source_;
  mutable std::mutex mutex_;  // guards channel_
  std::shared_ptr<grpc::Channel> channel_;
};

// Asks Health over a fresh connection of its own and answers whether the reply's status
// is exactly "ok"; connecting, the call and the reply must all fit in `limit`. Every
// failure (bad endpoint, refused or silent peer, error status, time limit) is false.
// Blocks the calling thread for at most about `limit`.
bool daemon_healthy(std::string_view endpoint, std::chrono::milliseconds limit);

}  // namespace wrenbox_desktop_lib
