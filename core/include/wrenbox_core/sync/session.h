#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/sync/mailbox_presence.h"
#include "wrenbox_core/sync/poison_lock.h"

// One cached IMAP session per account: how it is built from the account's configuration,
// the fingerprint that tells when to rebuild it, the event buffer its backend fills, and
// the two operations that open every IMAP operation (online check, mailbox list).
namespace wrenbox_core::sync {

using account_store::AccountConfig;
using imap::EnvelopeHash;
using imap::MailboxHash;

// One account's IMAP session: the backend and what this session knows of each mailbox.
// A new session (after a start or a configuration change) knows nothing: a mailbox's
// first pass is a full one, unless the store recorded where the last completed pass left
// the mailbox and the server (with CONDSTORE) shows it can catch up from there.
//
// Thread safety: none of its own; it lives behind the account session lock (SessionLock)
// and only the holder of that lock touches it.
struct BackendSession {
  std::unique_ptr<imap::ImapBackend> backend;
  // Mailboxes whose cached copy this session brought up to date: by a full pass, or by
  // an incremental pass from the sync point an earlier session recorded.
  std::unordered_set<MailboxHash> full_synced_mailboxes;
  // Mailboxes whose next pass must be a full one (require_full_pass), whatever was recorded.
  std::unordered_set<MailboxHash> full_pass_required;
  std::unordered_map<MailboxHash, uint32_t> incremental_passes;
  // A test hook: runs in a full pass between the mailbox's listing and the fetching of its
  // new messages, where another client's change can be made to fall.
  std::function<void(MailboxHash)> before_fetching_messages;
  // When this session last listed the account's mailboxes after leaving the selected
  // one: a pass over chosen mailboxes lists that way again only when that is
  // kListingInterval old (or never happened).
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  // How far apart two listings that lack a mailbox must be before it counts as gone
  // (judge_presence); tests that delete folders set it to nothing, so that any later
  // listing settles.
  std::chrono::seconds absence_confirmation = kAbsenceConfirmation;
  // Of each hidden mailbox (by hash text), when the first listing of this run that lacked
  // it without a word of its name was made, on the monotonic clock (HiddenMark): a step
  // of the wall clock changes nothing of how long it has been.
  std::map<std::string, std::chrono::steady_clock::time_point> absent_since;

  // Makes the next synchronisation of the mailbox a full pass, for an operation that
  // changed it behind the incremental pass's back (a replayed copy or move).
  void require_full_pass(MailboxHash mailbox);
};

using SessionLock = PoisonLock<BackendSession>;
using SessionHandle = std::shared_ptr<SessionLock>;
using LockedSession = PoisonGuard<BackendSession>;

// Exclusive use of the account's session until the guard goes away; fails with "IMAP
// account session lock was poisoned" when an earlier holder left by an exception.
Result<LockedSession> lock_session(const SessionHandle& session);

// The account as compact JSON with every field in a fixed order, passwords included, so
// any change of the account changes it.
std::string account_json(const AccountConfig& account);
// SipHash-1-3 (zero key) over the JSON's byte length (64-bit little-endian) and its bytes.
// Never stored, logged or sent.
uint64_t account_fingerprint(const AccountConfig& account);

// What the IMAP client is created from. The first takes "offline_cache" from the account;
// the second, the only one in use, always passes "false".
imap::AccountSettings to_backend_account_settings(const AccountConfig& account);
imap::AccountSettings to_backend_account_settings_without_offline_cache(const AccountConfig& account);

// The backend's event callback: logs every event.
imap::EventCallback make_event_callback();

// Creates the account's IMAP client; obtains the password (running a password command,
// stopped after the time limit) but does not connect.
Result<std::unique_ptr<imap::ImapBackend>> create_imap_backend(
    const AccountConfig& account, std::chrono::seconds password_command_timeout = kDefaultPasswordCommandTimeout);

// Connects and logs in when the backend has no working connection.
Status ensure_online(imap::ImapBackend& backend, std::string_view account_id);
// The account's mailboxes as the server lists them now.
Result<std::map<MailboxHash, imap::Mailbox>> load_mailboxes(imap::ImapBackend& backend, std::string_view account_id);
// ensure_online, then load_mailboxes.
Result<std::map<MailboxHash, imap::Mailbox>> connect_and_list(imap::ImapBackend& backend,
                                                               std::string_view account_id);
// ensure_online, then the mailboxes as the server names them now, without the counts of
// those the session listed before (one LIST, whatever the server offers): how every change
// made on the server starts. A change needs only to know its mailboxes are there, and
// counts cost a STATUS a mailbox on a server without LIST-STATUS. The session's first
// listing is load_mailboxes.
Result<std::map<MailboxHash, imap::Mailbox>> connect_and_list_names(imap::ImapBackend& backend,
                                                                     std::string_view account_id);

// Runs a started library operation to completion; a failure to start or to finish is
// returned as it is.
template <typename T>
Result<T> run_to_completion(Result<imap::Operation<T>> started) {
  if (!started) return fail(std::move(started.error()));
  return std::move(*started).wait();
}

// The same, with a failure to start reported as "<start_failed>: <cause>" and one to
// finish as "<run_failed>: <cause>", each keeping its cause's kind.
template <typename T>
Result<T> run_to_completion(Result<imap::Operation<T>> started, std::string_view start_failed,
                            std::string_view run_failed) {
  if (!started) return fail_like(started.error(), std::string(start_failed) + ": " + started.error().chain_text());
  auto done = std::move(*started).wait();
  if (!done) return fail_like(done.error(), std::string(run_failed) + ": " + done.error().chain_text());
  return done;
}

}  // namespace wrenbox_core::sync
