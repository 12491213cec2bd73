#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_server/valid_utf8.h"

namespace wrenbox_server {

// The answering side of one call, implemented by the server. finish() is called exactly
// once per call, from any thread.
class CallCompletion {
 public:
  virtual ~CallCompletion() = default;
  // The call's response is the completion's to take apart: it may move the large fields
  // out rather than copy them, and leaves the message changed.
  virtual void finish(google::protobuf::Message&& response) = 0;
  virtual void finish(grpc::Status status) = 0;
  // Whether the client cancelled the call or its deadline passed; the call has then been
  // answered already and a later finish() goes nowhere.
  virtual bool cancelled() const { return false; }
  // The client the call came from (its connection), so that one client's calls can be
  // queued and bounded apart from everyone else's; 0 when there is no such notion.
  virtual uint64_t client() const { return 0; }
};

// The one-shot reply handle of a call. An operation answers through it exactly once, on
// any thread and at any later time; that is what lets operations hand blocking work to a
// pool of their own instead of holding gRPC's callback threads. A responder destroyed
// without an answer (for instance work dropped unrun at shutdown) answers INTERNAL, so no
// call is left hanging.
//
// Thread safety: move-only; one owner at a time.
template <typename Response>
class Responder {
 public:
  explicit Responder(CallCompletion* completion) : completion_(completion) {}
  Responder(Responder&& other) noexcept : completion_(std::exchange(other.completion_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      abandon();
      completion_ = std::exchange(other.completion_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { abandon(); }

  // True until the call has been answered.
  bool pending() const { return completion_ != nullptr; }
  // True when nobody waits for the answer any more (the client cancelled, or the deadline
  // passed): work not yet started for the call can be dropped.
  bool cancelled() const { return completion_ != nullptr && completion_->cancelled(); }
  // The client of the call (CallCompletion::client), 0 once answered.
  uint64_t client() const { return completion_ != nullptr ? completion_->client() : 0; }

  // The call takes the response over: a large one (a message's reply) is moved in, so that
  // its bytes are never held twice. A string field that is not valid UTF-8 (text from a
  // mail server) would make clients refuse the whole reply; such fields go out with U+FFFD
  // in place of the bad bytes.
  void reply(Response response) {
    if (has_invalid_utf8(response)) replace_invalid_utf8(response);
    std::exchange(completion_, nullptr)->finish(std::move(response));
  }
  void fail(grpc::Status status) { std::exchange(completion_, nullptr)->finish(std::move(status)); }
  void operator()(std::expected<Response, grpc::Status> result) {
    if (result) {
      reply(std::move(*result));
    } else {
      fail(std::move(result.error()));
    }
  }

 private:
  void abandon() {
    if (completion_ != nullptr) {
      std::exchange(completion_, nullptr)->finish(grpc::Status(grpc::StatusCode::INTERNAL, "The request was dropped"));
    }
  }

  CallCompletion* completion_;
};

// The service wrenbox.v1.Wrenbox as the daemon implements it: one operation per method,
// in the order of the service definition. An operation must return promptly (it runs on the
// HTTP/2 server's one I/O thread, or on a gRPC callback thread) and answer through its
// responder, then or later.
//
// Thread safety: implementations are called from many calls at once on different threads.
class Wrenbox {
 public:
  virtual ~Wrenbox() = default;

  template <typename Response>
  using Reply = Responder<Response>;

  virtual void health(wrenbox::v1::HealthRequest request, Reply<wrenbox::v1::HealthResponse> respond) = 0;
  virtual void get_version(wrenbox::v1::GetVersionRequest request, Reply<wrenbox::v1::GetVersionResponse> respond) = 0;
  virtual void get_daemon_settings(wrenbox::v1::GetDaemonSettingsRequest request,
                                   Reply<wrenbox::v1::GetDaemonSettingsResponse> respond) = 0;
  virtual void update_daemon_settings(wrenbox::v1::UpdateDaemonSettingsRequest request,
                                      Reply<wrenbox::v1::UpdateDaemonSettingsResponse> respond) = 0;
  virtual void sync(wrenbox::v1::SyncRequest request, Reply<wrenbox::v1::SyncResponse> respond) = 0;
  virtual void list_accounts(wrenbox::v1::ListAccountsRequest request,
                             Reply<wrenbox::v1::ListAccountsResponse> respond) = 0;
  virtual void list_mailboxes(wrenbox::v1::ListMailboxesRequest request,
                              Reply<wrenbox::v1::ListMailboxesResponse> respond) = 0;
  virtual void list_messages(wrenbox::v1::ListMessagesRequest request,
                             Reply<wrenbox::v1::ListMessagesResponse> respond) = 0;
  virtual void list_threads(wrenbox::v1::ListThreadsRequest request,
                            Reply<wrenbox::v1::ListThreadsResponse> respond) = 0;
  virtual void get_thread(wrenbox::v1::GetThreadRequest request, Reply<wrenbox::v1::GetThreadResponse> respond) = 0;
  virtual void get_message(wrenbox::v1::GetMessageRequest request, Reply<wrenbox::v1::GetMessageResponse> respond) = 0;
  virtual void set_flags(wrenbox::v1::SetFlagsRequest request, Reply<wrenbox::v1::SetFlagsResponse> respond) = 0;
  virtual void copy_message(wrenbox::v1::CopyMessageRequest request,
                            Reply<wrenbox::v1::CopyMessageResponse> respond) = 0;
  virtual void move_message(wrenbox::v1::MoveMessageRequest request,
                            Reply<wrenbox::v1::MoveMessageResponse> respond) = 0;
  virtual void delete_message(wrenbox::v1::DeleteMessageRequest request,
                              Reply<wrenbox::v1::DeleteMessageResponse> respond) = 0;
  virtual void list_pending_operations(wrenbox::v1::ListPendingOperationsRequest request,
                                       Reply<wrenbox::v1::ListPendingOperationsResponse> respond) = 0;
  virtual void retry_pending_operation(wrenbox::v1::RetryPendingOperationRequest request,
                                       Reply<wrenbox::v1::RetryPendingOperationResponse> respond) = 0;
  virtual void enqueue_send(wrenbox::v1::EnqueueSendRequest request,
                            Reply<wrenbox::v1::EnqueueSendResponse> respond) = 0;
  virtual void list_outbox(wrenbox::v1::ListOutboxRequest request, Reply<wrenbox::v1::ListOutboxResponse> respond) = 0;
  virtual void flush_outbox(wrenbox::v1::FlushOutboxRequest request,
                            Reply<wrenbox::v1::FlushOutboxResponse> respond) = 0;
  virtual void delete_outbox_message(wrenbox::v1::DeleteOutboxMessageRequest request,
                                     Reply<wrenbox::v1::DeleteOutboxMessageResponse> respond) = 0;

  // Calls of these clients (CallCompletion::client, each named once) have lost their
  // caller (a reset, the connection gone, the deadline passed) before their operations
  // answered: work held back for them may be let go now rather than at its turn. Called on
  // the server's thread, at most once per round of its loop however many calls went in
  // it; must return at once.
  virtual void calls_abandoned(std::span<const uint64_t> /*clients*/) {}
  // The server starts the calls of one round of its loop between these two, on its
  // thread: the threads that work handed over in between is for may be woken once, at
  // calls_started(), rather than once per call. Must return at once.
  virtual void starting_calls() {}
  virtual void calls_started() {}
};

}  // namespace wrenbox_server
