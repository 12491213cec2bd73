#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "endpoint.h"
#include "wrenbox_core/error.h"

// The commands that talk to the daemon. Each connects on its own, makes its call (two for
// `send --flush`, on the same connection), prints the reply on standard output and drops
// the connection. A failed call is the command's error unchanged.
namespace wrenboxctl {

using Endpoint = std::optional<std::string>;

wrenbox_core::Status run_accounts(Endpoint endpoint);
wrenbox_core::Status run_sync(SyncArgs args, Endpoint endpoint);
wrenbox_core::Status run_mailboxes(AccountArgs args, Endpoint endpoint);
wrenbox_core::Status run_messages(MessagesArgs args, Endpoint endpoint);
wrenbox_core::Status run_inbox(InboxArgs args, Endpoint endpoint);
wrenbox_core::Status run_show(ShowArgs args, Endpoint endpoint);

wrenbox_core::Status run_flags(FlagsArgs args, Endpoint endpoint);
wrenbox_core::Status run_copy(CopyMoveArgs args, Endpoint endpoint);
wrenbox_core::Status run_move(CopyMoveArgs args, Endpoint endpoint);
wrenbox_core::Status run_delete(DeleteArgs args, Endpoint endpoint);
wrenbox_core::Status run_operations(OperationsArgs args, Endpoint endpoint);
wrenbox_core::Status run_retry_operation(RetryOperationArgs args, Endpoint endpoint);

wrenbox_core::Status run_send(SendArgs args, Endpoint endpoint);
wrenbox_core::Status run_outbox(OutboxCommands command, Endpoint endpoint);

// The shape of a one-call command: connect, call, then `show` the reply (which may still
// refuse it). Nothing is printed before the reply has arrived.
template <typename Request, typename Call, typename Show>
wrenbox_core::Status one_call(Endpoint endpoint, Call call, const Request& request, Show show) {
  auto client = connect(std::move(endpoint));
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = reply_of(std::invoke(call, *client, request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if constexpr (std::is_void_v<decltype(show(*reply))>) {
    show(*reply);
    return {};
  } else {
    return show(*reply);
  }
}

}  // namespace wrenboxctl
