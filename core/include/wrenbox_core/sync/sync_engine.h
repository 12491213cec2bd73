#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/poison_lock.h"
#include "wrenbox_core/sync/session.h"
#include "wrenbox_core/thread_pool.h"

namespace wrenbox_core::sync {

// All of the daemon's IMAP work over one cached session per account: synchronisation of
// accounts into the mail store (sync), and the session look-up that the replay of queued
// changes uses (backend_session, then lock_session on a blocking thread).
//
// A copy shares the session cache and the pool of blocking threads with the original; the
// daemon hands copies to its periodic task, the mutation queue and the RPC service.
//
// Thread safety: every member may be called from any thread. The cache lock is held only
// inside backend_session (no network work under it); an account's session lock is held by
// one blocking thread for one whole IMAP operation. Nothing holds both at once.
class SyncEngine {
 public:
  // blocking_threads bounds how many accounts synchronise at the same moment; further
  // accounts wait for a free thread.
  SyncEngine(mail_store::MailStore store, account_store::AccountStore account_store,
             std::size_t blocking_threads = kDefaultBlockingThreads);

  static constexpr std::size_t kDefaultBlockingThreads = 16;

  const mail_store::MailStore& store() const { return store_; }
  const account_store::AccountStore& account_store() const { return account_store_; }

  // The account's cached session, rebuilt (INFO "Account configuration changed; rebuilding
  // IMAP session account=<id>") when the account's fingerprint changed. A failed rebuild
  // leaves the cache as it was.
  Result<SessionHandle> backend_session(const AccountConfig& account) const;

  // Synchronises one account (by exact id) or every account of accounts.toml, each on its
  // own blocking thread, and sums their reports. Without a selector each account's INBOX
  // is synchronised, with "*" every mailbox. Blocks until the result is known: the first
  // failure in account order is returned as soon as it is, and the accounts still running
  // finish in the background with their results dropped.
  Result<SyncReport> sync(const std::optional<std::string>& account_id,
                          const std::optional<std::string>& mailbox) const;

  // The replay of one queued change (remote_operations.cc): reads the account afresh,
  // takes its cached session, and on the calling thread, under the session lock, changes
  // the server and then the cache. Blocking: call from a worker thread.
  Status set_flags(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                   const mail_store::FlagChanges& changes) const;
  // The destination is a mailbox selector (hash, path or name) resolved on the server.
  Status copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash) const;
  Status move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash) const;
  Status delete_message(std::string_view account_id, std::string_view mailbox_hash,
                        std::string_view envelope_hash) const;
  // The same flag change for several messages of one mailbox (batched_flags.cc): one
  // listing of the mailbox, then one UID STORE per flag for the messages it lists. Gives
  // the envelopes it left out because the server no longer lists them.
  Result<std::vector<std::string>> set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                  const std::vector<std::string>& envelope_hashes,
                                                  const mail_store::FlagChanges& changes) const;
  // Whether a copy, move or delete that an earlier try may have carried out (a stop while
  // it ran, a lost connection) is already done on the server (recovery.cc): a copy by the
  // Message-ID in the destination, a delete by the message's absence. When it is, a move's
  // source message left behind is removed, the cache follows and the answer is true, so
  // the change is recorded as done and not made again. Always false for flag changes and
  // for messages without a Message-ID.
  Result<bool> finish_if_already_done(const mail_store::PendingOperation& operation) const;

 private:
  using RemoteBody =
      std::function<Status(const mail_store::MailStore&, const AccountConfig&, BackendSession&)>;
  Status run_remote_operation(std::string_view account_id, std::string_view task_name,
                              const RemoteBody& body) const;

  struct CacheEntry {
    uint64_t fingerprint = 0;
    SessionHandle session;
  };
  using SessionCache = PoisonLock<std::map<std::string, CacheEntry>>;

  mail_store::MailStore store_;
  account_store::AccountStore account_store_;
  std::shared_ptr<SessionCache> sessions_;
  std::shared_ptr<ThreadPool> blocking_pool_;
};

}  // namespace wrenbox_core::sync
