#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/sqlite.h"

// Conversation threading by Message-ID, In-Reply-To and References. A thread is the set
// of an account's messages that share a thread id, the normalised id of its root.
namespace wrenbox_core::mail_store {

// The thread values of one message.
struct ThreadMetadata {
  std::string message_id;               // normalised, or the "missing:" id
  std::string in_reply_to;              // first In-Reply-To id other than message_id
  std::vector<std::string> references;  // distinct References ids, header order, without message_id
  std::string parent_message_id;        // last reference, else in_reply_to, else empty
  std::string thread_id;                // first reference, else in_reply_to, else message_id

  bool operator==(const ThreadMetadata&) const = default;
};

// White space trimmed, every leading "<" and trailing ">" removed, trimmed again;
// nothing when that leaves the empty text.
std::optional<std::string> normalize_message_id(std::string_view text);
// "missing:" followed by the envelope hash: the id of a message without a Message-ID.
std::string missing_message_id(std::string_view envelope_hash);
std::string message_id_or_missing(std::string_view message_id, std::string_view envelope_hash);

// The thread metadata of a parsed message. fallback_key follows "missing:" when the
// message has no usable Message-ID (callers pass its envelope hash).
ThreadMetadata thread_metadata_from_envelope(const message::ParsedMessage& message, std::string_view fallback_key);

// Compact JSON array of the ids ("[]" when empty), as references_json stores them.
std::string references_json(const std::vector<std::string>& references);
// The list a references_json text holds; nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_references_json(std::string_view json);

// The row the per-account rebuild reads.
struct RowMeta {
  std::string mailbox_hash;
  std::string envelope_hash;
  std::string message_id;  // normal form, or the missing id
  std::string parent_message_id;
  std::optional<std::string> first_reference;
};

using IdMap = std::unordered_map<std::string, std::string>;
using IdSet = std::unordered_set<std::string>;

// The root id of a message id: its first reference when it has one, else the root of
// its parent chain. A chain that loops stops at the id where it closes. Results are
// recorded in memo, which the caller shares across one account's rows; path is the
// caller's scratch set, empty on entry and on return.
std::string root_message_id(const std::string& id, const IdMap& first_references, const IdMap& parents,
                            IdMap& memo, IdSet& path);

// Recomputes and rewrites thread_id of every message row of the account.
Status rebuild_thread_ids_for_account(sqlite::Connection& connection, std::string_view account_id);

// Sets thread_depth of every record of one thread's list: 0 for a message whose parent is
// not in the list, else one more than the parent's (the last copy of an id counts).
void apply_thread_depths(std::vector<MessageRecord>& messages);

// The depth of the record at a position, recorded in depth_memo. id_index maps each
// normalised message id to the last position that holds it.
uint32_t thread_depth_for_message(size_t position, const std::vector<MessageRecord>& messages,
                                  const std::unordered_map<std::string, size_t>& id_index,
                                  std::unordered_map<size_t, uint32_t>& depth_memo);

}  // namespace wrenbox_core::mail_store
