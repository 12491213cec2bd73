#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/store_writer.h"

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

// The "sent" mark of one outbox row, made ready before the message is handed to the
// server (MailStore::prepare_outbox_sent). Between the server's acceptance and a durable
// mark, a stop sends the message again at the next flush; with the mark ready, that
// window holds only the mark's turn at the store's writer (ahead of every write that
// waits, after the one under way), its statement's step and its durable commit. Making
// it ready holds nothing: no turn is kept while the message travels. Dropped unused, it
// writes nothing.
//
// Thread safety: commit may be called from any thread (StoreWriter::PreparedWrite).
class OutboxSentMark {
 public:
  // Saves the acceptance, durably, as MailStore::mark_outbox_sent does.
  Status commit(const std::optional<std::string>& note, bool sent_copy_pending) const;

 private:
  friend class MailStore;
  OutboxSentMark(StoreWriter::PreparedWrite update, std::string id)
      : update_(std::move(update)), id_(std::move(id)) {}

  StoreWriter::PreparedWrite update_;
  std::string id_;
};

}  // namespace wrenbox_core::mail_store
