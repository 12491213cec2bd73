#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The durable queue of outgoing messages. Rows are never deleted: a message leaves the
// queue only by being marked sent, and a failed one stays due for every later flush.
namespace wrenbox_core::mail_store {

inline constexpr std::string_view kOutboxQueued = "queued";
inline constexpr std::string_view kOutboxSent = "sent";
inline constexpr std::string_view kOutboxFailed = "failed";

// One row of outbox, fields in column order.
struct OutboxMessage {
  std::string id;  // UUID v4, lower-case hyphenated
  std::string account_id;
  std::string raw_message;  // the whole message as composed
  std::string status;       // queued, sent or failed
  uint32_t attempts = 0;    // delivery attempts so far
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> sent_at;
  // Sent, and its copy is still to be filed in the Sent mailbox (a later flush does it).
  bool sent_copy_pending = false;

  bool operator==(const OutboxMessage&) const = default;
};

}  // namespace wrenbox_core::mail_store
