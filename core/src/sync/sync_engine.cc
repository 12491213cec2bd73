#include "wrenbox_core/sync/sync_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

// What one account's task gives back.
struct AccountOutcome {
  std::string account_id;
  SyncReport report;
  std::chrono::milliseconds elapsed{0};
};

// One account's synchronisation on a blocking thread, holding the account's session lock
// from start to end. An exception poisons the session lock (the guard sees it unwind), so
// the next call rebuilds the session, and reaches the waiting caller as "IMAP sync task
// panicked".
void run_account_task(const mail_store::MailStore& store, SessionCache& sessions, const AccountConfig& account,
                      const std::optional<std::string>& selector,
                      std::promise<Result<AccountOutcome>>& promise) {
  try {
    const auto started = std::chrono::steady_clock::now();
    auto held = sessions.hold(account);
    if (!held) {
      promise.set_value(fail(std::move(held.error())));
      return;
    }
    auto report = sync_account_blocking(store, account, selector, **held);
    if (!report) {
      promise.set_value(fail(std::move(report.error())));
      return;
    }
    // The server answers: queued changes that wait for it are due now.
    if (auto woken = store.changes().wake_unreachable_pending_operations(account.id); !woken)
      log::warn(kTarget, "Waking changes waiting for the server failed account={}: {}", account.id,
                woken.error().chain_text());
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - started);
    promise.set_value(AccountOutcome{account.id, *report, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)});
  } catch (const std::exception& e) {
    promise.set_value(fail(Error(e.what()).context("IMAP sync task panicked")));
  } catch (...) {
    promise.set_value(fail(Error("unknown exception").context("IMAP sync task panicked")));
  }
}

}  // namespace

Result<SessionHandle> SessionCache::session(const AccountConfig& account) {
  const uint64_t fingerprint = account_fingerprint(account);
  std::shared_ptr<Entry> entry;
  {
    auto entries = entries_.lock();
    if (!entries) return fail("IMAP session cache lock was poisoned");
    auto& slot = (**entries)[account.id];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Only this account's callers wait here while its password command runs; the build lock
  // also keeps two callers from building two sessions for one account.
  std::lock_guard building(entry->build_lock);
  if (entry->session) {
    if (entry->session->poisoned()) {
      log::warn(kTarget, "Discarding IMAP session left by a failed operation account={}", account.id);
    } else if (entry->fingerprint == fingerprint) {
      return entry->session;
    } else {
      log::info(kTarget, "Account configuration changed; rebuilding IMAP session account={}", account.id);
    }
  }
  auto backend = create_imap_backend(account, password_command_timeout_);
  if (!backend) return fail(std::move(backend.error()));
  BackendSession session{std::move(*backend), {}, {}, {}, {}, {}};
  session.absence_confirmation = absence_confirmation_;
  entry->session = std::make_shared<SessionLock>(std::move(session));
  entry->fingerprint = fingerprint;
  return entry->session;
}

Result<HeldSession> SessionCache::hold(const AccountConfig& account) {
  for (int attempt = 1;; ++attempt) {
    auto handle = session(account);
    if (!handle) return fail(std::move(handle.error()));
    auto locked = lock_session(*handle);
    if (locked) return HeldSession{std::move(*handle), std::move(*locked)};
    if (attempt == 2) return fail(std::move(locked.error()));
  }
}

SyncEngine::SyncEngine(mail_store::MailStore store, account_store::AccountStore account_store,
                       std::size_t blocking_threads, std::chrono::seconds password_command_timeout,
                       std::chrono::seconds absence_confirmation)
    : store_(std::move(store)),
      accounts_(std::make_shared<account_store::ConfiguredAccounts>(std::move(account_store))),
      sessions_(std::make_shared<SessionCache>(password_command_timeout, absence_confirmation)),
      blocking_pool_(std::make_shared<ThreadPool>("sync", blocking_threads)) {}

Result<SessionHandle> SyncEngine::backend_session(const AccountConfig& account) const {
  return sessions_->session(account);
}

Result<HeldSession> SyncEngine::hold_session(const AccountConfig& account) const {
  return sessions_->hold(account);
}

Result<std::vector<std::string>> SyncEngine::account_ids() const {
  auto file = accounts_->load_file();
  if (!file) return fail(std::move(file.error()));
  const auto accounts = account_store::one_block_per_id(std::move(file->accounts));
  std::vector<std::string> ids;
  for (const auto& account : accounts)
    if (std::find(ids.begin(), ids.end(), account.id) == ids.end()) ids.push_back(account.id);
  if (ids.empty()) log::warn(kTarget, "Sync requested with no configured accounts");
  return ids;
}

Result<SyncReport> SyncEngine::sync(const std::optional<std::string>& account_id,
                                    const std::optional<std::string>& mailbox) const {
  auto file = accounts_->load_file();
  if (!file) return fail(std::move(file.error()));
  std::vector<AccountConfig> accounts;
  if (account_id) {
    auto by_id = account_store::account_map(file->accounts);
    auto found = by_id.find(*account_id);
    if (found == by_id.end()) return fail(account_store::missing_account(*account_id));
    accounts.push_back(std::move(found->second));
  } else {
    accounts = account_store::one_block_per_id(std::move(file->accounts));
  }
  if (accounts.empty()) {
    log::warn(kTarget, "Sync requested with no configured accounts");
    return SyncReport{};
  }

  // Each task owns its promise; the caller keeps only the futures, so tasks left behind
  // by an early failure finish on their own and their results go nowhere.
  std::vector<std::future<Result<AccountOutcome>>> tasks;
  // Each task gets its own session: building one may run a password command, which must
  // not hold back the other accounts.
  for (const auto& account : accounts) {
    log::info(kTarget, "Starting sync account={} mailbox={}", account.id,
              log::request_text(mailbox.value_or("INBOX")));
    auto promise = std::make_shared<std::promise<Result<AccountOutcome>>>();
    tasks.push_back(promise->get_future());
    // The task holds no reference to the pool: the pool must never be destroyed by one of
    // its own threads.
    blocking_pool_->submit([store = store_, sessions = sessions_, account, mailbox, promise]() {
      run_account_task(store, *sessions, account, mailbox, *promise);
    });
  }

  SyncReport total;
  for (auto& task : tasks) {
    Result<AccountOutcome> outcome = fail("IMAP sync task panicked");
    try {
      outcome = task.get();
    } catch (const std::future_error& e) {  // the pool was stopped before the task ran
      outcome = fail(Error(e.what()).context("IMAP sync task panicked"));
    }
    if (!outcome) return fail(std::move(outcome.error()));
    log::info(kTarget, "Finished sync account={} mailboxes={} messages_seen={} messages_stored={} elapsed_ms={}",
              outcome->account_id, outcome->report.mailboxes_synced, outcome->report.messages_seen,
              outcome->report.messages_stored, outcome->elapsed.count());
    total.add(outcome->report);
  }
  return total;
}

}  // namespace wrenbox_core::sync
