#pragma once

#include <set>
#include <condition_variable>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wrenbox_desktop/endpoint.h"
#include "wrenbox_desktop/error_text.h"

namespace wrenbox_desktop_lib {

template <typename Response>
using RpcResult = std::expected<Response, RpcFailure>;

// A handle on the shared daemon channel that makes unary calls of wrenbox.v1.Wrenbox on
// gRPC's callback API: a call returns at once and its completion runs later on a gRPC
// thread, so any number of calls (a long Sync or flush among them) can be in flight
// without holding a thread each. Each call has the deadline of its kind (CallDeadlines)
// and no compression; calls fail fast (Unavailable) while the daemon cannot be reached.
//
// Replies are decoded as the control program's client decodes them, strictly: a reply
// that does not decode completely (a truncated record, a text that is not UTF-8) fails the
// call with Internal rather than handing on a part of a list.
//
// Thread safety: copies are cheap; one client may start calls from any thread.
// The calls in flight on one channel, so that the channel's owner can end them before it
// lets the channel go. The last reference to a gRPC channel must never be dropped inside a
// call's completion: that tears gRPC's callback threads down from one of those very threads
// (seen as a double free in gRPC at exit while a poll was in flight).
//
// Thread safety: all members may be called from any thread.
class CallsInFlight {
 public:
  void started(grpc::ClientContext* context);
  void finished(const grpc::ClientContext* context);
  // Cancels every call in flight and waits until all have finished, at most `limit`.
  void cancel_and_wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;  // guards calls_
  std::condition_variable idle_;
  std::set<const grpc::ClientContext*> calls_;
};

// How long the window waits for the daemon's answer to one call before the call fails
// with DeadlineExceeded ("did not answer in time"). A daemon that took the connection and
// went silent (stopped, stuck, swapping) would otherwise keep a folder waiting for ever.
// Reads and queued changes answer from the daemon's cache at once, so a few seconds is
// long for them; a sync and a flush of the outbox talk to mail servers and take longer.
struct CallDeadlines {
  std::chrono::milliseconds answer{std::chrono::seconds(10)};
  std::chrono::milliseconds mail_server_work{std::chrono::minutes(5)};

  // The deadline of a call of that method ("ListThreads").
  std::chrono::milliseconds for_method(std::string_view method) const;
};

class WrenboxClient {
 public:
  template <typename Response>
  using Completion = std::move_only_function<void(RpcResult<Response>)>;

  // A finished call as gRPC hands it over: its status, the reply buffer (unset when no
  // message came) and the metadata that arrived.
  struct RawReply {
    grpc::Status status;
    grpc::ByteBuffer buffer;
    std::vector<std::pair<std::string, std::string>> metadata;
  };

  explicit WrenboxClient(const std::shared_ptr<grpc::Channel>& channel,
                         std::shared_ptr<CallsInFlight> calls = std::make_shared<CallsInFlight>(),
                         CallDeadlines deadlines = {});

  // Calls the method of that name ("ListThreads"); `done` runs exactly once with the reply
  // or the failure. It may run on the calling thread when the call fails at once, so
  // callers must not hold a lock that `done` takes.
  template <typename Response>
  void call(std::string_view method, const google::protobuf::Message& request,
            std::type_identity_t<Completion<Response>> done) const {
    call_raw(method, request.SerializeAsString(), [done = std::move(done)](RawReply raw) mutable {
      Response response;
      auto status = read_reply(raw, response);
      if (!status.ok()) return done(std::unexpected(RpcFailure{std::move(status), std::move(raw.metadata)}));
      done(std::move(response));
    });
  }

 private:
  void call_raw(std::string_view method, std::string request, std::move_only_function<void(RawReply)> done) const;
  static grpc::Status read_reply(const RawReply& raw, google::protobuf::Message& response);

  std::shared_ptr<grpc::GenericStub> stub_;
  std::shared_ptr<CallsInFlight> calls_;
  CallDeadlines deadlines_;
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
  using EndpointSource = std::function<EndpointResult()>;

  // `source` gives the endpoint when one is needed: the environment's rule by default.
  // Every call made through the channel's clients has the deadline `deadlines` gives it.
  explicit DaemonChannel(EndpointSource source = default_endpoint_source(), CallDeadlines deadlines = {})
      : source_(std::move(source)), deadlines_(deadlines) {}
  // Cancels the calls still in flight and waits for them (at most 5 s), so that the
  // channel is released here and not inside a call's completion.
  ~DaemonChannel();
  DaemonChannel(const DaemonChannel&) = delete;
  DaemonChannel& operator=(const DaemonChannel&) = delete;

  // The endpoint as the source gives it now.
  EndpointResult endpoint() const { return source_(); }

  // A client on the shared channel, or the endpoint error text (an accounts file that
  // cannot be read, an endpoint that is no URL).
  std::expected<WrenboxClient, std::string> connect();

  // The channel once created, else null; for waiting on its connection state.
  std::shared_ptr<grpc::Channel> channel() const;

  // A daemon answers again: the channel connects at once instead of at the end of its
  // back-off (up to a second, in which calls would still fail).
  void reconnect_now();

 private:
  static EndpointSource default_endpoint_source();

  const EndpointSource source_;
  const CallDeadlines deadlines_;
  mutable std::mutex mutex_;  // guards channel_
  std::shared_ptr<grpc::Channel> channel_;
  const std::shared_ptr<CallsInFlight> calls_ = std::make_shared<CallsInFlight>();
};

// The time limit of the start-up probe.
inline constexpr std::chrono::milliseconds kHealthProbeLimit{500};

// Asks Health over a fresh connection of its own and answers whether the reply's status
// is exactly "ok"; connecting, the call and the reply must all fit in `limit`. Every
// failure (bad endpoint, refused or silent peer, error status, time limit) is false.
// Blocks the calling thread for at most about `limit`.
bool daemon_healthy(std::string_view endpoint, std::chrono::milliseconds limit);

}  // namespace wrenbox_desktop_lib
