#include "wrenbox_server/server.h"

#include <grpc/compression.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <atomic>

#include "wrenbox_core/log.h"
#include "wrenbox_proto/byte_buffer.h"
#include "wrenbox_proto/decode.h"
#include "wrenbox_proto/reply_limit.h"

namespace wrenbox_server {
namespace {

// gRPC's own receive limit. Ours (4 MiB) must answer first, with its own status and
// text, so gRPC's is set well above it; a message above this cap still gets gRPC's
// RESOURCE_EXHAUSTED, which keeps memory bounded.
constexpr int kTransportReceiveLimit = 64 * 1024 * 1024;

// The reply's bytes, written straight into the one slice gRPC sends: a message's reply
// runs to tens of MiB, and an intermediate string would hold it twice.
grpc::ByteBuffer serialized(const google::protobuf::Message& response, std::size_t size) {
  grpc::Slice slice(grpc_slice_malloc(size), grpc::Slice::STEAL_REF);
  response.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

// ----- Reactors ------------------------------------------------------------------------

// One call of a method: reads the whole request body, checks and decodes every message in
// it, then starts the operation and answers with its response or status.
//
// The call is answered exactly once: by the operation's responder, by a fault in the
// request, or at once when the client cancels or its deadline passes, so that a client
// never waits on work it gave up on. The object lives until both gRPC is done with it
// (OnDone) and the operation has answered or dropped its responder, whichever comes last;
// an operation that answers after a cancellation answers into nothing.
class UnaryCall final : public grpc::ServerGenericBidiReactor, public CallCompletion {
 public:
  UnaryCall(std::shared_ptr<Wrenbox> service, std::unique_ptr<MethodCall> call, grpc::CallbackServerContext* context)
      : service_(std::move(service)), call_(std::move(call)), context_(context) {
    StartRead(&frame_);
  }

  void OnReadDone(bool ok) override {
    if (cancelled_) return;  // answered already
    if (!ok) {
      // A read also fails when the stream was reset: that is no end of the body, and
      // OnCancel answers it.
      if (!context_->IsCancelled()) end_of_body();
      return;
    }
    if (auto failure = check_frame()) {
      answer(std::move(*failure));
      return;
    }
    saw_message_ = true;
    frame_.Clear();
    StartRead(&frame_);
  }

  void OnCancel() override {
    cancelled_ = true;
    answer(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
  }

  void finish(const google::protobuf::Message& response) override {
    if (claim_answer()) {
      const std::size_t size = response.ByteSizeLong();
      budgeted_ = reply_budget().take(size);
      response_ = serialized(response, size);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    release();
  }

  void finish(grpc::Status status) override {
    answer(std::move(status));
    release();
  }

  bool cancelled() const override { return cancelled_; }

  void OnDone() override { release(); }

  ~UnaryCall() override {
    response_.Clear();
    reply_budget().give_back(budgeted_);
  }

 private:
  // True for the first answer only.
  bool claim_answer() { return !answered_.exchange(true); }

  void answer(grpc::Status status) {
    if (claim_answer()) Finish(std::move(status));
  }

  // Drops one of the two owners: gRPC's, or the operation's.
  void release() {
    if (owners_.fetch_sub(1) == 1) delete this;
  }

  std::optional<grpc::Status> check_frame() {
    const std::size_t length = frame_.Length();
    if (length > kMaxRequestMessageBytes) {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, too_large_text(length));
    }
    if (auto fault = call_->decode(wrenbox_proto::bytes_of(frame_), !saw_message_)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*fault));
    }
    return std::nullopt;
  }

  void end_of_body() {
    if (cancelled_) return;  // already answered; the operation is never started
    if (!saw_message_) {
      answer(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    ++owners_;
    call_->invoke(*service_, this);
  }

  std::shared_ptr<Wrenbox> service_;
  std::unique_ptr<MethodCall> call_;
  grpc::CallbackServerContext* context_;  // gRPC's, valid until OnDone
  grpc::ByteBuffer frame_;
  grpc::ByteBuffer response_;
  std::size_t budgeted_ = 0;  // of response_, counted in reply_budget()
  bool saw_message_ = false;
  std::atomic<bool> cancelled_ = false;
  std::atomic<int> owners_ = 1;  // gRPC until OnDone; the operation from invoke until it answers
  std::atomic<bool> answered_ = false;
};

// A path that names no method: UNIMPLEMENTED without a message, body unread.
class UnmatchedPath final : public grpc::ServerGenericBidiReactor {
 public:
  UnmatchedPath() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace




WrenboxServer::WrenboxServer(std::shared_ptr<Wrenbox> service) : service_(std::move(service)) {
  wrenbox_proto::forward_library_logs();
}

void WrenboxServer::configure(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
  // Replies as large as the clients accept: a big stored message still opens.
  builder.SetMaxSendMessageSize(wrenbox_proto::kMaxReplyMessageBytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
}

grpc::ServerGenericBidiReactor* WrenboxServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  if (auto call = method_call(context->method())) return new UnaryCall(service_, std::move(call), context);
  return new UnmatchedPath();
}

}  // namespace wrenbox_server
