/*
 * Each read tries the store first and falls back to the remembered list only on failure; require()
 * inherits that by going through accounts().
 */
#include "configured_accounts.h"

#include <algorithm>

#include "wrenbox_core/log.h"

namespace wrenboxd {

namespace config = wrenbox_core::account_store;
using wrenbox_core::Result;

ConfiguredAccounts::ConfiguredAccounts(config::AccountStore store) : store_(std::move(store)) {
  // A file that does not parse now is reported by the first read that needs it.
  (void)accounts();
}

Result<std::vector<config::AccountConfig>> ConfiguredAccounts::accounts() {
  auto read = store_.accounts();
  std::lock_guard lock(mutex_);
  if (read) {
    last_parsed_ = *read;
    logged_fault_.clear();
    return read;
  }
  if (!last_parsed_) return read;
  // Only the last fault is kept: faults A, A, B, A in turn log A, B and A again.
  if (auto fault = read.error().chain_text(); fault != logged_fault_) {
    wrenbox_core::logging::warn("config", "Reads answer from the last accounts file that parsed: {}", fault);
    logged_fault_ = std::move(fault);
  }
  // A copy made under the lock, so later reads cannot change the caller's list.
  return *last_parsed_;
}

wrenbox_core::Status ConfiguredAccounts::require(std::string_view id) {
  auto known = accounts();
  // Reached only before any version has parsed.
  if (!known) return wrenbox_core::fail(std::move(known.error()));
  if (std::ranges::find(*known, id, &config::AccountConfig::id) == known->end())
    return wrenbox_core::fail(config::missing_account(id));
  return {};
}

}  // namespace wrenboxd
