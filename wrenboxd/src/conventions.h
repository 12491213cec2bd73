#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account_lanes.h"
#include "client_pool.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/thread_pool.h"
#include "wrenbox_server/wrenbox.h"

// What every request handler shares: how errors become statuses, how required and
// optional text fields are read, and how blocking work leaves gRPC's threads.
namespace wrenboxd {

// The status that answers a call of `method` ("ListMessages") failed with `error`: its
// outermost text, under the code its kind calls for (the table in conventions.cc). A fault
// of the daemon's own is INTERNAL (RESOURCE_EXHAUSTED when the disk is full), logged as an
// error: "Request failed: " and the whole chain (target "grpc"). A caller's mistake is
// NOT_FOUND for what the request named and is not there, INVALID_ARGUMENT for input that
// can never be carried out as it is, FAILED_PRECONDITION for what the state of the thing
// named refuses (an outgoing message already sent, a change that can never be made
// again), logged at info: "Request refused method=<method>: " and the chain. An accounts
// file that does not parse is FAILED_PRECONDITION too, refused with a warning: the user
// must mend it. A server out of reach and a store another writer holds past the wait are
// UNAVAILABLE, gRPC's "try again later", a warning "Request failed: " and the chain. The
// client can tell its user why, and nothing in the daemon is broken.
grpc::Status internal(std::string_view method, const wrenbox_core::Error& error);

// The method's name in words, as a log line or a panic's text names the call:
// "ListMessages" is "list messages".
std::string label_of(std::string_view method);

// The value unchanged, or INVALID_ARGUMENT "<field> is required" when it is blank.
std::expected<std::string, grpc::Status> require_value(std::string_view field, std::string value);

// Absent when the text is blank, else the text unchanged (never trimmed).
std::optional<std::string> non_empty(const std::string& text);
std::optional<std::string> empty_to_none(std::string text);
// "*" for a blank text, the text as received otherwise (its start when it is long, as
// logging::request_text cuts it); for log lines.
std::string empty_as_star(std::string_view text);

// Whether the client of a call has gone (reset its stream, closed its connection, or let
// its deadline pass): work still to do for it can be skipped.
using ClientGone = std::function<bool()>;

// Runs `work` of a call of `method` on the pool, in the turn of the call's client, and
// answers the call with `respond_with` of its value, or with internal() of its error. Work
// that throws, or that the pool drops unrun at shutdown, answers internal() of "<label>
// task panicked: <reason>", the label being the method's (label_of). A call whose client
// has gone is not started, and work that is given the test stops at its next step once the
// client has gone; such a call is not answered (nobody waits) and leaves one DEBUG line.
template <typename Value, typename Response>
void run_blocking(ClientPool& pool, std::string_view method,
                  std::move_only_function<wrenbox_core::Result<Value>(const ClientGone&)> work,
                  std::move_only_function<Response(Value)> respond_with, wrenbox_server::Responder<Response> responder);

// The same for a call whose reply's size is known only from the store: `measure` runs
// first, on `small`, and the work too when the size it gives is at most `small_bytes` (or
// unknown: the work then fails fast); a larger one moves to `large`. A small reply then
// never waits behind large ones, only behind other small replies and measures.
template <typename Value, typename Response>
void run_blocking_by_size(ClientPool& small, ClientPool& large, std::size_t small_bytes,
                          std::move_only_function<std::optional<uint64_t>()> measure, std::string_view method,
                          std::move_only_function<wrenbox_core::Result<Value>(const ClientGone&)> work,
                          std::move_only_function<Response(Value)> respond_with,
                          wrenbox_server::Responder<Response> responder);

// The same on the lane `lane` of `lanes`, where the calls of one account wait for each
// other and for nothing else. A call whose client has gone before its turn is dropped
// unrun; when the lane is full the call is answered RESOURCE_EXHAUSTED `busy` at once.
template <typename Value, typename Response>
void run_in_lane(AccountLanes& lanes, const std::string& lane, std::string busy, std::string_view method,
                 std::move_only_function<wrenbox_core::Result<Value>()> work,
                 std::move_only_function<Response(Value)> respond_with, wrenbox_server::Responder<Response> responder);

// ----- Implementation ------------------------------------------------------------------

namespace detail {

// One unit of blocking work with the call it answers. Destroyed unrun, it still answers,
// unless its client has gone: then there is nobody to answer, and nothing went wrong.
template <typename Value, typename Response>
class BlockingCall {
 public:
  using Work = std::move_only_function<wrenbox_core::Result<Value>(const ClientGone&)>;

