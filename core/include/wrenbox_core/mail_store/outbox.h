#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/store_connections.h"
#include "wrenbox_core/mail_store/store_writer.h"
#include "wrenbox_core/sqlite.h"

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
// server (Outbox::prepare_outbox_sent). Between the server's acceptance and a durable
// mark, a stop sends the message again at the next flush; with the mark ready, that
// window holds only the mark's turn at the store's writer (ahead of every write that
// waits, after the one under way), its statement's step and its durable commit. Making
// it ready holds nothing: no turn is kept while the message travels. Dropped unused, it
// writes nothing.
//
// Thread safety: commit may be called from any thread (StoreWriter::PreparedWrite).
class OutboxSentMark {
 public:
  // Saves the acceptance, durably, as Outbox::mark_outbox_sent does.
  Status commit(const std::optional<std::string>& note, bool sent_copy_pending) const;

 private:
  friend class Outbox;
  OutboxSentMark(StoreWriter::PreparedWrite update, std::string id)
      : update_(std::move(update)), id_(std::move(id)) {}

  StoreWriter::PreparedWrite update_;
  std::string id_;
};

// The outbox of outgoing messages: what the user sent and the server has not yet
// accepted, and the outcome of each delivery. Only the user's word made these rows and
// no server can give them back, so every write of the outbox is made on a durable
// connection (StoreConnections::connect_durable), its commit surviving a power cut;
// reads take a read connection of their own.
//
// Thread safety: a copy of the store's connections (StoreConnections); every member may
// be called from any number of threads at once.
class Outbox {
 public:
  explicit Outbox(StoreConnections connections) : connections_(std::move(connections)) {}

  Result<std::string> enqueue_raw_message(std::string_view account_id, std::string_view raw_message) const;
  Result<std::vector<OutboxMessage>> pending_outbox(const std::optional<std::string>& account_id) const;
  Result<std::vector<OutboxMessage>> list_outbox(const std::optional<std::string>& account_id, bool include_sent,
                                                 uint32_t limit) const;
  // Saves the server's acceptance. A sent row keeps a note in last_error when one is given
  // (recipients the server refused while it took the message for the others); otherwise
  // last_error is cleared. With sent_copy_pending the Sent copy is still to be filed
  // (pending_sent_copies lists such rows, mark_outbox_sent_copy_done ends that).
  Status mark_outbox_sent(std::string_view id, const std::optional<std::string>& note = std::nullopt,
                          bool sent_copy_pending = false) const;
  // The same mark made ready now and committed later (OutboxSentMark), for the flush to
  // call before it hands the message over.
  Result<OutboxSentMark> prepare_outbox_sent(std::string_view id) const;
  Result<std::vector<OutboxMessage>> pending_sent_copies(const std::optional<std::string>& account_id) const;
  Status mark_outbox_sent_copy_done(std::string_view id) const;
  // A waiting row whose message is being handed to the server reads "sending" until the
  // outcome replaces it: the server may take minutes to answer the end of the message. A
  // row a stopped flush left "sending" waits like a queued one (the server's answer never
  // came, so it is sent again), and can be removed like one.
  Status mark_outbox_sending(std::string_view id) const;
  Status mark_outbox_failed(std::string_view id, std::string_view error) const;
  // The row with the id, if there is one.
  Result<std::optional<OutboxMessage>> outbox_message(std::string_view id) const;
  // Deletes the row with the id unless it was sent; answers whether a row was deleted.
  Result<bool> delete_unsent_outbox(std::string_view id) const;
  static Result<OutboxMessage> row_to_outbox(const sqlite::Statement& row);

 private:
  StoreConnections connections_;
};

}  // namespace wrenbox_core::mail_store
