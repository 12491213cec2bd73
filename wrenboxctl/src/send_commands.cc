#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "table.h"

namespace wrenboxctl {
namespace {

namespace v1 = wrenbox::v1;
using wrenbox_client::WrenboxClient;
using wrenbox_core::Status;

// One line for the terminal, whatever the server's texts hold.
std::string one_line(std::string_view text) {
  std::string line = terminal_safe(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return line;
}

// A message that reached only some of its recipients counts as sent, so a line of its own
// follows the counts: who did not get it, and the server's reason.
void print_flush_report(const v1::FlushOutboxResponse& reply) {
  print_text("Outbox attempted=" + std::to_string(reply.attempted()) + " sent=" + std::to_string(reply.sent()) +
             " failed=" + std::to_string(reply.failed()) + "\n");
  for (const auto& message : reply.refused()) {
    std::string refusals;
    for (const auto& refusal : message.refusals()) refusals += (refusals.empty() ? "" : "; ") + refusal;
    print_text(one_line("Not delivered to every recipient of " + message.outbox_id() + ": " + refusals) + "\n");
  }
}

v1::FlushOutboxRequest flush_request(std::string account) {
  v1::FlushOutboxRequest request;
  request.set_account_id(std::move(account));
  return request;
}

}  // namespace

// The flush, when asked for, follows on the same connection once the "Queued" line is out:
// a failed flush leaves the message queued and the line printed, and fails the command.
Status run_send(SendArgs args, Endpoint endpoint) {
  auto client = connect(std::move(endpoint));
  if (!client) return std::unexpected(std::move(client.error()));
  v1::EnqueueSendRequest request;
  request.set_account_id(args.account);
  request.set_from(args.from.value_or(""));
  for (auto& to : args.to) request.add_to(std::move(to));
  request.set_subject(std::move(args.subject));
  request.set_body(std::move(args.body));
  auto queued = reply_of(client->enqueue_send(request));
  if (!queued) return std::unexpected(std::move(queued.error()));
  print_text("Queued " + queued->outbox_id() + "\n");
  if (!args.flush) return {};
  std::fflush(stdout);
  auto flushed = reply_of(client->flush_outbox(flush_request(std::move(args.account))));
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  print_flush_report(*flushed);
  return {};
}

Status run_outbox(OutboxCommands command, Endpoint endpoint) {
  if (auto* list = std::get_if<OutboxCommands::List>(&command.value)) {
    v1::ListOutboxRequest request;
    request.set_account_id(list->account.value_or(""));
    request.set_include_sent(list->include_sent);
    request.set_limit(list->limit);
    return one_call(std::move(endpoint), &WrenboxClient::list_outbox, request,
                    [](const v1::ListOutboxResponse& reply) { print_outbox(reply.entries()); });
  }
  if (auto* remove = std::get_if<OutboxCommands::Remove>(&command.value)) {
    v1::DeleteOutboxMessageRequest request;
    request.set_outbox_id(remove->id);
    return one_call(std::move(endpoint), &WrenboxClient::delete_outbox_message, request,
                    [id = remove->id](const v1::DeleteOutboxMessageResponse&) { print_text("Removed " + id + "\n"); });
  }
  auto& flush = std::get<OutboxCommands::Flush>(command.value);
  return one_call(std::move(endpoint), &WrenboxClient::flush_outbox, flush_request(flush.account.value_or("")),
                  print_flush_report);
}

}  // namespace wrenboxctl
