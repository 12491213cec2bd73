#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/store_connections.h"
#include "wrenbox_core/mail_store/store_writer.h"
#include "wrenbox_core/smtp/delivery_progress.h"
#include "wrenbox_core/sqlite.h"

// The durable queue of outgoing messages: a small state machine whose transitions are
// the members of Outbox below, one statement each, and the only way a row changes:
//
//   from              transition                         to
//   (none)            enqueue_raw_message                queued
//   queued, failed    claim_for_sending                  sending   (one claimer wins)
//   sending           record_delivery_progress           sending   (a server took it in part)
//   sending           mark_outbox_sent (OutboxSentMark)  sent      (final)
//   sending           mark_outbox_failed                 failed
//   sending           put_back_interrupted_sends         queued    (at start-up only)
//   queued, failed    remove_if_not_claimed              (deleted)
//   queued, failed    wait_for_account                   queued    (no attempt counted)
//   queued, failed    refuse_other_sender                failed    (no attempt counted)
//   unsent, or sent   record_unknown_senders             unchanged (a sender for a row
//   with copy pending                                               without one)
//
// A flush sends only the rows it claimed, so two flushes never send one message and the
// removal needs no lock: a claimed row is refused ("being sent") and any other unsent one
// goes at once. A failed row stays due for every later flush; a sent one stays on record.
// The recipients that transactions a server accepted covered (delivery_progress) stay
// with the row through every transition until it is sent, so no later try sends to them.
//
// A row keeps the sender it was written under (OutboxSender). A flush sends it only
// through its account as long as the account sends as that sender: while the accounts
// file has no account of its id the row waits, queued, and says why (wait_for_account);
// while the account sends as another (its id given to another login) the row is not
// sent and reads failed, saying why (refuse_other_sender). Neither is an attempt, and
// both rows stay due: the row goes once its account sends as its sender again.
namespace wrenbox_core::mail_store {

inline constexpr std::string_view kOutboxQueued = "queued";
inline constexpr std::string_view kOutboxSending = "sending";
inline constexpr std::string_view kOutboxSent = "sent";
inline constexpr std::string_view kOutboxFailed = "failed";

// The last error of a row that a stopped daemon left claimed, when its start-up queues
// it again: the server may already have the message, and it is sent again.
inline constexpr std::string_view kInterruptedSendText = "Daemon stopped while the message was being sent";

// Whom a message is sent as: the user name it logs in to the SMTP server with and the
// address of the identity that is its envelope sender and From. Both count: an open relay
// takes every sender under one login. The server's host, port and security are how the
// message is carried, not whose it is: a host name mended after a message waited, or a
// provider's new one, still sends it.
struct OutboxSender {
  std::string login;    // the SMTP user name
  std::string address;  // the identity's address, as MAIL FROM gives it

  bool operator==(const OutboxSender&) const = default;
};

// Whether a message written under `written` goes out as `now`: the same login and the
// same address, the address compared without case.
bool same_sender(const OutboxSender& written, const OutboxSender& now);

// The texts of a row its account cannot send now: gone from the accounts file (the
// sender it waits for, when known), or sending as another sender.
std::string missing_account_text(std::string_view account_id, const std::optional<OutboxSender>& written);
std::string other_sender_text(std::string_view account_id, const OutboxSender& now, const OutboxSender& written);

// What remove_if_not_claimed found.
enum class OutboxRemoval { removed, not_found, being_sent, already_sent };

// One row of outbox, fields in column order.
struct OutboxMessage {
  std::string id;  // UUID v4, lower-case hyphenated
  std::string account_id;
  std::string raw_message;  // the whole message as composed
  std::string status;       // queued, sending, sent or failed
  uint32_t attempts = 0;    // delivery attempts so far
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> sent_at;
  // Sent, and its copy is still to be filed in the Sent mailbox (a later flush does it).
  bool sent_copy_pending = false;
  // What the transactions a server accepted covered, when it took the message in part (a
  // limit of recipients per transaction); empty otherwise.
  smtp::DeliveryProgress delivery_progress;
  // The sender it was written under; absent on a row an older version queued whose
  // account was not configured when the sender columns arrived (it goes as its account
  // sends).
  std::optional<OutboxSender> sender;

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

