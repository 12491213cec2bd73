#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/configured_accounts.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/poison_lock.h"
#include "wrenbox_core/sync/session.h"
#include "wrenbox_core/thread_pool.h"

namespace wrenbox_core::sync {

// An account's session held for one IMAP operation: the guard of its lock, and the
// handle that keeps the session alive while the guard lives.
struct HeldSession {
  SessionHandle handle;
  LockedSession guard;

  BackendSession& operator*() const { return *guard; }
};

// One cached IMAP session per account, shared by all copies of an engine.
//
// Thread safety: every member may be called from any thread. Two locks of its own, never
// both at once: the cache lock, held only to find an account's entry; an account's build
// lock, held while its session is looked up or built (building runs the account's
// password command, so one account's slow command delays only that account).
class SessionCache {
 public:
  // A password command still running after password_command_timeout is killed and the
  // building fails.
  SessionCache(std::chrono::seconds password_command_timeout, std::chrono::seconds absence_confirmation)
      : password_command_timeout_(password_command_timeout), absence_confirmation_(absence_confirmation) {}

  // See SyncEngine::backend_session and SyncEngine::hold_session.
  Result<SessionHandle> session(const AccountConfig& account);
  Result<HeldSession> hold(const AccountConfig& account);

 private:
  // One account's place in the cache; never removed, so its build lock stays the one
  // every caller for the account takes.
  struct Entry {
    std::mutex build_lock;
    uint64_t fingerprint = 0;  // guarded by build_lock
    SessionHandle session;     // guarded by build_lock
  };

  PoisonLock<std::map<std::string, std::shared_ptr<Entry>>> entries_;
  const std::chrono::seconds password_command_timeout_;
  const std::chrono::seconds absence_confirmation_;  // each session's (BackendSession)
};

// Asked by the replay of queued changes once it holds the account's session, before it
// asks anything of the server: the envelope hashes (as queued) of the try's changes that
// have ended meanwhile. A change is claimed before its try waits for the session, and
// what held the session may have ended it (a sync that dropped its folder as gone from
// the server fails the changes claimed for it); such a change is never made, even where
// the server holds a folder of the same name again. None given: nothing ends a change
// while it waits.
using EndedChanges = std::function<Result<std::set<std::string>>()>;
inline constexpr std::string_view kChangeEndedText =
    "The change ended while its try waited for the account's session; nothing was asked of the server";

// All of the daemon's IMAP work over one cached session per account: synchronisation of
// accounts into the mail store (sync), and the session look-up that the replay of queued
// changes uses (hold_session on a blocking thread).
//
// A copy shares the session cache and the pool of blocking threads with the original; the
// daemon hands copies to its periodic task, the mutation queue and the RPC service.
//
// Thread safety: every member may be called from any thread. The session cache has locks
// of its own (see SessionCache) and none is held during network work; an account's
// session lock is held by one blocking thread for one whole IMAP operation.
class SyncEngine {
 public:
  // blocking_threads bounds how many accounts synchronise at the same moment; further
  // accounts wait for a free thread. A password command still running after
  // password_command_timeout is killed and the account's call fails. Two listings that
  // lack a mailbox count it gone when absence_confirmation or more apart (judge_presence).
  SyncEngine(mail_store::MailStore store, account_store::AccountStore account_store,
             std::size_t blocking_threads = kDefaultBlockingThreads,
             std::chrono::seconds password_command_timeout = kDefaultPasswordCommandTimeout,
             std::chrono::seconds absence_confirmation = kAbsenceConfirmation);

  static constexpr std::size_t kDefaultBlockingThreads = 16;

  // The accounts file as this engine reads it, shared by its copies: a sync reads the file
  // as it is, a replayed change the last version of it that parsed. The daemon's reads go
  // by the same object, so they and the replay remember one version.
  std::shared_ptr<account_store::ConfiguredAccounts> configured_accounts() const { return accounts_; }

  // The account's cached session, rebuilt (INFO "Account configuration changed; rebuilding
  // IMAP session account=<id>") when the account's fingerprint changed, and rebuilt (WARN
  // "Discarding IMAP session left by a failed operation account=<id>") when an operation
  // left it poisoned. A failed rebuild leaves the cache as it was.
  Result<SessionHandle> backend_session(const AccountConfig& account) const;

  // The account's session (backend_session), locked on the calling thread. A session that
  // an operation ahead of this one poisoned while this one waited is dropped and rebuilt
  // once, so such a failure never outlives the call it happened in. Blocking.
  Result<HeldSession> hold_session(const AccountConfig& account) const;

