#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/change_address.h"

// The durable queue of user changes that wait to be replayed on the IMAP server.
namespace wrenbox_core::mail_store {

// What a queued change does to its message, stored under its name.
enum class PendingOperationKind { set_flags, copy_message, move_message, delete_message };

std::string_view as_str(PendingOperationKind kind);
// The kind a stored name stands for, or "Unknown pending operation kind `<name>`".
Result<PendingOperationKind> parse_pending_operation_kind(std::string_view name);

// Status texts of a pending operation.
inline constexpr std::string_view kPendingQueued = "queued";
inline constexpr std::string_view kPendingRunning = "running";
inline constexpr std::string_view kPendingSucceeded = "succeeded";
inline constexpr std::string_view kPendingFailed = "failed";

// Attempts an operation gets when it is queued, and again after a manual retry.
inline constexpr uint32_t kPendingMaxAttempts = 3;
// Longest stored error text, in characters; longer texts are cut and get "…".
inline constexpr size_t kPendingErrorMaxChars = 4096;
inline constexpr std::string_view kRecoveryNote = "Daemon stopped while the operation was running";

// Whether a try of a change had asked the server for it when it ended: once asked, the
// server may have carried the change out whatever the try came to, and the next try first
// looks whether it did (PendingOperation::outcome_unknown).
enum class Asked { no, yes };

// What holds a queued change back (the claim rule): an earlier open change of its message,
// or the open copy or move that makes the waiting copy it names. The earliest such change
// is named: it is the one that goes first.
struct HeldBehind {
  std::string operation_id;
  PendingOperationKind kind = PendingOperationKind::set_flags;
  // Of a copy or move: the folder it goes to, by its path as listed (the name the change
  // was given when the folder is not cached); "" for other kinds.
  std::string destination;

  bool operator==(const HeldBehind&) const = default;
};

// The words a user reads for a held change, naming what it waits for:
// "Waits for the move of this message to `Archive`".
std::string held_behind_words(const HeldBehind& held);

// One queued server change: one row of pending_operations, fields in column order, and
// what the listing of the queue adds (held_behind).
struct PendingOperation {
  std::string id;  // UUID v4, lower-case hyphenated
  std::string account_id;
  PendingOperationKind kind = PendingOperationKind::set_flags;
  std::string status;  // queued, running, succeeded or failed
  std::string source_mailbox_hash;
  std::string destination_mailbox;       // as the caller gave it; "" unless copy or move
  std::string destination_mailbox_hash;  // resolved when queued; "" unless copy or move
  std::string envelope_hash;
  std::optional<bool> seen;     // set_flags only
  std::optional<bool> flagged;  // set_flags only
  uint32_t attempts = 0;        // attempts started, counted at claim
  uint32_t max_attempts = kPendingMaxAttempts;
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t next_attempt_at = 0;  // not claimed before this second
  std::optional<int64_t> completed_at;
  uint32_t unreachable_waits = 0;  // consecutive waits for a server out of reach; not attempts
  ChangeAddress addressed;         // what the message was named under when the change was queued
  // Failed for a reason no retry can mend (the server does not allow the change there, the
  // message is gone, the change no longer names its message): Retry is no remedy.
  bool final_failure = false;
  // An earlier try may have carried the change out on the server: the try's outcome said
  // it had asked the server (Asked::yes), or the daemon stopped while it ran. Such a copy,
  // move or delete is first checked for being done, alone. A try that failed before it
  // asked (its message not found while preparing, the store refusing the write that comes
  // before the asking) leaves this as it was, and a change that only waited for a server
  // out of reach was never asked: both go with the others. last_error is only the text
  // the user reads.
  bool outcome_unknown = false;
  // Of a copy or move: the key of the copy it puts in its destination, under which the
  // lists show that copy and changes name it until it is placed (waiting_copy_key). Empty
  // for other kinds, and for a copy or move queued before waiting copies had keys of their
  // own (its copy has its source's key).
  std::string copy_key;
  // Not a column: of a queued change in a listing of the queue, what holds it back, if
  // anything does (list_pending_operations). Other reads leave it empty.
  std::optional<HeldBehind> held_behind;

  // Where a copy or move goes: the mailbox its destination named when it was queued (its
  // hash), never the name looked up again, which may find another folder by then. A row
  // queued before the hash was recorded has only the name.
  std::string_view destination_selector() const {
    return destination_mailbox_hash.empty() ? destination_mailbox : destination_mailbox_hash;
  }

