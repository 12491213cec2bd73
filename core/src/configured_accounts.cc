/*
 * Serves account settings from the store and falls back to the last successful read while reading
 * fails. Lookups by id go through accounts(), which reads the store again first. The mutex guards
 * the kept copy and the last logged fault.
 */
#include "wrenbox_core/configured_accounts.h"

#include <algorithm>

#include "wrenbox_core/log.h"

namespace wrenbox_core::account_store {

ConfiguredAccounts::ConfiguredAccounts(AccountStore store) : store_(std::move(store)) {
  // A file that does not parse now is reported by the first read that needs it.
  (void)load_file();
}

void ConfiguredAccounts::remember(const AccountStoreFile& file) {
  auto accounts = one_block_per_id(file.accounts);
  std::lock_guard lock(mutex_);
  last_parsed_ = std::move(accounts);
  // Forgetting the fault lets the same text be logged again if it comes back after a good read.
  logged_fault_.clear();
}

Result<AccountStoreFile> ConfiguredAccounts::load_file() {
  auto read = store_.load_file();
  if (read) remember(*read);
  return read;
}

Result<std::vector<AccountConfig>> ConfiguredAccounts::accounts() {
  // This runs before the lock is taken, because a good read enters remember(), which locks the
  // same mutex.
  auto read = load_file();
  if (read) return one_block_per_id(std::move(read->accounts));
  std::lock_guard lock(mutex_);
  if (!last_parsed_) return fail(std::move(read.error()));
  if (auto fault = read.error().chain_text(); fault != logged_fault_) {
    logging::warn("config", "Reads and queued changes use the last accounts file that parsed: {}", fault);
    logged_fault_ = std::move(fault);
  }
  return *last_parsed_;
}

Result<AccountConfig> ConfiguredAccounts::account(std::string_view id) {
  auto known = accounts();
  if (!known) return fail(std::move(known.error()));
  auto found = std::ranges::find(*known, id, &AccountConfig::id);
  if (found == known->end()) return fail(missing_account(id));
  return std::move(*found);
}

Status ConfiguredAccounts::require(std::string_view id) {
  auto found = account(id);
  if (!found) return fail(std::move(found.error()));
  return {};
}

}  // namespace wrenbox_core::account_store
