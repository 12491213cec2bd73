/*
 * Writes view structs as JSON objects with camelCase keys and turns JSON into compact text.
 * nlohmann finds the to_json overloads by argument type, so a view held inside another, or in an
 * optional passed to or_null, is written by its own overload. Keys come out in the order of the
 * assignments, and the settings tests compare that text exactly, so moving a line changes the
 * output.
 */
#include "wrenbox_desktop/views.h"

namespace wrenbox_desktop_lib {
namespace {

// An optional value is always written: JSON null when absent.
template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  // Both branches are wrapped so that the conditional has one type; a bare value and nullptr would
  // not generally share one.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// Assigning an empty object first drops whatever the target held, so no stale key survives. The
// other overloads start the same way.
void to_json(OrderedJson& json, const AccountView& view) {
  json = OrderedJson::object();
  json["id"] = view.id;
  json["displayName"] = view.display_name;
  json["identity"] = view.identity;
}

void to_json(OrderedJson& json, const MailboxView& view) {
  json = OrderedJson::object();
  json["accountId"] = view.account_id;
  json["hash"] = view.hash;
  json["path"] = view.path;
  json["name"] = view.name;
  json["specialUsage"] = view.special_usage;
  json["subscribed"] = view.subscribed;
  json["total"] = view.total;
  json["unseen"] = view.unseen;
  json["selectable"] = view.selectable;
  json["synced"] = view.synced;
  json["personal"] = view.personal;
  json["behindListing"] = view.behind_listing;
}

void to_json(OrderedJson& json, const MessageSummaryView& view) {
  json = OrderedJson::object();
  json["accountId"] = view.account_id;
  json["mailboxHash"] = view.mailbox_hash;
  json["envelopeHash"] = view.envelope_hash;
  json["messageId"] = view.message_id;
  json["inReplyTo"] = view.in_reply_to;
  json["references"] = view.references;
  json["parentMessageId"] = view.parent_message_id;
  json["threadId"] = view.thread_id;
  json["threadDepth"] = view.thread_depth;
  json["subject"] = view.subject;
  json["from"] = view.from;
  json["to"] = view.to;
  json["timestamp"] = view.timestamp;
  json["seen"] = view.seen;
  json["flagged"] = view.flagged;
  json["replied"] = view.replied;
  json["hasAttachments"] = view.has_attachments;
  json["size"] = view.size;
}

void to_json(OrderedJson& json, const ThreadSummaryView& view) {
  json = OrderedJson::object();
  json["accountId"] = view.account_id;
  json["threadId"] = view.thread_id;
  // Without a latest message the key stays, holding null, so a reader can tell an absent message
  // from a missing field.
  json["latest"] = or_null(view.latest);
  json["messageCount"] = view.message_count;
  json["unreadCount"] = view.unread_count;
  json["hasAttachments"] = view.has_attachments;
  json["latestTimestamp"] = view.latest_timestamp;
}

void to_json(OrderedJson& json, const OutboxEntryView& view) {
  json = OrderedJson::object();
  json["id"] = view.id;
  json["accountId"] = view.account_id;
  json["status"] = view.status;
  json["attempts"] = view.attempts;
  json["lastError"] = view.last_error;
  json["createdAt"] = view.created_at;
  json["updatedAt"] = view.updated_at;
  json["sentAt"] = view.sent_at;
}

void to_json(OrderedJson& json, const RefusedRecipientsView& view) {
  json = OrderedJson::object();
  json["outboxId"] = view.outbox_id;
  json["accountId"] = view.account_id;
  json["refusals"] = view.refusals;
}

void to_json(OrderedJson& json, const FlushReportView& view) {
  json = OrderedJson::object();
  json["attempted"] = view.attempted;
  json["sent"] = view.sent;
  json["failed"] = view.failed;
  json["refused"] = view.refused;
}

void to_json(OrderedJson& json, const PendingOperationView& view) {
  json = OrderedJson::object();
  json["id"] = view.id;
  json["accountId"] = view.account_id;
  json["kind"] = view.kind;
  json["status"] = view.status;
  json["sourceMailboxHash"] = view.source_mailbox_hash;
  json["destinationMailbox"] = view.destination_mailbox;
  json["destinationMailboxHash"] = view.destination_mailbox_hash;
  json["envelopeHash"] = view.envelope_hash;
  // Three states go out for each of these two flags: true, false and null. Writing false for an
  // absent value would make "not set" look like "set to false".
  json["seen"] = or_null(view.seen);
  json["flagged"] = or_null(view.flagged);
  json["attempts"] = view.attempts;
  json["maxAttempts"] = view.max_attempts;
  json["lastError"] = view.last_error;
  json["createdAt"] = view.created_at;
  json["updatedAt"] = view.updated_at;
  json["nextAttemptAt"] = view.next_attempt_at;
  json["completedAt"] = view.completed_at;
  json["finalFailure"] = view.final_failure;
  json["waitsFor"] = view.waits_for;
  json["waitsForOperationId"] = view.waits_for_operation_id;
}

// The keys up to useStarttls are the same ones the account draft uses in its imap object. Renaming
// one here would part what the form is given from what it sends back.
void to_json(OrderedJson& json, const ImapSettingsView& view) {
  json = OrderedJson::object();
  json["serverHostname"] = view.server_hostname;
  json["serverUsername"] = view.server_username;
  json["serverPort"] = view.server_port;
  json["useTls"] = view.use_tls;
  json["useStarttls"] = view.use_starttls;
  // Only the presence of a password and the kind of its source are written, for example true and
  // "command". The secret or the command line itself has no key here, nor in the SMTP object.
  json["passwordConfigured"] = view.password_configured;
  json["passwordSource"] = view.password_source;
}

void to_json(OrderedJson& json, const SmtpSettingsView& view) {
  json = OrderedJson::object();
  json["serverHostname"] = view.server_hostname;
  json["serverUsername"] = view.server_username;
  json["serverPort"] = view.server_port;
  // Holds the spelling from smtp_security_name, such as "startTls", which parse_smtp_security
  // accepts again when the form is saved.
  json["security"] = view.security;
  json["requireAuth"] = view.require_auth;
  json["saveSent"] = view.save_sent;
  // Empty text, not null, stands for no chosen mailbox; saving blank text stores no value again.
  json["sentMailbox"] = view.sent_mailbox;
  json["passwordConfigured"] = view.password_configured;
  json["passwordSource"] = view.password_source;
}

void to_json(OrderedJson& json, const AccountSettingsView& view) {
  json = OrderedJson::object();
  json["id"] = view.id;
  json["displayName"] = view.display_name;
  json["identity"] = view.identity;
  // This and the next line nest whole objects through the two overloads above, so a key added
  // there shows up here too.
  json["imap"] = view.imap;
  json["smtp"] = view.smtp;
}

void to_json(OrderedJson& json, const MessageDetailView& view) {
  json = OrderedJson::object();
  // The summary can be null while the body fields are still written, so a reader has to check it
  // before using its keys.
  json["summary"] = or_null(view.summary);
  json["bodyText"] = view.body_text;
  json["bodyHtml"] = view.body_html;
  json["bodyHtmlClipped"] = view.body_html_clipped;
  json["headersJson"] = view.headers_json;
  json["rawSize"] = view.raw_size;
}

void to_json(OrderedJson& json, const SyncReportView& view) {
  json = OrderedJson::object();
  json["accountsSynced"] = view.accounts_synced;
  json["mailboxesSynced"] = view.mailboxes_synced;
  json["messagesSeen"] = view.messages_seen;
  json["messagesStored"] = view.messages_stored;
}

void to_json(OrderedJson& json, const DaemonStatusView& view) {
  json = OrderedJson::object();
  json["endpoint"] = view.endpoint;
  json["connected"] = view.connected;
  json["status"] = view.status;
  // Null in these three keys means there is no value to report; the keys themselves are present
  // whether or not the daemon is connected.
  json["version"] = or_null(view.version);
  json["error"] = or_null(view.error);
  json["cacheRevision"] = or_null(view.cache_revision);
}

void to_json(OrderedJson& json, const MutationReceiptView& view) {
  json = OrderedJson::object();
  json["operationId"] = view.operation_id;
}

void to_json(OrderedJson& json, const DaemonSettingsView& view) {
  json = OrderedJson::object();
  json["inboxFetchIntervalSeconds"] = view.inbox_fetch_interval_seconds;
}

void to_json(OrderedJson& json, const SendResultView& view) {
  json = OrderedJson::object();
  json["outboxId"] = view.outbox_id;
  // The two optionals are written independently: nothing here enforces that exactly one is set,
  // and both may be null.
  json["flush"] = or_null(view.flush);
  json["flushError"] = or_null(view.flush_error);
}

std::string json_text(const OrderedJson& json) {
  return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Same settings for the key-sorted JSON type. Error texts built by describe come through here, so
// a string with broken UTF-8 can be reported without an exception.
std::string json_text(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace wrenbox_desktop_lib