  // Queued or running: still to be done, so reads show it as done already.
  bool is_active() const { return status == kPendingQueued || status == kPendingRunning; }

  bool operator==(const PendingOperation&) const = default;
};

class ListingOverlays;

// An account's active operations in queue order, grouped by message, as the reads that
// lay them over what they read share them: never changed once made. Every read weighs
// each waiting message against the mailboxes it lists, so that part is kept compact: the
// mailboxes are numbered once, and each operation is a step of kind and numbers. What the
// lists make of them is kept with them (listing_overlays), for the reads of this version.
//
// Thread safety: immutable but for listing_overlays, which is safe from any number of
// threads; any number of threads may read one at once.
class ActiveChanges {
 public:
  struct Step {
    PendingOperationKind kind;
    uint32_t source;       // in mailboxes()
    uint32_t destination;  // in mailboxes(); that of "" unless a copy or move
    size_t position;       // in operations()
  };
  // One message's operations, in queue order.
  struct Message {
    std::string_view envelope_hash;
    std::vector<Step> steps;
  };

  static std::shared_ptr<const ActiveChanges> of(std::vector<PendingOperation> operations);

  const std::vector<PendingOperation>& operations() const { return operations_; }
  bool empty() const { return operations_.empty(); }
  // Every mailbox hash an operation names, by number.
  const std::vector<std::string_view>& mailboxes() const { return mailboxes_; }
  // Every message with operations, each once, in no particular order.
  const std::vector<Message>& messages() const { return messages_; }
  // One message's operations; nothing when it has none.
  const Message* of_message(std::string_view envelope_hash) const;
  // The listing overlays made over these operations (overlay.h). A reader that takes one
  // holds these operations as long as it uses it.
  ListingOverlays& listing_overlays() const { return *listing_overlays_; }

  // The views point into operations_.
  ActiveChanges(const ActiveChanges&) = delete;
  ActiveChanges& operator=(const ActiveChanges&) = delete;
  ~ActiveChanges();

 private:
  explicit ActiveChanges(std::vector<PendingOperation> operations);

  std::vector<PendingOperation> operations_;
  std::unique_ptr<ListingOverlays> listing_overlays_;
  std::vector<std::string_view> mailboxes_;
  std::vector<Message> messages_;
  std::unordered_map<std::string_view, size_t> message_at_;  // in messages_
};

using ActiveOperations = std::shared_ptr<const ActiveChanges>;

// What a new operation holds before it gets its id, status and times.
struct NewPendingOperation {
  std::string account_id{};
  PendingOperationKind kind = PendingOperationKind::set_flags;
  std::string source_mailbox_hash{};
  std::string destination_mailbox{};
  std::string destination_mailbox_hash{};
  std::string envelope_hash{};
  std::optional<bool> seen{};
  std::optional<bool> flagged{};
};

// Seconds to wait after a failed attempt: 2^(n-1) with n the attempts made, clamped to
// 1..6, so 1, 1, 2, 4, 8, 16, 32 for 0, 1, 2, ... 6 and more.
int64_t pending_retry_delay_seconds(uint32_t attempts);
inline constexpr int64_t kPendingRetryMaxDelaySeconds = 32;

// Unix seconds on the clock of the queue's times (created_at, updated_at, next_attempt_at,
// completed_at as the queue writes them, and the now a claim compares with): the wall
// clock as it read at the first look in this process, advanced by the time since boot
// (a monotonic clock that also counts a suspend) since. A step of the wall clock (NTP
// after a suspend, a correction by hand) then neither puts a change's next try a day
// ahead nor makes it due early within a run. Across
// runs the times are the wall clock's; the start cuts a stored wait that the last run's
// clock put further ahead than any back-off (ChangeQueue::cut_stored_waits).
int64_t change_clock_now();

// Longest wait for a server out of reach before the change is tried again (5 minutes).
inline constexpr int64_t kPendingUnreachableMaxDelaySeconds = 300;

// Seconds to wait after the n-th consecutive failure to reach the server: 2^(n-1),
// doubling up to 300, so 1, 2, 4, ... 256, 300 for n = 1, 2, 3, ... 9 and more.
int64_t pending_unreachable_delay_seconds(uint32_t waits);

// The error text as stored: at most 4096 characters, then "…" when it was longer.
std::string truncate_pending_error(std::string_view error);

}  // namespace wrenbox_core::mail_store
