#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sync/session.h"

// What the replay of queued changes shares (see change_replay.h for its sequence and
// replayed_changes.h for its kinds): the texts of hashes, flag changes and copy marks as
// the queue stores them, and the server's answer a change's address is checked against.
namespace wrenbox_core::sync {

using mail_store::FlagChanges;

// Decimal texts of the store and the queue as 64-bit hashes: digits with one optional
// leading "+", nothing else, at most 2^64-1. Failures are "Invalid mailbox hash `<text>`"
// or "Invalid envelope hash `<text>`" caused by the number's own error.
Result<MailboxHash> parse_mailbox_hash(std::string_view text);
Result<EnvelopeHash> parse_envelope_hash(std::string_view text);

// At most two entries: seen (bit 4) first, then flagged (bit 32), each only when asked.
std::vector<imap::FlagOperation> flag_operations(const FlagChanges& changes);
// "[+seen, -flagged]" for the log.
std::string describe_flag_operations(const std::vector<imap::FlagOperation>& operations);

// What the server says now of the mailbox a change is about: the session's login and
// the UIDVALIDITY its SELECT reports.
Result<mail_store::ServerAnswer> server_answer(BackendSession& session, const AccountConfig& account,
                                               MailboxHash mailbox);

// The warning that the server numbers the mailbox afresh (its UIDVALIDITY is no longer the
// one recorded), for each place a replayed change finds it; the caller makes the mailbox's
// next synchronisation a full pass.
void warn_renumbered(std::string_view account_id, MailboxHash mailbox, uint64_t recorded, uint64_t server);

// A copy mark as the queue stores it with the running operation, and back; nothing for a
// text that is not one.
std::string copy_mark_text(const imap::CopyMark& mark);
std::optional<imap::CopyMark> parse_copy_mark(std::string_view text);

// The cache after the server copied or moved messages, each now `placed` in the
// destination (its envelope hash as the queue stored it, and its place), in one
// transaction: the row there is keyed by that hash (see
// mail_store::MessageCache::move_cached_message). Without a known place a moved row only
// leaves the source, and a copy adds nothing: the destination's next full pass lists the
// message under its real place.
Status place_copies_in_cache(const mail_store::MailStore& store, std::string_view account_id,
                             std::string_view source_text, std::string_view target_text, bool move,
                             const std::vector<std::pair<std::string, std::optional<EnvelopeHash>>>& placed);

}  // namespace wrenbox_core::sync
