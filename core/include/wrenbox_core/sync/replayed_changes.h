#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/sync/session.h"

// The kinds of replayed change, each a ReplayedChange run through ChangeReplay::run (see
// change_replay.h): the blocking bodies behind SyncEngine's remote operations. Each runs
// on the calling thread while the caller holds the account's session lock; the hash texts
// are passed as the queue stored them. Once the server has accepted a change it is never
// asked again for it: a cache update that fails after that is logged as a warning, the
// next synchronisation of the mailboxes involved becomes a full pass, and the body
// succeeds.
namespace wrenbox_core::sync {

// replayed_flags.cc: UID STORE of the flag changes, then the cached flags.
Status replay_flags(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                    std::string_view mailbox_hash, std::string_view envelope_hash,
                    const mail_store::FlagChanges& changes);
// The same change for several messages of one mailbox, one UID STORE per flag; gives the
// envelopes it left out (gone, or no longer the message their change was made for).
Result<std::vector<std::string>> replay_flag_batch(const mail_store::MailStore& store, const AccountConfig& account,
                                                   BackendSession& session, std::string_view mailbox_hash,
                                                   const std::vector<std::string>& envelope_hashes,
                                                   const mail_store::FlagChanges& changes);

// replayed_transfer.cc: the copy mark is stored, then UID COPY or MOVE, then the row in
// the destination is keyed by the copy's place (COPYUID, else the mark).
Status replay_copy_or_move(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                           std::string_view source_mailbox_hash, std::string_view destination,
                           std::string_view envelope_hash, bool move);
// The same copy or move for several messages of one mailbox: the marks stored together,
// then one UID COPY or MOVE per batch of UIDs. Gives the envelopes it left out (gone, no
// longer the message their change was made for, or not reported copied by the server).
Result<std::vector<std::string>> replay_copy_or_move_batch(const mail_store::MailStore& store,
                                                           const AccountConfig& account, BackendSession& session,
                                                           std::string_view source_mailbox_hash,
                                                           std::string_view destination,
                                                           const std::vector<std::string>& envelope_hashes, bool move);
// Whether a copy or move cut off by a stop is done: decided by the mark stored before the
// server was asked; a move's source message left behind is removed. True when done (and
// the cache follows), false when it is left to the replay proper.
Result<bool> finish_copy_or_move(const mail_store::MailStore& store, const AccountConfig& account,
                                 BackendSession& session, const mail_store::PendingOperation& operation);

// replayed_delete.cc: \Deleted and the expunge of exactly that message, then the row goes.
Status replay_delete(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                     std::string_view mailbox_hash, std::string_view envelope_hash);
// The delete of several messages of one mailbox, one UID STORE and one expunge; gives
// the envelopes it left out (gone, or no longer the message their change was made for).
Result<std::vector<std::string>> replay_delete_batch(const mail_store::MailStore& store, const AccountConfig& account,
                                                     BackendSession& session, std::string_view mailbox_hash,
                                                     const std::vector<std::string>& envelope_hashes);
// Whether a delete cut off by a stop is done: the message no longer listed, or marked
// \Deleted and now expunged. True when done (and the row is gone), false otherwise.
Result<bool> finish_delete(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                           const mail_store::PendingOperation& operation);

}  // namespace wrenbox_core::sync
