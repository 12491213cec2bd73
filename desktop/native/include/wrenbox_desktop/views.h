#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The records the desktop program sends its front-end. Each is a plain value whose JSON
// form has camelCase keys in a fixed order, every key always written, and JSON null only
// where a field is optional. The front-end reads these keys by name.
//
// Thread safety: value types; distinct objects may be used from distinct threads.
namespace wrenbox_desktop_lib {

using OrderedJson = nlohmann::ordered_json;

struct AccountView {
  std::string id;
  std::string display_name;
  std::string identity;
};

struct MailboxView {
  std::string account_id;
  std::string hash;
  std::string path;
  std::string name;
  std::string special_usage;
  bool subscribed = false;
  uint64_t total = 0;
  uint64_t unseen = 0;
  bool selectable = true;  // false: a level of the hierarchy without mail, never opened
  bool synced = false;
  // False for a mailbox of another user's or a shared namespace: the front-end never
  // picks it on the user's behalf (an inbox, an archive, a trash).
  bool personal = true;
  // The account's last listing showed mail or changes its cached list lacks: the
  // front-end syncs the mailbox when it opens it.
  bool behind_listing = false;
};

struct MessageSummaryView {
  std::string account_id;
  std::string mailbox_hash;
  std::string envelope_hash;
  std::string message_id;
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string parent_message_id;
  std::string thread_id;
  uint32_t thread_depth = 0;
  std::string subject;
  std::string from;
  std::string to;
  int64_t timestamp = 0;
  bool seen = false;
  bool flagged = false;
  bool replied = false;
  bool has_attachments = false;
  uint64_t size = 0;
};

struct ThreadSummaryView {
  std::string account_id;
  std::string thread_id;
  std::optional<MessageSummaryView> latest;
  uint32_t message_count = 0;
  uint32_t unread_count = 0;
  bool has_attachments = false;
  int64_t latest_timestamp = 0;
};

struct OutboxEntryView {
  std::string id;
  std::string account_id;
  std::string status;
  uint32_t attempts = 0;
  std::string last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t sent_at = 0;
};

// A sent message that did not reach every recipient: the recipients refused and why.
struct RefusedRecipientsView {
  std::string outbox_id;
  std::string account_id;
  std::vector<std::string> refusals;
};

struct FlushReportView {
  uint32_t attempted = 0;
  uint32_t sent = 0;
  uint32_t failed = 0;
  std::vector<RefusedRecipientsView> refused = {};
};

struct PendingOperationView {
  std::string id;
  std::string account_id;
  std::string kind;
  std::string status;
  std::string source_mailbox_hash;
  std::string destination_mailbox;
  std::string destination_mailbox_hash;
  std::string envelope_hash;
  std::optional<bool> seen;
  std::optional<bool> flagged;
  uint32_t attempts = 0;
  uint32_t max_attempts = 0;
  std::string last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t next_attempt_at = 0;
  int64_t completed_at = 0;
  bool final_failure = false;  // failed, and a retry cannot mend it: offer Dismiss
  std::string waits_for = {};               // queued behind an earlier change: what it waits for, in words
  std::string waits_for_operation_id = {};  // and that change's id
};

// The settings views never carry a password or a password command: only whether one is
// configured and of which kind ("raw", "command", or "" when none).
struct ImapSettingsView {
  std::string server_hostname;
  std::string server_username;
  uint16_t server_port = 0;
  bool use_tls = false;
  bool use_starttls = false;
  bool password_configured = false;
  std::string password_source;
};

struct SmtpSettingsView {
  std::string server_hostname;
  std::string server_username;
  uint16_t server_port = 0;
  std::string security;  // "auto", "startTls", "tls" or "none"
  bool require_auth = false;
  bool save_sent = false;
  std::string sent_mailbox;
  bool password_configured = false;
  std::string password_source;
};

struct AccountSettingsView {
  std::string id;
  std::string display_name;
  std::string identity;
  ImapSettingsView imap;
  SmtpSettingsView smtp;
};

struct MessageDetailView {
  std::optional<MessageSummaryView> summary;
  std::string body_text;
  std::string body_html;
  std::string headers_json;  // a JSON document carried as one string
  uint64_t raw_size = 0;
  // body_html holds only the first part of a long HTML body; the whole is asked for apart.
  bool body_html_clipped = false;
};

struct SyncReportView {
  uint32_t accounts_synced = 0;
  uint32_t mailboxes_synced = 0;
  uint32_t messages_seen = 0;
  uint32_t messages_stored = 0;
};

struct DaemonStatusView {
  std::string endpoint;
  bool connected = false;
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> error;
  // The daemon's mark of its cache's content (changes with every write); none when Health
  // failed or the daemon gives none.
  std::optional<std::string> cache_revision;
};

struct MutationReceiptView {
  std::string operation_id;
};

struct DaemonSettingsView {
  uint64_t inbox_fetch_interval_seconds = 0;
};

// The answer of enqueue_send. Once the daemon has queued the message the command
// succeeds with its outbox id, whatever the flush that follows does: reporting the flush's
// failure as the command's would invite a retry that queues the message a second time. So
// `flush` holds the flush counts when a flush was asked for and answered, and
// `flushError` the failed flush's status text; both are null when no flush was asked for.
struct SendResultView {
  std::string outbox_id;
  std::optional<FlushReportView> flush;
  std::optional<std::string> flush_error;
};

void to_json(OrderedJson& json, const AccountView& view);
void to_json(OrderedJson& json, const MailboxView& view);
void to_json(OrderedJson& json, const MessageSummaryView& view);
void to_json(OrderedJson& json, const ThreadSummaryView& view);
void to_json(OrderedJson& json, const OutboxEntryView& view);
void to_json(OrderedJson& json, const RefusedRecipientsView& view);
void to_json(OrderedJson& json, const FlushReportView& view);
void to_json(OrderedJson& json, const PendingOperationView& view);
void to_json(OrderedJson& json, const ImapSettingsView& view);
void to_json(OrderedJson& json, const SmtpSettingsView& view);
void to_json(OrderedJson& json, const AccountSettingsView& view);
void to_json(OrderedJson& json, const MessageDetailView& view);
void to_json(OrderedJson& json, const SyncReportView& view);
void to_json(OrderedJson& json, const DaemonStatusView& view);
void to_json(OrderedJson& json, const MutationReceiptView& view);
void to_json(OrderedJson& json, const DaemonSettingsView& view);
void to_json(OrderedJson& json, const SendResultView& view);

// Compact JSON text (no spaces or line breaks), UTF-8 with standard escaping. A text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes instead of failing.
std::string json_text(const OrderedJson& json);
std::string json_text(const nlohmann::json& json);

// The JSON text of one record or of a list of records.
template <typename View>
std::string view_json(const View& view) {
  return json_text(OrderedJson(view));
}

}  // namespace wrenbox_desktop_lib
