/*
 * Builds the functions that the service and the periodic tasks call to synchronise and to flush.
 * One wraps an existing flush so that its runs follow one another; the other two do only the local
 * part of the work and fail where the network would be needed. Each returned function owns what it
 * captured, and errors come back as a failed Result.
 */
#include "outbound.h"

#include <memory>
#include <mutex>

#include "wrenbox_core/log.h"

namespace wrenboxd {

using wrenbox_core::fail;
using wrenbox_core::Result;

FlushFunction one_flush_at_a_time(FlushFunction flush) {
  // Shared because std::function needs a copyable target and a mutex is not copyable; every copy
  // of the returned function locks this same one.
  auto running = std::make_shared<std::mutex>();
  return [running, flush = std::move(flush)](std::optional<std::string> account_id) {
    std::lock_guard one_at_a_time(*running);
    return flush(std::move(account_id));
  };
}

SyncFunction sync_without_imap(wrenbox_core::account_store::AccountStore accounts) {
  return [accounts = std::move(accounts)](std::optional<std::string> account_id,
                                          std::optional<std::string>) -> Result<SyncCounters> {
    auto configured = accounts.accounts();
    if (!configured) return fail(configured.error());
    // Without an id all accounts count; with one, only its matches do, so an unknown id among
    // three accounts gives 0 and fails.
    size_t selected = configured->size();
    if (account_id) {
      selected = 0;
      for (const auto& account : *configured) selected += account.id == *account_id;
      if (selected == 0) return fail("No account configured with id `" + *account_id + "`");
    }
    if (selected == 0) {
      wrenbox_core::logging::warn("sync", "Sync requested with no configured accounts");
      return SyncCounters{};
    }
    return fail("IMAP synchronisation is not available in this build of wrenboxd");
  };
}

FlushFunction flush_without_smtp(wrenbox_core::mail_store::MailStore store) {
  return [store = std::move(store)](std::optional<std::string> account_id) -> Result<FlushCounters> {
    auto pending = store.pending_outbox(account_id);
    if (!pending) return fail(pending.error());
    wrenbox_core::logging::info("outbox", "Flushing outbox account={} pending={}", account_id.value_or("*"),
                                pending->size());
    if (pending->empty()) return FlushCounters{};
    return fail("Sending over SMTP is not available in this build of wrenboxd");
  };
}

}  // namespace wrenboxd