  BlockingCall(std::string_view method, Work work, std::move_only_function<Response(Value)> respond_with,
               wrenbox_server::Responder<Response> responder)
      : method_(method),
        label_(label_of(method)),
        work_(std::move(work)),
        respond_with_(std::move(respond_with)),
        responder_(std::move(responder)) {}
  BlockingCall(BlockingCall&&) noexcept = default;
  ~BlockingCall() {
    if (!responder_.pending()) return;
    if (abandoned()) {
      // Nobody waits for this answer any more: the client left, or its deadline passed.
      // That is no fault of the daemon's.
      if (started_) {
        wrenbox_core::logging::debug("grpc", "Stopped a {} call: its client has gone", label_);
      } else {
        wrenbox_core::logging::debug("grpc", "Dropped a {} call unrun: its client has gone", label_);
      }
      responder_.fail(grpc::Status(grpc::StatusCode::CANCELLED, "The client has gone"));
      return;
    }
    panicked("the task was dropped before it ran");
  }

  bool abandoned() const { return responder_.cancelled(); }
  void refuse(grpc::Status status) { responder_.fail(std::move(status)); }

  // Each step is skipped once the client has gone; the responder is then left to the
  // destructor.
  void run() {
    if (abandoned()) return;
    started_ = true;
    try {
      wrenbox_core::Result<Value> result = work_([this] { return abandoned(); });
      if (abandoned()) return;
      if (!result) {
        responder_.fail(internal(method_, result.error()));
        return;
      }
      Response response = respond_with_(std::move(*result));
      if (abandoned()) return;
      responder_.reply(std::move(response));
    } catch (const std::exception& e) {
      panicked(e.what());
    }
  }

 private:
  void panicked(std::string_view reason) {
    responder_.fail(internal(method_, wrenbox_core::Error(label_ + " task panicked: " + std::string(reason))));
  }

  std::string method_;
  std::string label_;
  Work work_;
  std::move_only_function<Response(Value)> respond_with_;
  wrenbox_server::Responder<Response> responder_;
  bool started_ = false;
};

// Hands the call to the pool, which runs it unless its caller has gone first. The call
// lives on the heap, so that the pool's test for a gone client can reach it wherever the
// work is moved.
template <typename Call>
void submit_call(ClientPool& pool, uint64_t client, std::unique_ptr<Call> call) {
  auto* probe = call.get();
  pool.submit(client, [call = std::move(call)]() mutable { call->run(); }, [probe] { return probe->abandoned(); });
}

}  // namespace detail

template <typename Value, typename Response>
void run_blocking(ClientPool& pool, std::string_view method,
                  std::move_only_function<wrenbox_core::Result<Value>(const ClientGone&)> work,
                  std::move_only_function<Response(Value)> respond_with,
                  wrenbox_server::Responder<Response> responder) {
  const uint64_t client = responder.client();
  detail::submit_call(pool, client,
                      std::make_unique<detail::BlockingCall<Value, Response>>(
                          method, std::move(work), std::move(respond_with), std::move(responder)));
}

template <typename Value, typename Response>
void run_blocking_by_size(ClientPool& small, ClientPool& large, std::size_t small_bytes,
                          std::move_only_function<std::optional<uint64_t>()> measure, std::string_view method,
                          std::move_only_function<wrenbox_core::Result<Value>(const ClientGone&)> work,
                          std::move_only_function<Response(Value)> respond_with,
                          wrenbox_server::Responder<Response> responder) {
  const uint64_t client = responder.client();
  auto call = std::make_unique<detail::BlockingCall<Value, Response>>(method, std::move(work),
                                                                      std::move(respond_with), std::move(responder));
  auto* probe = call.get();
  auto sized = [&large, client, small_bytes, measure = std::move(measure), call = std::move(call)]() mutable {
    if (call->abandoned()) return;
    if (const auto size = measure(); !size || *size <= small_bytes) {
      call->run();
      return;
    }
    detail::submit_call(large, client, std::move(call));
  };
  small.submit(client, std::move(sized), [probe] { return probe->abandoned(); });
}

template <typename Value, typename Response>
void run_in_lane(AccountLanes& lanes, const std::string& lane, std::string busy, std::string_view method,
                 std::move_only_function<wrenbox_core::Result<Value>()> work,
                 std::move_only_function<Response(Value)> respond_with,
                 wrenbox_server::Responder<Response> responder) {
  // On the heap, so that the lane's test for a gone client can reach it wherever the work
  // is moved.
  auto call = std::make_unique<detail::BlockingCall<Value, Response>>(
      method, [work = std::move(work)](const ClientGone&) mutable { return work(); },
      std::move(respond_with), std::move(responder));
  auto* probe = call.get();
  AccountLanes::Work queued = [call = std::move(call)]() mutable { call->run(); };
  if (!lanes.submit(lane, queued, [probe] { return probe->abandoned(); })) {
    probe->refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::move(busy)));
  }
}

}  // namespace wrenboxd
