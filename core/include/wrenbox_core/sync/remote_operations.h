#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sync/session.h"

// The replay of one queued change on the server and then in the cache: the blocking
// bodies behind SyncEngine::set_flags, copy_message, move_message and delete_message.
// Each body runs on the calling thread while the caller holds the account's session lock.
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

// Makes sure the backend can address the envelope by UID in that mailbox: reuses a warm
// UID index entry, otherwise fetches the mailbox until a batch holds the envelope.
Status prime_mailbox_hash_index(imap::ImapBackend& backend, MailboxHash mailbox, EnvelopeHash envelope,
                                std::string_view account_id);

// What the server says now of the mailbox a change is about: the session's login and
// the UIDVALIDITY its SELECT reports.
Result<mail_store::ServerAnswer> server_answer(BackendSession& session, const AccountConfig& account,
                                               MailboxHash mailbox);
// The check before a change to a message, made before its UID is looked up: fails (kind
// kNeverRetry, run_failed followed by the reason) when the server's answer differs from
// what the change was queued under, or the store now holds another message under its
// name (see mail_store::ChangeQueue::address_to_check), and marks the mailbox for a full pass.
Status require_addressed(const mail_store::MailStore& store, BackendSession& session, const AccountConfig& account,
                         MailboxHash mailbox, std::string_view envelope_hash, std::string_view run_failed);
Status require_addressed(const mail_store::MailStore& store, BackendSession& session, const AccountConfig& account,
                         MailboxHash mailbox, std::string_view envelope_hash, const mail_store::ServerAnswer& answer,
                         std::string_view run_failed);

// The server gives a UID to one message only, but a folder restored from a backup gives
// it again, and when the restore leaves the folder's counters where the cache had them
// nothing but the message itself tells. Of the envelopes (their UIDs known to the
// session), those whose cached message is not the one the server holds at the UID (see
// check_cached_at_uids). A UID the server no longer answers for is left to the change,
// which fails as gone.
Result<std::set<EnvelopeHash>> replaced_at_their_uids(const mail_store::MailStore& store, imap::ImapBackend& backend,
                                                      const AccountConfig& account, MailboxHash mailbox,
                                                      const std::vector<EnvelopeHash>& envelopes);
// The check of one change's message, made after its UID is looked up and before the
// server is asked to change it: when the server holds another message at the UID, the
// cached row of the old one is dropped (failing its queued changes, in the open) so the
// next pass fetches the new one, and the change fails like require_addressed.
Status require_same_message(const mail_store::MailStore& store, BackendSession& session,
                            const AccountConfig& account, MailboxHash mailbox, EnvelopeHash envelope,
                            std::string_view run_failed);

// A copy mark as the queue stores it with the running operation, and back; nothing for a
// text that is not one.
std::string copy_mark_text(const imap::CopyMark& mark);
std::optional<imap::CopyMark> parse_copy_mark(std::string_view text);

// The cache after the server copied or moved a message that is now `placed` in the
// destination: the row there is keyed by that hash (see mail_store::MessageCache::move_cached_message).
// Without a known place a moved row only leaves the source, and a copy adds nothing: the
// destination's next full pass lists the message under its real place.
Status place_copy_in_cache(const mail_store::MailStore& store, std::string_view account_id,
                           std::string_view source_text, std::string_view envelope_hash, std::string_view target_text,
                           bool move, std::optional<EnvelopeHash> placed);

// The blocking bodies. The hash texts are passed as the queue stored them. Once the
// server has accepted a change it is never asked again for it: a cache update that fails
// after that is logged as a warning, the next synchronisation of the mailboxes involved
// becomes a full pass so the cache catches up, and the body succeeds.
Status set_flags_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                          std::string_view mailbox_hash, std::string_view envelope_hash, const FlagChanges& changes,
                          BackendSession& session);
Status copy_or_move_message_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                                     std::string_view source_mailbox_hash, std::string_view destination,
                                     std::string_view envelope_hash, bool move, BackendSession& session);
Status delete_message_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                               std::string_view mailbox_hash, std::string_view envelope_hash,
                               BackendSession& session);

}  // namespace wrenbox_core::sync
