#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/sync/cached_message_check.h"
#include "wrenbox_core/sync/session.h"

// Synchronising one account's mailboxes into the mail store: the account pass, the full
// and incremental mailbox passes, mailbox selection and the mailbox records.
namespace wrenbox_core::sync {

using mail_store::FlagMap;
using mail_store::MailStore;

// What one synchronisation did; summed over accounts by SyncEngine::sync.
struct SyncReport {
  uint32_t accounts_synced = 0;
  uint32_t mailboxes_synced = 0;
  uint32_t messages_seen = 0;   // envelopes processed (full) or refresh events applied (incremental)
  uint32_t messages_stored = 0;

  void add(const SyncReport& other);
  bool operator==(const SyncReport&) const = default;
};

// A batch of the full pass is written once it holds this many messages, or once its raw
// bytes add up to more than kBatchByteLimit.
inline constexpr size_t kBatchMessageLimit = 32;
inline constexpr uint64_t kBatchByteLimit = 16 * 1024 * 1024 - 1;
// Incremental passes allowed in a row before the mailbox gets a full pass again.
inline constexpr uint32_t kMaxIncrementalPasses = 12;
// How old the session's last listing that left the selected mailbox may grow before a
// pass lists that way again (`Sync *` always does). Every other pass lists the mailboxes
// with their counts keeping the selected mailbox selected (see sync_account_blocking).
inline constexpr std::chrono::minutes kListingInterval{15};

// Brings the selected mailboxes of one account into the store. The caller holds the
// account's session lock for the whole call. First the cache of another server or login
// goes (see settle_account_origin). Then the account's mailboxes are listed with their
// counts, at about one round trip whatever their number (the counts in the LIST's own
// answer where the server offers LIST-STATUS, else pipelined STATUS commands), so that
// every folder's total and unread count is the server's after any sync; only the records
// that changed are written, and the cached mailboxes the listing lacks go. A mailbox
// whose pass fails does not stop the others; the call fails when it cannot list, or when
// any chosen mailbox failed, once the others are done (its error names each that failed
// with its reason). What was written before an error stays written.
Result<SyncReport> sync_account_blocking(const MailStore& store, const AccountConfig& account,
                                         const std::optional<std::string>& selector, BackendSession& session);

// What one listing of the account's mailboxes comes to, once settle_unlisted_mailboxes
// settled each cached mailbox it lacks.
struct SettledMailboxes {
  // The mailboxes there: those listed and those the server answered for by name though
  // the listing left them out (the server stands behind them: they are synced, counted
  // and their changes made like any listed one).
  std::map<MailboxHash, imap::Mailbox> mailboxes;
  std::set<std::string> gone;    // hash texts of those dropped, their queued changes failed with them
  std::set<std::string> hidden;  // hash texts of those hidden, not found gone yet
  // Those of `mailboxes` the server answers for by name though the listing left them out.
  std::map<MailboxHash, imap::Mailbox> answered;
  // Those hidden until this listing showed them (or the server answered for them): shown
  // again now, with a full pass due.
  std::set<MailboxHash> listed_again;
};

// Settles each cached mailbox of the account by what the listing and the server's answers
// say of it, by the rule of judge_presence (mailbox_presence.h), asking the server about
// each the listing lacks by the name the server knows it by (one STATUS): drops those
// gone, hides or keeps hidden the others but those the server answers for
// (mail_store::MessageCache::unlisted_mailboxes: out of the folder list and the account's
// searches, their mail and queued changes kept), and shows again at once a hidden one the
// listing shows or the server answers for, its mark ended and a full pass due
// (BackendSession::require_full_pass; so for one dropped). Any listing of the account's
// mailboxes settles them so, a replayed change's as well as a sync's, and both go on
// with the same `mailboxes`: how far apart two listings are, not how many there were,
// tells a gap from a deletion (BackendSession::absence_confirmation).
Result<SettledMailboxes> settle_unlisted_mailboxes(const MailStore& store, const AccountConfig& account,
                                                   BackendSession& session,
                                                   const std::map<MailboxHash, imap::Mailbox>& listed);

// The origin the account's file names now: its IMAP host and login.
mail_store::AccountOrigin origin_of(const AccountConfig& account);

// Settles where the account's cached mail comes from, before anything is read from or
// changed on the server. An origin that differs only in spelling (host case, trailing
// dot) or in how the server is reached (port, TLS) is the same one. Another origin is
// taken only after a login to it succeeded, and then the cache goes only when the
// server's answers differ from it (INBOX's UIDVALIDITY and a few cached Message-IDs);
// otherwise the cache and the queued changes stay and move over to the new origin.
Status settle_account_origin(const MailStore& store, const AccountConfig& account, BackendSession& session);

// One record per listed mailbox, in the listing's order. A selectable mailbox whose counts
// the server did not give has none (mail_store::MailboxRecord::counts_given).
std::vector<mail_store::MailboxRecord> mailbox_records(const AccountConfig& account,
                                                       const std::map<MailboxHash, imap::Mailbox>& mailboxes);
// The eight permissions as compact JSON, member names sorted.
std::string permissions_json(const imap::MailboxPermissions& permissions);

// The mailboxes a selector names: "*" every selectable mailbox; otherwise the one mailbox
// that pick_listed_mailbox finds; a blank selector means "INBOX". Finding none fails with
// "No IMAP mailbox matched selector `…`".
Result<std::vector<MailboxHash>> select_mailboxes(const std::optional<std::string>& selector,
                                                  const std::map<MailboxHash, imap::Mailbox>& mailboxes);

// The paths the cache knows an account's mailboxes by, keyed by hash text.
using CachedPaths = std::map<std::string, std::string>;

// select_mailboxes, where a selector that names a mailbox by its hash (as clients name the
// folders they listed) and matches no listed mailbox fails in words that name the folder:
// one of `hidden` (hash texts) as missing from the listing for now (an error of kind
// kUnlisted), any other as no longer on the server (mail_store::mailbox_gone_text), by the
// path `cached` knows it by, or, when the cache has forgotten it too, as a mailbox that is
// no longer on the server.
Result<std::vector<MailboxHash>> select_mailboxes(const std::optional<std::string>& selector,
                                                  const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                  const CachedPaths& cached, const std::set<std::string>& hidden = {});

// What select_mailboxes needs of the cache for that selector: the account's cached paths
// when the selector is a mailbox's hash, nothing otherwise. Read before a listing that
// may drop the mailbox from the cache.
Result<CachedPaths> cached_paths_for(const MailStore& store, std::string_view account_id,
                                     const std::optional<std::string>& selector);

// Why a sync cannot reach a mailbox (by hash text) hidden because the server's listing
// lacks it (an error of kind kUnlisted), naming it by the path `cached` knows it by: it is
// kept, and a later listing may show it again or find it gone.
Error hidden_mailbox(const CachedPaths& cached, std::string_view mailbox_hash);
// Why a change cannot reach its mailbox (by hash text), hidden because the server's
// listing lacks it (an error of kind kUnlisted), naming it by the path `cached` knows it
// by: the change waits, and a later try may find it listed again or gone.
Error unlisted_mailbox(const CachedPaths& cached, std::string_view mailbox_hash);
// The same for a mailbox dropped from the cache as gone from the server: the change ends,
// for good, in the words the changes dropped with it got (mail_store::mailbox_gone_change_text).
Error dropped_mailbox(const CachedPaths& cached, std::string_view mailbox_hash);

// The mailbox of a listing that a selector names, by the rule of pick_mailbox
// (wrenbox_core/mailbox_selector.h); nothing when none has that hash, path or name. The
// `preferred` mailbox wins the ties of that rule.
Result<std::optional<MailboxHash>> pick_listed_mailbox(std::string_view selector,
                                                       const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                       std::optional<MailboxHash> preferred = std::nullopt);

// The mailbox the system picks on the user's behalf for a special use (the folder of the
// Sent copy, and any other chosen by its use): always one of the user's own
// (imap::Mailbox::personal). A folder of another user's or of a shared namespace, such as
// a "Public/Sent" that every user of the server can read, is used only where the user
// names it. Among the user's selectable mailboxes of that use (marked by the server, or by
// name where none is marked: imap::assign_special_uses_by_name) the one of the fewest
// levels, then the first by path; nothing when the user has none.
std::optional<MailboxHash> own_mailbox_for_use(const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                               imap::SpecialUse use);

// The counts of a completed incremental pass.
struct IncrementalCounts {
  uint32_t changes = 0;
  uint32_t stored = 0;
  uint32_t flags_updated = 0;
  uint32_t removed = 0;
  bool operator==(const IncrementalCounts&) const = default;
};
// The incremental pass's answer that it cannot bring the mailbox up to date exactly.
struct FullPassNeeded {
  bool operator==(const FullPassNeeded&) const = default;
};
using IncrementalOutcome = std::variant<IncrementalCounts, FullPassNeeded>;

// Applies the changes a refresh of the mailbox reports, then checks the result against
// the server's counts.
Result<IncrementalOutcome> incremental_sync_mailbox(const MailStore& store, const AccountConfig& account,
                                                    BackendSession& session, MailboxHash mailbox);
// Fetches the raw bytes of the mailbox's envelopes with few pipelined commands and
// stores them in the given order in the store's write batches (kBatchMessageLimit,
// kBatchByteLimit), their raw files made durable a group of batches at a time before any
// row names them. For many messages a fixed set of threads, started once for the call,
// builds the records while the next bytes arrive and stores them meanwhile. A message
// the server does not return is logged and skipped; a failed connection fails the call
// (what was stored before stays).
struct FetchedMessages {
  uint64_t stored = 0;                     // as the store counts them
  std::vector<imap::EnvelopeHash> failed;  // not fetched, so not stored
};
Result<FetchedMessages> fetch_and_store_messages(const MailStore& store, const std::string& account_id,
                                                 imap::ImapBackend& backend, MailboxHash mailbox,
                                                 const std::string& label,
                                                 const std::vector<const imap::Envelope*>& envelopes);
// The cached messages of the mailbox (envelope hashes) that are not the listed messages
// with their UIDs (see cached_at_uids). A server that went back under the same
// UIDVALIDITY may have given a cached message's UID, and so its envelope hash, to another
// message.
Result<std::vector<std::string>> cached_messages_replaced_on_server(const MailStore& store,
                                                                   const std::string& account_id,
                                                                   imap::ImapBackend& backend, MailboxHash mailbox,
                                                                   const std::vector<imap::Envelope>& listed);
// Gives the listed messages whose rows predate recorded identities the identity the server
// gives them now. Only for a listing under which the server did not go back: the message
// at each UID is then the one cached under it.
Status record_listed_identities(const MailStore& store, const std::string& account_id, imap::ImapBackend& backend,
                                MailboxHash mailbox, const std::vector<imap::Envelope>& listed);
// The server's (unseen, total) of the mailbox, or nothing when the listing lacks it.
Result<std::optional<std::pair<uint64_t, uint64_t>>> backend_mailbox_counts(imap::ImapBackend& backend,
                                                                            MailboxHash mailbox);
// (unseen, total) of a cached flag map: entries without the seen bit, and all entries.
std::pair<uint64_t, uint64_t> cached_mailbox_counts(const FlagMap& cached);
bool mailbox_counts_match(const FlagMap& cached, uint64_t server_unseen, uint64_t server_total);

}  // namespace wrenbox_core::sync
