#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_core/sqlite.h"

// The queued changes of an account laid over what a read found in the cache, so that a
// client sees its changes before the server has them. Nothing here writes anything.
namespace wrenbox_core::mail_store {

// Whether each touched message copy is unseen, by key (waiting_copies.h: every copy has a
// key of its own but those of changes queued before copies had).
using UnseenState = std::multimap<MessageKey, bool>;

// Per mailbox hash: (messages, unseen messages).
using MailboxCounts = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

// Applies the active operations, in queue order, to a list of records. With flag changes
// only, records change in place and keep their order; once any copy, move or delete is
// in the list, records may be added, moved and dropped, and come back ordered by
// (mailbox hash, envelope hash).
void apply_pending_operations_to_messages(std::vector<MessageRecord>& messages,
                                          const std::vector<PendingOperation>& operations);

// The mailboxes a listing shows: the one it names, or, without one, every mailbox of the
// account but those the server's last listing lacked (`unlisted`, read for either kind of
// listing: a copy in one of them is not read, unless it is the mailbox listed).
struct ListingScope {
  std::optional<std::string> mailbox_hash;
  std::set<std::string> unlisted;

  bool shows(const std::string& mailbox) const {
    return mailbox_hash ? mailbox == *mailbox_hash : !unlisted.contains(mailbox);
  }
  bool operator==(const ListingScope&) const = default;
};

// The active operations laid over one listing (a mailbox's messages, or the account's)
// that is read as a walk of its rows newest first: the walk passes each row it meets
// through `shown`, and merges the `arriving` records in by date. The result is what the
// message overlay above gives over the whole listing, at a cost that follows the
// operations and the rows walked, not the account's other mailboxes.
//
// An operation acts on copies of its own message only, so each message's operations are
// laid over that message's copies alone:
// - a message that no copy or move brings into the listing: each of its rows that the
//   walk meets is laid over on its own, and shown as the operations leave it or not at
//   all (moved out, deleted); nothing else is read;
// - a message that a copy or move brings into the listing (its destination is shown):
//   every copy its operations name is read once with `read_copy`, the operations are laid
//   over those, and the copies left in the listing arrive; the walk passes over the rows
//   at the copies named, which the arriving records stand for.
//
// What the overlay holds depends only on the operations, the scope and the cached copies
// of the messages the operations name, so an overlay made once serves every read of the
// same version of them (ListingOverlays). A search is not part of it: a listing keeps of
// the arriving records those its search finds.
//
// Thread safety: const members may be called from any number of threads at once.
class ListingOverlay {
 public:
  // A cached copy as the listing would read it (key records are enough), or nothing when
  // it is not cached or the listing would not read it (another mailbox than the one
  // listed may still hold a message that arrives).
  using ReadCopy = std::function<Result<std::optional<MessageRecord>>(const MessageKey&)>;

  // The order of the listing's records: whether a comes before b.
  using Order = bool (*)(const MessageRecord& a, const MessageRecord& b);

  // The operations must outlive the overlay, which keeps views into them: overlays are
  // kept with their operations (ActiveChanges::listing_overlays).
  static Result<ListingOverlay> build(const ActiveChanges& changes, ListingScope scope, const ReadCopy& read_copy,
                                      Order order);

  ListingOverlay(ListingOverlay&&) = default;
  ListingOverlay& operator=(ListingOverlay&&) = default;
  ListingOverlay(const ListingOverlay&) = delete;
  ListingOverlay& operator=(const ListingOverlay&) = delete;

  const ListingScope& scope() const { return scope_; }

  // Lays the operations over a row of the listing; false when they take it out of the
  // listing or an arriving record stands for it.
  bool shown(MessageRecord& row) const;

  // The records that the operations bring into the listing, in listing order.
  const std::vector<MessageRecord>& arriving() const { return arriving_; }
  // Those of one thread (by the thread id they were read with), in listing order.
  std::vector<const MessageRecord*> arriving_in_thread(const std::string& thread_id) const;

  // The most rows of the listing that the operations can take out or stand for.
  size_t most_taken_out() const { return most_taken_out_; }

 private:
  ListingOverlay(const ActiveChanges& changes, ListingScope scope);
  // Reads the copies that one message's operations name, lays the operations over them
  // and keeps those left in the listing as arriving; returns the mailboxes named.
  Result<const std::set<std::string_view>*> read_arrivals(const ActiveChanges::Message& message,
                                                          const ReadCopy& read_copy);

  const ActiveChanges* changes_;
  ListingScope scope_;
  // The messages that a copy or move brings into the listing, with the mailboxes their
  // operations name: the walk passes over the rows at those, which arriving_ stands for.
  std::unordered_map<std::string_view, std::set<std::string_view>> brought_in_;  // views of changes_
  std::vector<MessageRecord> arriving_;
  std::unordered_multimap<std::string, size_t> arriving_by_thread_;  // positions in arriving_
  size_t most_taken_out_ = 0;
};

// The listing overlays made over one version of an account's active operations, one per
// scope, kept with those operations (ActiveChanges::listing_overlays) for every later read
// of the same version: what arrives in a folder is worked out once, not on every page. The
// version moves with every write of the queue and of a cached row of a message a change
// waits for (the triggers of the store's schema), and the scope names the mailboxes the
// server no longer lists, so a kept overlay is the one a read would make.
//
// Thread safety: every member may be called from any number of threads at once.
class ListingOverlays {
 public:
  // The overlay of the scope: the one kept, or the one `build` makes, kept from then on.
  // At most kKept are kept; a new one takes the place of the oldest.
  Result<std::shared_ptr<const ListingOverlay>> of(const ListingScope& scope,
                                                   const std::function<Result<ListingOverlay>()>& build);

  static constexpr size_t kKept = 16;

 private:
  std::mutex mutex_;  // guards kept_
  std::vector<std::shared_ptr<const ListingOverlay>> kept_;
};

// Moves each mailbox's total and unseen by what the active operations change among the
// cached copies of the messages they touch.
Status apply_pending_operations_to_mailboxes(sqlite::Connection& connection, std::string_view account_id,
                                             std::vector<MailboxRecord>& mailboxes,
                                             const std::vector<PendingOperation>& operations);

// Sets the seen (0x04) and flagged (0x20) bits to the given values; absent leaves a bit.
void apply_flag_update_bits(uint32_t& flags, std::optional<bool> seen, std::optional<bool> flagged);

MailboxCounts mailbox_message_counts(const UnseenState& state);

// value + delta, held to 0 below and to the largest value above.
uint64_t apply_unsigned_delta(uint64_t value, int64_t delta);

}  // namespace wrenbox_core::mail_store
