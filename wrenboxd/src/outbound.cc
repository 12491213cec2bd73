#include "outbound.h"

#include <memory>
#include <mutex>

#include "wrenbox_core/log.h"

namespace wrenboxd {

using wrenbox_core::fail;
using wrenbox_core::Result;

FlushFunction one_flush_at_a_time(FlushFunction flush) {
  auto running = std::make_shared<std::mutex>();
  return [running, flush = std::move(flush)](std::optional<std::string> account_id) {
    std::lock_guard one_at_a_time(*running);
    return flush(std::move(account_id));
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
