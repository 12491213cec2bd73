#include "commands.h"
#include "table.h"

namespace wrenboxctl {
namespace {

namespace v1 = wrenbox::v1;
using wrenbox_client::WrenboxClient;
using wrenbox_core::Status;

// The line of a command that queued one server change.
template <typename Reply>
auto queued(std::string what) {
  return [what = std::move(what)](const Reply& reply) { print_text("Queued " + what + " " + reply.operation_id() + "\n"); };
}

template <typename Request>
Request copy_or_move_request(CopyMoveArgs args) {
  Request request;
  request.set_account_id(std::move(args.account));
  request.set_source_mailbox_hash(std::move(args.source_mailbox_hash));
  request.set_destination_mailbox(std::move(args.destination));
  request.set_envelope_hash(std::move(args.hash));
  return request;
}

}  // namespace

Status run_flags(FlagsArgs args, Endpoint endpoint) {
  v1::SetFlagsRequest request;
  request.set_account_id(std::move(args.account));
  request.set_mailbox_hash(std::move(args.mailbox_hash));
  request.set_envelope_hash(std::move(args.hash));
  if (args.seen) request.set_seen(*args.seen);
  if (args.flagged) request.set_flagged(*args.flagged);
  return one_call(std::move(endpoint), &WrenboxClient::set_flags, request,
                  queued<v1::SetFlagsResponse>("flag update"));
}

Status run_copy(CopyMoveArgs args, Endpoint endpoint) {
  return one_call(std::move(endpoint), &WrenboxClient::copy_message,
                  copy_or_move_request<v1::CopyMessageRequest>(std::move(args)),
                  queued<v1::CopyMessageResponse>("message copy"));
}

Status run_move(CopyMoveArgs args, Endpoint endpoint) {
  return one_call(std::move(endpoint), &WrenboxClient::move_message,
                  copy_or_move_request<v1::MoveMessageRequest>(std::move(args)),
                  queued<v1::MoveMessageResponse>("message move"));
}

Status run_delete(DeleteArgs args, Endpoint endpoint) {
  v1::DeleteMessageRequest request;
  request.set_account_id(std::move(args.account));
  request.set_mailbox_hash(std::move(args.mailbox_hash));
  request.set_envelope_hash(std::move(args.hash));
  return one_call(std::move(endpoint), &WrenboxClient::delete_message, request,
                  queued<v1::DeleteMessageResponse>("message delete"));
}

Status run_operations(OperationsArgs args, Endpoint endpoint) {
  v1::ListPendingOperationsRequest request;
  request.set_account_id(args.account.value_or(""));
  request.set_include_finished(args.include_finished);
  request.set_limit(args.limit);
  return one_call(std::move(endpoint), &WrenboxClient::list_pending_operations, request,
                  [](const v1::ListPendingOperationsResponse& reply) { print_pending_operations(reply.operations()); });
}

Status run_retry_operation(RetryOperationArgs args, Endpoint endpoint) {
  v1::RetryPendingOperationRequest request;
  request.set_operation_id(std::move(args.id));
  return one_call(std::move(endpoint), &WrenboxClient::retry_pending_operation, request,
                  [](const v1::RetryPendingOperationResponse& reply) -> Status {
                    if (!reply.has_operation()) return wrenbox_core::fail("Daemon returned no operation");
                    print_text("Requeued " + reply.operation().id() + "\n");
                    return {};
                  });
}

}  // namespace wrenboxctl