  // Synchronises one account (by exact id) or every account of accounts.toml, each on its
  // own blocking thread, and sums their reports. Without a selector each account's INBOX
  // is synchronised, with "*" every mailbox. Blocks until the result is known: the first
  // failure in account order is returned as soon as it is, and the accounts still running
  // finish in the background with their results dropped. Every account's mailboxes are
  // listed with their counts (sync_account_blocking).
  Result<SyncReport> sync(const std::optional<std::string>& account_id, const std::optional<std::string>& mailbox) const;

  // The ids of the accounts a synchronisation of every account covers: those of
  // accounts.toml, in file order, each once. With none, warns "Sync requested with no
  // configured accounts". The periodic synchronisation starts each of them on its own
  // (sync with the id), so that one account's slow run holds back no other.
  Result<std::vector<std::string>> account_ids() const;

  // The replay of one queued change (ChangeReplay, change_replay.h): reads the account
  // afresh (from the last version of the accounts file that parsed, while a hand edit is
  // half done: the file's fault is not the change's), takes its cached session, and on the calling thread, under the session lock,
  // changes the server and then the cache. Blocking: call from a worker thread. A change
  // that `ended` names once the session is held fails with kChangeEndedText, nothing asked.
  Status set_flags(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                   const mail_store::FlagChanges& changes, const EndedChanges& ended = {}) const;
  // The destination is a mailbox selector (hash, path or name) resolved on the server.
  Status copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash,
                      const EndedChanges& ended = {}) const;
  Status move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash,
                      const EndedChanges& ended = {}) const;
  Status delete_message(std::string_view account_id, std::string_view mailbox_hash,
                        std::string_view envelope_hash, const EndedChanges& ended = {}) const;
  // The same flag change for several messages of one mailbox (replayed_flags.cc): one
  // listing of the mailbox, then one UID STORE per flag for the messages it lists. Gives
  // the envelopes it left out: those the server no longer lists, and those it may not
  // change (no longer the message their change was made for). Those `ended` names once the
  // session is held are left out too, without asking the server (all of them: nothing is).
  Result<std::vector<std::string>> set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                  const std::vector<std::string>& envelope_hashes,
                                                  const mail_store::FlagChanges& changes,
                                                  const EndedChanges& ended = {}) const;
  // The same copy or move for several messages of one mailbox (replayed_transfer.cc): one
  // listing, one UID FETCH of their identities, their marks stored together, then one UID
  // COPY or MOVE per batch of UIDs. Gives the envelopes it left out: those the server no
  // longer lists, no longer the message their change was made for, or not reported copied.
  Result<std::vector<std::string>> copy_or_move_many(std::string_view account_id,
                                                     std::string_view source_mailbox_hash,
                                                     std::string_view destination,
                                                     const std::vector<std::string>& envelope_hashes,
                                                     bool move, const EndedChanges& ended = {}) const;
  // The delete of several messages of one mailbox (replayed_delete.cc): one UID STORE and
  // one expunge. Gives the envelopes it left out, as above.
  Result<std::vector<std::string>> delete_many(std::string_view account_id, std::string_view mailbox_hash,
                                               const std::vector<std::string>& envelope_hashes,
                                               const EndedChanges& ended = {}) const;
  // Whether a copy, move or delete that an earlier try may have carried out (a stop while
  // it ran, a lost connection) is already done on the server, replayed as a change of its
  // own (replayed_changes.h): a copy by the mark stored before the server was asked, a
  // delete by the message's absence. When it is, a move's source message left behind is
  // removed, the cache follows and the answer is true, so the change is recorded as done
  // and not made again. Always false for flag changes.
  Result<bool> finish_if_already_done(const mail_store::PendingOperation& operation) const;

 private:
  using RemoteBody =
      std::function<Status(const mail_store::MailStore&, const AccountConfig&, BackendSession&)>;
  // The body under the account's session; `once_held` runs first once the session is held,
  // and its failure is the call's, the body not run.
  Status run_remote_operation(std::string_view account_id, std::string_view task_name, const RemoteBody& body,
                              const std::function<Status()>& once_held = {}) const;
  using RemoteBatch = std::function<Result<std::vector<std::string>>(
      const mail_store::MailStore&, const AccountConfig&, BackendSession&, const std::vector<std::string>&)>;
  // A batch's body, run as above for the envelopes `ended` does not name once the session
  // is held; gives the envelopes it left out, those included.
  Result<std::vector<std::string>> run_remote_batch(std::string_view account_id, std::string_view task_name,
                                                    const std::vector<std::string>& envelope_hashes,
                                                    const RemoteBatch& body, const EndedChanges& ended = {}) const;

  mail_store::MailStore store_;
  std::shared_ptr<account_store::ConfiguredAccounts> accounts_;
  std::shared_ptr<SessionCache> sessions_;
  std::shared_ptr<ThreadPool> blocking_pool_;
};

}  // namespace wrenbox_core::sync
