#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sqlite.h"

// The queued changes of an account laid over what a read found in the cache, so that a
// client sees its changes before the server has them. Nothing here writes anything.
namespace wrenbox_core::mail_store {

// One cached copy of a message: (mailbox hash, envelope hash).
using MessageKey = std::pair<std::string, std::string>;

struct MessageKeyHash {
  size_t operator()(const MessageKey& key) const;
};

// Whether each touched message copy is unseen.
using UnseenState = std::unordered_map<MessageKey, bool, MessageKeyHash>;

// Per mailbox hash: (messages, unseen messages).
using MailboxCounts = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

// Applies the active operations, in queue order, to a list of records. With flag changes
// only, records change in place and keep their order; once any copy, move or delete is
// in the list, records may be added, moved and dropped, and come back ordered by
// (mailbox hash, envelope hash).
void apply_pending_operations_to_messages(std::vector<MessageRecord>& messages,
                                          const std::vector<PendingOperation>& operations);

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
