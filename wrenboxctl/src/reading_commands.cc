/*
 * Carries out the commands that read mail or synchronise it. A command copies its parsed arguments
 * into a request, then gives one_call the endpoint, the client method to invoke and a printer for
 * the reply; the resulting Status goes back to the caller as it is. Optional texts that were not
 * given are sent as empty strings. Lists go through the table printers, while message text is
 * written directly.
 */
#include <unistd.h>

#include "commands.h"
#include "table.h"

namespace wrenboxctl {
namespace {

namespace v1 = wrenbox::v1;
using wrenbox_client::WrenboxClient;
using wrenbox_core::Status;

// Message text goes out byte for byte to a file or pipe, and made safe for a terminal.
void print_mail_text(std::string_view text) {
  // With output redirected, a raw message must keep its exact bytes, so the filter applies only
  // when isatty answers 1.
  if (::isatty(STDOUT_FILENO) == 1) {
    print_text(terminal_safe_mail(text));
  } else {
    print_text(text);
  }
}

void print_message_view(const v1::GetMessageResponse& reply) {
  // Without a summary nothing is printed, not even the body text of the reply.
  if (!reply.has_summary()) return;
  const auto& summary = reply.summary();
  // Joined into one string first, so the terminal filter covers the sender and subject as well as
  // the body.
  print_mail_text("From: " + summary.from() + "\nTo: " + summary.to() + "\nSubject: " + summary.subject() +
                  "\nHash: " + summary.envelope_hash() + "\n\n" + reply.body_text() + "\n");
}

}  // namespace

Status run_accounts(Endpoint endpoint) {
  return one_call(std::move(endpoint), &WrenboxClient::list_accounts, v1::ListAccountsRequest(),
                  [](const v1::ListAccountsResponse& reply) { print_accounts(reply.accounts()); });
}

Status run_sync(SyncArgs args, Endpoint endpoint) {
  v1::SyncRequest request;
  request.set_account_id(args.account.value_or(""));
  // --all wins over a mailbox given with it: `--all --mailbox INBOX` sends "*". With neither, the
  // field is empty.
  request.set_mailbox(args.all ? std::string("*") : args.mailbox.value_or(""));
  return one_call(std::move(endpoint), &WrenboxClient::sync, request, [](const v1::SyncResponse& reply) {
    print_text("Synced accounts=" + std::to_string(reply.accounts_synced()) +
               " mailboxes=" + std::to_string(reply.mailboxes_synced()) +
               " messages_seen=" + std::to_string(reply.messages_seen()) +
               " messages_stored=" + std::to_string(reply.messages_stored()) + "\n");
  });
}

Status run_mailboxes(AccountArgs args, Endpoint endpoint) {
  v1::ListMailboxesRequest request;
  request.set_account_id(std::move(args.account));
  return one_call(std::move(endpoint), &WrenboxClient::list_mailboxes, request,
                  [](const v1::ListMailboxesResponse& reply) { print_mailboxes(reply.mailboxes()); });
}

Status run_messages(MessagesArgs args, Endpoint endpoint) {
  v1::ListMessagesRequest request;
  request.set_account_id(std::move(args.account));
  request.set_mailbox(args.mailbox.value_or(""));
  request.set_limit(args.limit);
  request.set_offset(args.offset);
  request.set_query(args.query.value_or(""));
  return one_call(std::move(endpoint), &WrenboxClient::list_messages, request,
                  [](const v1::ListMessagesResponse& reply) { print_messages(reply.messages()); });
}

Status run_inbox(InboxArgs args, Endpoint endpoint) {
  // Shares the request and the table of run_messages. There is no paging here: the list starts at
  // offset 0 and holds at most what the limit allows.
  return run_messages(MessagesArgs{.account = std::move(args.account),
                                   .mailbox = "INBOX",
                                   .limit = args.limit,
                                   .offset = 0,
                                   .query = std::move(args.query)},
                      std::move(endpoint));
}

// The raw message is asked for only when it is printed: one attachment can take it past
// the reply size limit, and the view needs only the summary and the text body.
Status run_show(ShowArgs args, Endpoint endpoint) {
  v1::GetMessageRequest request;
  request.set_account_id(std::move(args.account));
  request.set_envelope_hash(std::move(args.hash));
  request.set_omit_raw(!args.raw);
  // A plain bool for the printer to capture by value, so the lambda keeps no reference to args.
  const bool raw = args.raw;
  return one_call(std::move(endpoint), &WrenboxClient::get_message, request,
                  [raw](const v1::GetMessageResponse& reply) {
                    if (raw) {
                      print_mail_text(reply.raw());
                    } else {
                      print_message_view(reply);
                    }
                  });
}

}  // namespace wrenboxctl
