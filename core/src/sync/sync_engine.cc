#include "wrenbox_core/sync/sync_engine.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>

#include "wrenbox_core/log.h"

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
// from start to end. An exception poisons the session lock (the guard sees it unwind) and
// reaches the waiting caller as "IMAP sync task panicked".
void run_account_task(const mail_store::MailStore& store, const AccountConfig& account,
                      const std::optional<std::string>& selector, const SessionHandle& session,
                      std::promise<Result<AccountOutcome>>& promise) {
  try {
    const auto started = std::chrono::steady_clock::now();
    auto locked = lock_session(session);
    if (!locked) {
      promise.set_value(fail(std::move(locked.error())));
      return;
    }
    auto report = sync_account_blocking(store, account, selector, **locked);
    if (!report) {
      promise.set_value(fail(std::move(report.error())));
      return;
    }
    // The server answers: queued changes that wait for it are due now.
    if (auto woken = store.wake_unreachable_pending_operations(account.id); !woken)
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

SyncEngine::SyncEngine(mail_store::MailStore store, account_store::AccountStore account_store,
                       std::size_t blocking_threads)
    : store_(std::move(store)), account_store_(std::move(account_store)),
      sessions_(std::make_shared<SessionCache>()),
      blocking_pool_(std::make_shared<ThreadPool>("sync", blocking_threads)) {}

Result<SessionHandle> SyncEngine::backend_session(const AccountConfig& account) const {
  const uint64_t fingerprint = account_fingerprint(account);
  auto cache = sessions_->lock();
  if (!cache) return fail("IMAP session cache lock was poisoned");
  auto& entries = **cache;
  if (auto found = entries.find(account.id); found != entries.end()) {
    if (found->second.fingerprint == fingerprint) return found->second.session;
    log::info(kTarget, "Account configuration changed; rebuilding IMAP session account={}", account.id);
  }
  // Creating the backend does no network work, so holding the cache lock here only keeps
  // two callers from building two sessions for one account.
  auto events = std::make_shared<RefreshEventBuffer>();
  auto backend = create_imap_backend(account, events);
  if (!backend) return fail(std::move(backend.error()));
  auto session = std::make_shared<SessionLock>(BackendSession{std::move(*backend), {}, {}, std::move(events)});
  entries.insert_or_assign(account.id, CacheEntry{fingerprint, session});
  return session;
}

Result<SyncReport> SyncEngine::sync(const std::optional<std::string>& account_id,
                                    const std::optional<std::string>& mailbox) const {
  auto file = account_store_.load_file();
  if (!file) return fail(std::move(file.error()));
  std::vector<AccountConfig> accounts;
  if (account_id) {
    auto by_id = account_store::account_map(file->accounts);
    auto found = by_id.find(*account_id);
    if (found == by_id.end()) return fail(fmt::format("No account configured with id `{}`", *account_id));
    accounts.push_back(std::move(found->second));
  } else {
    accounts = std::move(file->accounts);
  }
  if (accounts.empty()) {
    log::warn(kTarget, "Sync requested with no configured accounts");
    return SyncReport{};
  }

  // Each task owns its promise; the caller keeps only the futures, so tasks left behind
  // by an early failure finish on their own and their results go nowhere.
  std::vector<std::future<Result<AccountOutcome>>> tasks;
  for (const auto& account : accounts) {
    log::info(kTarget, "Starting sync account={} mailbox={}", account.id, mailbox.value_or("INBOX"));
    auto session = backend_session(account);
    if (!session) return fail(std::move(session.error()));
    auto promise = std::make_shared<std::promise<Result<AccountOutcome>>>();
    tasks.push_back(promise->get_future());
    blocking_pool_->submit([store = store_, account, mailbox, session = std::move(*session), promise]() {
      run_account_task(store, account, mailbox, session, *promise);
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