  // Queues the message of the account, written under `sender` (absent only for a row
  // whose sender cannot be known, as an older version's).
  Result<std::string> enqueue_raw_message(std::string_view account_id, const std::optional<OutboxSender>& sender,
                                          std::string_view raw_message) const;
  // The rows a flush may claim (queued and failed), oldest first.
  Result<std::vector<OutboxMessage>> pending_outbox(const std::optional<std::string>& account_id) const;
  // Newest first, for display: the unsent rows (sending too), and with include_sent the
  // sent ones.
  Result<std::vector<OutboxMessage>> list_outbox(const std::optional<std::string>& account_id, bool include_sent,
                                                 uint32_t limit) const;
  // Claims a queued or failed row for sending: it reads "sending" until the outcome
  // replaces it (the server may take minutes to answer the end of the message). False when
  // the row is no longer there to claim (removed, sent, or claimed by another flush).
  Result<bool> claim_for_sending(std::string_view id) const;
  // Saves the server's acceptance. A sent row keeps a note in last_error when one is given
  // (recipients the server refused while it took the message for the others); otherwise
  // last_error is cleared. With sent_copy_pending the Sent copy is still to be filed
  // (pending_sent_copies lists such rows, mark_outbox_sent_copy_done ends that).
  Status mark_outbox_sent(std::string_view id, const std::optional<std::string>& note = std::nullopt,
                          bool sent_copy_pending = false) const;
  // The same mark made ready now and committed later (OutboxSentMark), for the flush to
  // call before it hands the message over.
  Result<OutboxSentMark> prepare_outbox_sent(std::string_view id) const;
  // Saves, durably, what the transactions the server accepted covered so far, before the
  // next transaction of the claimed row starts.
  Status record_delivery_progress(std::string_view id, const smtp::DeliveryProgress& progress) const;
  // With a progress, it replaces the recorded one in the same write; without, that stays.
  Status mark_outbox_failed(std::string_view id, std::string_view error,
                            const std::optional<smtp::DeliveryProgress>& progress = std::nullopt) const;
  // Queues again every row a stopped daemon left claimed (no flush runs before start-up
  // ends): the server's answer never came, so the message is sent again. Each counts one
  // attempt and keeps kInterruptedSendText as its last error. Gives how many there were.
  Result<size_t> put_back_interrupted_sends() const;
  // Deletes the row unless it is claimed or sent, for good.
  Result<OutboxRemoval> remove_if_not_claimed(std::string_view id) const;
  // A queued or failed row whose account is not configured: queued again (it is no
  // failure of the row), with why it waits (missing_account_text) as its last error.
  Status wait_for_account(std::string_view id, std::string_view why) const;
  // A queued or failed row whose account sends as another sender now: failed, with why
  // (other_sender_text) as its last error, and not claimed: nothing of it was sent.
  Status refuse_other_sender(std::string_view id, std::string_view why) const;
  // Records `sender` on the account's rows that have none and are still to be sent or
  // to be filed in Sent: at the first start over rows an older version queued, the
  // account as configured then is the one they were written under. Gives how many.
  Result<int64_t> record_unknown_senders(std::string_view account_id, const OutboxSender& sender) const;
  Result<std::vector<OutboxMessage>> pending_sent_copies(const std::optional<std::string>& account_id) const;
  // Ends the wait of a sent row's copy; a note (why the copy could not be filed) joins
  // the row's own after "; ".
  Status mark_outbox_sent_copy_done(std::string_view id, const std::optional<std::string>& note = std::nullopt) const;
  // The row with the id, if there is one.
  Result<std::optional<OutboxMessage>> outbox_message(std::string_view id) const;
  static Result<OutboxMessage> row_to_outbox(const sqlite::Statement& row);

 private:
  StoreConnections connections_;
};

}  // namespace wrenbox_core::mail_store
