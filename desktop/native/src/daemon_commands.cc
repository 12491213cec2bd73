/*
 * Answers front-end commands by calling the daemon over the shared channel. A handler with
 * arguments reads them into a protobuf request, stops through arguments_failed if a read went
 * wrong, and otherwise sends the request, usually through call_daemon, which turns the response
 * into JSON or answers with the error text. Failed reads leave defaults in the request, so the
 * check must follow the last read and precede the call. The CommandReply moves into the callback,
 * which answers when the call completes. daemon_status and enqueue_send chain two calls
 * themselves, because their answers draw on both.
 */
#include "daemon_commands.h"

#include <string_view>

#include "wrenbox_desktop/conversions.h"
#include "wrenbox_desktop/long_mail.h"
#include "wrenbox_desktop/views.h"

namespace wrenbox_desktop_lib::daemon_commands {
namespace {

namespace v1 = wrenbox::v1;

// The common course of a daemon-backed command: a client on the shared channel, one call,
// and either the converted reply or the failed call's status text as the answer.
template <typename Response, typename Convert>
void call_daemon(DaemonChannel& channel, CommandReply reply, std::string_view method,
                 const google::protobuf::Message& request, Convert convert) {
  // With no client there is no call, and the reply is answered right here with the reason, such as
  // an endpoint that could not be found.
  auto client = channel.connect();
  if (!client) return reply.fail(std::move(client.error()));
  // The callback owns the reply from here on. If it is destroyed without having run, the reply's
  // destructor still answers with a failure, so the front-end is not left waiting.
  client->call<Response>(method, request,
                         [reply = std::move(reply), convert = std::move(convert)](RpcResult<Response> result) mutable {
                           if (!result) return reply.fail(display_error(result.error()));
                           // Goes through answer() and not succeed(), because a converter may
                           // itself return a failure: a call can go through and still lack the
                           // settings or the operation that the command needs.
                           reply.answer(convert(std::move(*result)));
                         });
}

// Reads nothing more once an argument has failed; answers that failure.
bool arguments_failed(const ArgumentReader& arguments, CommandReply& reply) {
  // A true result means the reply has been used up, so the caller must return at once. On false
  // the reply is untouched and can still be moved into the call.
  if (!arguments.error()) return false;
  reply.fail(*arguments.error());
  return true;
}

// Takes the records by non-const reference because the converters passed in accept rvalues and
// move strings out. The response holding the records is not read again afterwards.
template <typename Records, typename Convert>
std::string list_json(Records& records, Convert convert) {
  return json_text(OrderedJson(views_of(records, convert)));
}

// The five arguments of list_messages and list_threads, in their reading order.
template <typename Request>
Request page_request(ArgumentReader& arguments) {
  // The order of reads decides which error the user sees, as only the first is kept: with both
  // accountId and limit missing, the message names accountId. The mailbox and query may be absent
  // or null and then go out as empty strings, while limit and offset are required.
  Request request;
  request.set_account_id(arguments.text("accountId"));
  request.set_mailbox(arguments.optional_text("mailbox").value_or(""));
  request.set_limit(arguments.u32("limit"));
  request.set_offset(arguments.u32("offset"));
  request.set_query(arguments.optional_text("query").value_or(""));
  return request;
}

// A null pointer stands for a response without settings and becomes a failure, so that a missing
// message is not shown as an interval of 0.
CommandOutcome daemon_settings_json(v1::DaemonSettings* settings) {
  if (settings == nullptr) return std::unexpected("Daemon returned no settings");
  return view_json(DaemonSettingsView{.inbox_fetch_interval_seconds = settings->inbox_fetch_interval_seconds()});
}

// Moves the id out of the response it points into, so the response must outlive this call and its
// id must not be read afterwards.
CommandOutcome receipt_json(std::string* operation_id) {
  return view_json(MutationReceiptView{.operation_id = std::move(*operation_id)});
}

// copy_message and move_message differ only in their method and messages.
template <typename Request, typename Response>
void transfer_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply, std::string_view method) {
  Request request;
  request.set_account_id(arguments.text("accountId"));
  request.set_source_mailbox_hash(arguments.text("sourceMailboxHash"));
  request.set_destination_mailbox(arguments.text("destinationMailbox"));
  request.set_envelope_hash(arguments.text("envelopeHash"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<Response>(channel, std::move(reply), method, request,
                        [](Response response) { return receipt_json(response.mutable_operation_id()); });
}

}  // namespace

// Being unreachable is a result here and not an error: each path answers with succeed(), and the
// view's status and error tell the cases apart. A failed connect gives "disconnected", a failed
// health call gives "unhealthy", and otherwise the status is the daemon's own word.
void daemon_status(DaemonChannel& channel, ArgumentReader&, CommandReply reply) {
  // An endpoint that cannot be found shows as none; the failed connect says why.
  DaemonStatusView view{.endpoint = channel.endpoint().value_or(""),
                        .connected = false,
                        .status = "",
                        .version = {},
                        .error = {},
                        .cache_revision = {}};
  auto client = channel.connect();
  if (!client) {
    view.status = "disconnected";
    view.error = std::move(client.error());
    return reply.succeed(view_json(view));
  }
  // The callback takes its own copy of the client, because the local one is gone once this
  // function returns and the second call is made from inside the callback.
  client->call<v1::HealthResponse>(
      "Health", v1::HealthRequest(),
      [client = *client, view = std::move(view),
       reply = std::move(reply)](RpcResult<v1::HealthResponse> health) mutable {
        if (!health) {
          view.status = "unhealthy";
          view.error = display_error(health.error());
          return reply.succeed(view_json(view));
        }
        // Set as soon as the health call succeeds, whatever status text the daemon sends: a reply
        // with a status other than "ok" still counts as connected.
        view.connected = true;
        view.status = std::move(*health->mutable_status());
        // An empty revision leaves the view's field unset, so the front-end does not receive an
        // empty string as if it were a revision.
        if (!health->cache_revision().empty()) view.cache_revision = std::move(*health->mutable_cache_revision());
        // The version is a nicety: a daemon that cannot tell it is still connected.
        client.call<v1::GetVersionResponse>(
            "GetVersion", v1::GetVersionRequest(),
            [view = std::move(view), reply = std::move(reply)](RpcResult<v1::GetVersionResponse> version) mutable {
              // On failure the version stays unset and its error is dropped; the answer still goes
              // out with the health result already gathered.
              if (version) view.version = std::move(*version->mutable_version());
              reply.succeed(view_json(view));
            });
      });
}

void get_daemon_settings(DaemonChannel& channel, ArgumentReader&, CommandReply reply) {
  call_daemon<v1::GetDaemonSettingsResponse>(
      channel, std::move(reply), "GetDaemonSettings", v1::GetDaemonSettingsRequest(),
      [](v1::GetDaemonSettingsResponse response) {
        // has_settings() must be asked before mutable_settings(), which would create an empty
        // message and so hide that the daemon sent none.
        return daemon_settings_json(response.has_settings() ? response.mutable_settings() : nullptr);
      });
}

void save_daemon_settings(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::UpdateDaemonSettingsRequest request;
  // If this read fails, the 0 it returns lands in the request, but the check below returns before
  // the request can be sent.
  request.set_inbox_fetch_interval_seconds(arguments.u64("inboxFetchIntervalSeconds"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::UpdateDaemonSettingsResponse>(
      channel, std::move(reply), "UpdateDaemonSettings", request, [](v1::UpdateDaemonSettingsResponse response) {
        // The answer is built from the settings the daemon returns, not from the value sent, so
        // the front-end shows what the daemon reports after the update.
        return daemon_settings_json(response.has_settings() ? response.mutable_settings() : nullptr);
      });
}

void list_accounts(DaemonChannel& channel, ArgumentReader&, CommandReply reply) {
  call_daemon<v1::ListAccountsResponse>(channel, std::move(reply), "ListAccounts", v1::ListAccountsRequest(),
                                        [](v1::ListAccountsResponse response) -> CommandOutcome {
                                          return list_json(*response.mutable_accounts(), account_view);
                                        });
}

void list_mailboxes(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::ListMailboxesRequest request;
  request.set_account_id(arguments.text("accountId"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::ListMailboxesResponse>(channel, std::move(reply), "ListMailboxes", request,
                                         [](v1::ListMailboxesResponse response) -> CommandOutcome {
                                           return list_json(*response.mutable_mailboxes(), mailbox_view);
                                         });
}

void list_messages(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  auto request = page_request<v1::ListMessagesRequest>(arguments);
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::ListMessagesResponse>(channel, std::move(reply), "ListMessages", request,
                                        [](v1::ListMessagesResponse response) -> CommandOutcome {
                                          return list_json(*response.mutable_messages(), message_summary);
                                        });
}

void list_threads(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  auto request = page_request<v1::ListThreadsRequest>(arguments);
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::ListThreadsResponse>(channel, std::move(reply), "ListThreads", request,
                                       [](v1::ListThreadsResponse response) -> CommandOutcome {
                                         return list_json(*response.mutable_threads(), thread_summary_view);
                                       });
}

// The answer is a plain list of message summaries, the same shape as list_messages gives, without
// a thread object around it.
void get_thread(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::GetThreadRequest request;
  request.set_account_id(arguments.text("accountId"));
  request.set_thread_id(arguments.text("threadId"));
  request.set_mailbox(arguments.optional_text("mailbox").value_or(""));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::GetThreadResponse>(channel, std::move(reply), "GetThread", request,
                                     [](v1::GetThreadResponse response) -> CommandOutcome {
                                       return list_json(*response.mutable_messages(), message_summary);
                                     });
}

void get_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::GetMessageRequest request;
  request.set_account_id(arguments.text("accountId"));
  request.set_envelope_hash(arguments.text("envelopeHash"));
  // The raw message never crosses to the front-end; its size comes from the summary.
  request.set_omit_raw(true);
  // Read before the check below, so a value of the wrong type fails the command. Absent and null
  // both mean the whole body.
  const bool first_part = arguments.optional_boolean("firstPart").value_or(false);
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::GetMessageResponse>(
      channel, std::move(reply), "GetMessage", request,
      [first_part](v1::GetMessageResponse response) -> CommandOutcome {
        MessageDetailView view;
        view.raw_size = response.has_summary() ? response.summary().size() : response.raw().size();
        if (response.has_summary()) view.summary = message_summary(std::move(*response.mutable_summary()));
        view.body_text = std::move(*response.mutable_body_text());
        view.body_html = std::move(*response.mutable_body_html());
        // Only the HTML body is cut; the plain text goes out in full either way.
        if (first_part) {
          // The full length has to be kept before the cut, since the clipped flag compares against
          // it. With 500 bytes of HTML and a first part of 300, the body shrinks to 300 and the
          // flag is true; if the first part is all 500, nothing is cut and the flag is false.
          const size_t whole = view.body_html.size();
          // Only the length of the returned part is used, and it is taken before resize() changes
          // the string: the body keeps that many leading bytes in place.
          view.body_html.resize(first_part_of_html(view.body_html).size());
          view.body_html_clipped = view.body_html.size() < whole;
        }
        view.headers_json = std::move(*response.mutable_headers_json());
        return view_json(view);
      });
}

// Both arguments are optional and go out as empty strings when absent. The method name also
// selects the deadline: CallDeadlines gives "Sync" the longer limit for mail server work, so the
// name here and the one there must stay the same.
void sync_mail(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::SyncRequest request;
  request.set_account_id(arguments.optional_text("accountId").value_or(""));
  request.set_mailbox(arguments.optional_text("mailbox").value_or(""));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::SyncResponse>(channel, std::move(reply), "Sync", request,
                                [](v1::SyncResponse response) -> CommandOutcome {
                                  return view_json(SyncReportView{.accounts_synced = response.accounts_synced(),
                                                                  .mailboxes_synced = response.mailboxes_synced(),
                                                                  .messages_seen = response.messages_seen(),
                                                                  .messages_stored = response.messages_stored()});
                                });
}

// Absent and null flags are treated alike. A request with neither flag is not rejected here; it
// goes to the daemon as it is.
void set_message_flags(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::SetFlagsRequest request;
  request.set_account_id(arguments.text("accountId"));
  request.set_mailbox_hash(arguments.text("mailboxHash"));
  request.set_envelope_hash(arguments.text("envelopeHash"));
  // A flag not given stays off the wire; a given false is sent.
  if (auto seen = arguments.optional_boolean("seen")) request.set_seen(*seen);
  if (auto flagged = arguments.optional_boolean("flagged")) request.set_flagged(*flagged);
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::SetFlagsResponse>(channel, std::move(reply), "SetFlags", request, [](v1::SetFlagsResponse response) {
    return receipt_json(response.mutable_operation_id());
  });
}

void copy_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  transfer_message<v1::CopyMessageRequest, v1::CopyMessageResponse>(channel, arguments, std::move(reply),
                                                                    "CopyMessage");
}

void move_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  transfer_message<v1::MoveMessageRequest, v1::MoveMessageResponse>(channel, arguments, std::move(reply),
                                                                    "MoveMessage");
}

// Answers with the id of an operation, as the copy, move and flag commands do. The pending
// operation commands below use ids of this kind in their requests and views.
void delete_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::DeleteMessageRequest request;
  request.set_account_id(arguments.text("accountId"));
  request.set_mailbox_hash(arguments.text("mailboxHash"));
  request.set_envelope_hash(arguments.text("envelopeHash"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::DeleteMessageResponse>(
      channel, std::move(reply), "DeleteMessage", request,
      [](v1::DeleteMessageResponse response) { return receipt_json(response.mutable_operation_id()); });
}

void list_pending_operations(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::ListPendingOperationsRequest request;
  request.set_account_id(arguments.optional_text("accountId").value_or(""));
  // Required, unlike accountId: leaving out includeFinished or limit fails the command, and no
  // default is assumed.
  request.set_include_finished(arguments.boolean("includeFinished"));
  request.set_limit(arguments.u32("limit"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::ListPendingOperationsResponse>(channel, std::move(reply), "ListPendingOperations", request,
                                                 [](v1::ListPendingOperationsResponse response) -> CommandOutcome {
                                                   return list_json(*response.mutable_operations(),
                                                                    pending_operation_view);
                                                 });
}

void retry_pending_operation(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::RetryPendingOperationRequest request;
  request.set_operation_id(arguments.text("operationId"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::RetryPendingOperationResponse>(
      channel, std::move(reply), "RetryPendingOperation", request,
      [](v1::RetryPendingOperationResponse response) -> CommandOutcome {
        // Without this check, mutable_operation() would create an empty operation, and the
        // front-end would get a view with a blank id as if the retry had worked.
        if (!response.has_operation()) return std::unexpected("Daemon returned no pending operation");
        return view_json(pending_operation_view(std::move(*response.mutable_operation())));
      });
}

void enqueue_send(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::EnqueueSendRequest request;
  request.set_account_id(arguments.text("accountId"));
  request.set_from(arguments.optional_text("from").value_or(""));
  // An empty list passes, as texts() objects only to a missing key, a non-array or a non-string
  // element. After such an error the loop adds nothing, and the check below stops the send.
  for (auto& to : arguments.texts("to")) request.add_to(std::move(to));
  request.set_subject(arguments.text("subject"));
  request.set_body(arguments.text("body"));
  request.set_in_reply_to(arguments.optional_text("inReplyTo").value_or(""));
  for (auto& reference : arguments.texts("references")) request.add_references(std::move(reference));
  // Required, so the caller has to say whether the message should be sent now or only queued.
  const bool flush = arguments.boolean("flush");
  if (arguments_failed(arguments, reply)) return;

  // Does not use call_daemon, because the callback may need the client for a second call and must
  // keep the outbox id until that one ends.
  auto client = channel.connect();
  if (!client) return reply.fail(std::move(client.error()));
  v1::FlushOutboxRequest flush_request;
  // Limits the flush to the account that queued the message. The id is copied now because the
  // callback has no access to the request.
  flush_request.set_account_id(request.account_id());
  client->call<v1::EnqueueSendResponse>(
      "EnqueueSend", request,
      [client = *client, flush, flush_request = std::move(flush_request),
       reply = std::move(reply)](RpcResult<v1::EnqueueSendResponse> queued) mutable {
        // Only a failure up to this point fails the command, since no outbox id has come back yet.
        if (!queued) return reply.fail(display_error(queued.error()));
        SendResultView result{.outbox_id = std::move(*queued->mutable_outbox_id()), .flush = {}, .flush_error = {}};
        // With no flush asked for, both the report and the flush error stay empty, which sets this
        // answer apart from one where a flush was tried.
        if (!flush) return reply.succeed(view_json(result));
        // From here on the message is in the outbox: whatever the flush does, the answer
        // is a success carrying the outbox id, with the flush's outcome as its report.
        client.call<v1::FlushOutboxResponse>(
            "FlushOutbox", flush_request,
            [result = std::move(result), reply = std::move(reply)](RpcResult<v1::FlushOutboxResponse> flushed) mutable {
              // After a flush exactly one of the two fields is filled. A flush that ran but
              // refused or failed messages still lands in the report, with its counts; flush_error
              // is for a call that itself failed.
              if (flushed) {
                result.flush = flush_report_view(*flushed);
              } else {
                result.flush_error = display_error(flushed.error());
              }
              reply.succeed(view_json(result));
            });
      });
}

void list_outbox(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::ListOutboxRequest request;
  request.set_account_id(arguments.optional_text("accountId").value_or(""));
  request.set_include_sent(arguments.boolean("includeSent"));
  request.set_limit(arguments.u32("limit"));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::ListOutboxResponse>(channel, std::move(reply), "ListOutbox", request,
                                      [](v1::ListOutboxResponse response) -> CommandOutcome {
                                        return list_json(*response.mutable_entries(), outbox_entry_view);
                                      });
}

// Without an accountId the request carries an empty one. As with "Sync", the name "FlushOutbox"
// selects the longer deadline, here and in enqueue_send.
void flush_outbox(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::FlushOutboxRequest request;
  request.set_account_id(arguments.optional_text("accountId").value_or(""));
  if (arguments_failed(arguments, reply)) return;
  call_daemon<v1::FlushOutboxResponse>(
      channel, std::move(reply), "FlushOutbox", request,
      [](v1::FlushOutboxResponse response) -> CommandOutcome { return view_json(flush_report_view(response)); });
}

// The response content is ignored, but a failed call still reaches the front-end as an error, so a
// null answer means that the daemon accepted the deletion.
void delete_outbox_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply) {
  v1::DeleteOutboxMessageRequest request;
  request.set_outbox_id(arguments.text("outboxId"));
  if (arguments_failed(arguments, reply)) return;
  // The front-end learns nothing more than that the row is gone: the answer is null.
  call_daemon<v1::DeleteOutboxMessageResponse>(
      channel, std::move(reply), "DeleteOutboxMessage", request,
      [](v1::DeleteOutboxMessageResponse) -> CommandOutcome { return json_text(OrderedJson(nullptr)); });
}

}  // namespace wrenbox_desktop_lib::daemon_commands
