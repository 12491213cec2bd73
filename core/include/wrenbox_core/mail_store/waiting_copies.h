#pragma once

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/change_address.h"
#include "wrenbox_core/mail_store/durable_connection.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sqlite.h"

// Which copy of a message a key names, answered here for the lists, for queueing a change
// and for the replay alike.
//
// A copy the lists show is one of two things: a cached row, named by its mailbox and its
// envelope hash (a hash of its UID and its mailbox's name), or a waiting copy, one that a
// queued copy or move will put in its destination, named by that mailbox and a key of its
// own that the copy or move got when the user made it (waiting_copy_key). Every change
// names exactly one copy. A key the lists gave leads to its copy wherever the user's own
// changes took it since: a waiting move takes the key of the copy it moves to the copy it
// puts in its destination, and once a copy or move ran, the key of the copy it put there
// (and, for a move, the key of the copy it took away) leads to the message's place in the
// destination (followed_keys). A key nothing leads from names nothing.
namespace wrenbox_core::mail_store {

// One copy of a message: (mailbox hash, envelope hash or waiting key).
using MessageKey = std::pair<std::string, std::string>;

// The key a queued copy or move gives the copy it puts in its destination: SipHash-1-3 of
// a fixed text and the change's id. An envelope hash hashes a UID (32 bits, so the top
// four of its first eight bytes are zero) and a mailbox name; this text starts with eight
// letters, so the two never hash the same bytes. The store tells them apart by where the
// key is recorded (pending_operations.copy_key), not by its value.
std::string waiting_copy_key(std::string_view operation_id);

// The key of the copy an active copy or move puts in its destination: its own, or, for a
// change queued before waiting copies had keys of their own, its source's.
inline const std::string& placed_key(const PendingOperation& operation) {
  return operation.copy_key.empty() ? operation.envelope_hash : operation.copy_key;
}

// Where the keys that waiting moves took away lead: the key of the copy moved to the key
// it has in its destination.
using KeyLeads = std::map<MessageKey, MessageKey>;

namespace waiting_copies_detail {
// What a flag change or a move does to a held value: a record, whether a copy is unseen
// (only seen matters there), or the cached row it comes from (nothing).
void change_flags(MessageRecord& record, const PendingOperation& operation);
void change_flags(bool& unseen, const PendingOperation& operation);
void relocate(MessageRecord& record, const MessageKey& key);
void relocate(bool& unseen, const MessageKey& key);
// The cached row a copy comes from, which neither changes.
inline void change_flags(MessageKey&, const PendingOperation&) {}
inline void relocate(MessageKey&, const MessageKey&) {}
}  // namespace waiting_copies_detail

// The rule every reader of the queue follows: what one active operation does to the
// copies of its message, held by key. A copy or move puts a copy under the destination
// and the key placed_key() gives it; a move takes the copy away from its key (noted in
// `leads`, when given); a delete drops it; a flag change changes it. An operation on a key
// that holds no copy does nothing. Every key is held once, except by changes queued before
// waiting copies had keys of their own, which may put a second copy under a key held
// already; an operation on such a key acts on the copy put there last.
template <typename Value>
void apply_to_copies(std::multimap<MessageKey, Value>& held, const PendingOperation& operation,
                     KeyLeads* leads = nullptr) {
  using namespace waiting_copies_detail;
  if (!operation.is_active()) return;
  const MessageKey source{operation.source_mailbox_hash, operation.envelope_hash};
  auto after = held.upper_bound(source);
  if (after == held.begin() || std::prev(after)->first != source) return;
  auto found = std::prev(after);
  const MessageKey destination{operation.destination_mailbox_hash, placed_key(operation)};
  switch (operation.kind) {
    case PendingOperationKind::set_flags:
      change_flags(found->second, operation);
      break;
    case PendingOperationKind::copy_message: {
      auto copy = found->second;
      relocate(copy, destination);
      held.emplace(destination, std::move(copy));
      break;
    }
    case PendingOperationKind::move_message: {
      auto moved = std::move(found->second);
      held.erase(found);
      relocate(moved, destination);
      held.emplace(destination, std::move(moved));
      if (leads && destination != source) (*leads)[source] = destination;
      break;
    }
    case PendingOperationKind::delete_message:
      held.erase(found);
      break;
  }
}

// The message a waiting key belongs to: the envelope hash of the cached rows whose copies
// the operations (in queue order) make under it. Any other key is its own root. The
// operations must outlive it: it keeps views into them.
class CopyRoots {
 public:
  explicit CopyRoots(const std::vector<PendingOperation>& operations);
  std::string_view root_of(std::string_view key) const;

 private:
  std::map<std::string_view, std::string_view> roots_;  // waiting key -> root
};

// The copy a key of the lists names now, for a change to be queued on it.
struct NamedCopy {
  MessageKey key;         // the copy's key now: where the change is queued
  ChangeAddress address;  // what the change is addressed under
};

// Which copy (mailbox hash, key) names now: the cached row or waiting copy under the key,
// else the copy a waiting move took it to, else, once a copy or move ran, the message's
// place where it put it; a copy a waiting delete drops is still named (its delete goes
// first). A key of the message's cached rows given in a mailbox that holds no row of it
// but one waiting copy of it names that copy (a list read before waiting copies had keys
// of their own showed it so). Nothing when nothing leads from the key to a copy. Read on the caller's
// connection; the cost follows the changes of the one message.
Result<std::optional<NamedCopy>> copy_named_by(sqlite::Connection& connection, std::string_view account_id,
                                               std::string_view mailbox_hash, std::string_view key);
// The query copy_named_by reads a key's open changes with (?1 the account, ?2 the key),
// for a test to read its plan.
std::string changes_of_key_query();

// The copy the running copy or move of (source, envelope hash) put in its destination got
// there the key placed_as: the changes queued on the copy's waiting key follow it there,
// and the store keeps where that key leads (and, for a move, the key of the copy it took
// away), so that a row of the lists from before leads to the placed message. In the
// caller's transaction.
Status follow_placed_copy(DurableConnection& connection, std::string_view account_id,
                          std::string_view source_mailbox_hash, std::string_view envelope_hash,
                          std::string_view destination_mailbox_hash, std::string_view placed_as, int64_t now);

// Gives each copy that an open copy or move of an older version's queue waits to make a
// key of its own (waiting_copy_key), and points every open change at the copy it acted on.
// That version named every copy of a message by its first key, and laid a change on the
// copy put under that key in its mailbox last, as apply_to_copies still does: those are
// the copies its lists showed, each change shown made on one of them. Once the copies have
// keys of their own, no path is left to tell those copies apart by order, which a copy
// the replay places on the way (follow_placed_copy) no longer can. A change whose key held
// no copy keeps it. For the store's first start over such a queue, in its transaction;
// returns how many changes it rewrote.
Result<int64_t> key_copies_queued_without_keys(DurableConnection& connection);

}  // namespace wrenbox_core::mail_store
