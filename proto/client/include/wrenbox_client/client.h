#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_core/error.h"
#include "wrenbox_proto/reply_limit.h"

namespace wrenbox_client {

// The most a reply message may hold (as much as the daemon sends, so the largest stored
// message opens); a larger one fails the call instead of being read into memory.
// Requests have no limit of their own here: the daemon judges them.
inline constexpr int kMaxReplyMessageBytes = wrenbox_proto::kMaxReplyMessageBytes;

// How a call ended when the daemon (or the transport on its way) did not give a reply:
// the gRPC status code, its message, the details bytes and the metadata that arrived
// before the failure, headers and trailers alike, in arrival order.
//
// Thread safety: a value type.
struct RpcStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;

  // "status: Internal, message: \"...\", details: [..], metadata: {..}", the first text of
  // the error report of a failed command.
  std::string display_text() const;
  // The status as an error value whose only text is the display text.
  wrenbox_core::Error to_error() const;
};

// The name of a status code in UpperCamelCase ("InvalidArgument").
std::string status_code_name(grpc::StatusCode code);

// The text quoted and escaped for one line: backslash, double quote and control
// characters become escapes, so a status message cannot forge further lines.
std::string quoted(std::string_view text);

template <typename Reply>
using CallResult = std::expected<Reply, RpcStatus>;

// How a unary call that gRPC has finished ends for either client of the daemon (this one
// and the desktop's): the call's own status when it failed; INTERNAL "Missing response
// message." when it ended well without a reply message; INTERNAL "failed to decode
// Protobuf message: " and the reason when the reply does not decode completely into
// `reply` (a truncated record, text that is not UTF-8), so that no caller acts on a part
// of a reply; else OK with `reply` filled.
grpc::Status read_reply(const grpc::Status& status, const grpc::ByteBuffer& buffer,
                        google::protobuf::Message& reply);

// One client of the wrenbox.v1.Wrenbox service over one channel to the daemon. The channel
// is cleartext HTTP/2 (the daemon serves nothing else), never goes through a proxy, reads
// at most kMaxReplyMessageBytes per reply, and neither compresses nor retries. Calls carry
// no deadline and fail at once when the connection is gone rather than waiting for it
// to come back.
//
// Thread safety: one call at a time; the calls are blocking and meant for one thread.
class WrenboxClient {
 public:
  // Opens the connection to an "http://host:port" endpoint and waits until it is up or has
  // failed. Fails when the text is no such URL (an "https://" endpoint included: the
  // daemon has no TLS, and mail must not cross a network in the clear behind a name that
  // promises otherwise) or when no connection can be made. The error carries the reason
  // only; callers add their own context.
  static wrenbox_core::Result<WrenboxClient> connect(const std::string& endpoint);

  CallResult<wrenbox::v1::HealthResponse> health(const wrenbox::v1::HealthRequest& request);
  CallResult<wrenbox::v1::GetVersionResponse> get_version(const wrenbox::v1::GetVersionRequest& request);
  CallResult<wrenbox::v1::SyncResponse> sync(const wrenbox::v1::SyncRequest& request);
  CallResult<wrenbox::v1::ListAccountsResponse> list_accounts(const wrenbox::v1::ListAccountsRequest& request);
  CallResult<wrenbox::v1::ListMailboxesResponse> list_mailboxes(const wrenbox::v1::ListMailboxesRequest& request);
  CallResult<wrenbox::v1::ListMessagesResponse> list_messages(const wrenbox::v1::ListMessagesRequest& request);
  CallResult<wrenbox::v1::GetMessageResponse> get_message(const wrenbox::v1::GetMessageRequest& request);
  CallResult<wrenbox::v1::SetFlagsResponse> set_flags(const wrenbox::v1::SetFlagsRequest& request);
  CallResult<wrenbox::v1::CopyMessageResponse> copy_message(const wrenbox::v1::CopyMessageRequest& request);
  CallResult<wrenbox::v1::MoveMessageResponse> move_message(const wrenbox::v1::MoveMessageRequest& request);
  CallResult<wrenbox::v1::DeleteMessageResponse> delete_message(const wrenbox::v1::DeleteMessageRequest& request);
  CallResult<wrenbox::v1::ListPendingOperationsResponse> list_pending_operations(
      const wrenbox::v1::ListPendingOperationsRequest& request);
  CallResult<wrenbox::v1::RetryPendingOperationResponse> retry_pending_operation(
      const wrenbox::v1::RetryPendingOperationRequest& request);
  CallResult<wrenbox::v1::EnqueueSendResponse> enqueue_send(const wrenbox::v1::EnqueueSendRequest& request);
  CallResult<wrenbox::v1::ListOutboxResponse> list_outbox(const wrenbox::v1::ListOutboxRequest& request);
  CallResult<wrenbox::v1::FlushOutboxResponse> flush_outbox(const wrenbox::v1::FlushOutboxRequest& request);
  CallResult<wrenbox::v1::DeleteOutboxMessageResponse> delete_outbox_message(
      const wrenbox::v1::DeleteOutboxMessageRequest& request);

 private:
  WrenboxClient(std::shared_ptr<grpc::Channel> channel);

  // Calls a method by name ("Health"): the reply arrives as bytes and is decoded by
  // read_reply, so an undecodable reply is reported as what it is.
  template <typename Reply>
  CallResult<Reply> call(std::string_view method, const google::protobuf::Message& request);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<wrenbox::v1::Wrenbox::Stub> stub_;
};

// The daemon's URL as every program that talks to it finds it: the given endpoint (an
// option or WRENBOXD_ENDPOINT), else "http://" and the listen address of accounts.toml (its
// default when the file is absent). "http://" is put in front of a text that starts with
// neither "http://" nor "https://" (compared exactly). Reads the accounts file only when no
// endpoint is given, and never writes anything; its errors come unchanged.
wrenbox_core::Result<std::string> resolve_endpoint(std::optional<std::string> endpoint);

// The gRPC target ("host:port", "[v6]:port") of an "http://" endpoint URL: an authority
// with a host and an optional port (80 when absent), and nothing after it but an optional
// "/". Fails with the reason when the text is no such URL.
wrenbox_core::Result<std::string> grpc_target(const std::string& endpoint);

}  // namespace wrenbox_client
