#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/paths.h"

namespace wrenbox_core::account_store {

// The one way into the accounts file. A handle on the file's path and nothing else: every
// operation reads the file afresh and every change rewrites it whole, so an edit by any
// program is seen by the others at their next operation.
//
// A change is a read, a change in memory and a rewrite, done under an exclusive advisory
// lock on the sibling "accounts.toml.lock", so that the control program, the desktop
// editor and the daemon saving at the same moment never lose each other's updates. The new
// text goes to the sibling "accounts.toml.tmp" (mode 0600, created without following
// links) and is renamed over the file, so readers see the old file or the new one, never a
// mix; reads take no lock.
//
// Thread safety: const operations only; copies and a single handle may be used from any
// number of threads and processes at once.
class AccountStore {
 public:
  explicit AccountStore(const paths::WrenboxPaths& paths) : path_(paths.accounts_file) {}
  explicit AccountStore(std::filesystem::path accounts_file) : path_(std::move(accounts_file)) {}

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path temporary_path() const;
  std::filesystem::path lock_path() const;

  // The whole file as read. A file that does not exist gives the defaults and nothing is
  // created; any other failure to read it is "Reading <path>", a failure to parse it
  // "Parsing <path>". Nothing is validated or sorted.
  Result<AccountStoreFile> load_file() const;

  // Rewrites the whole file with the given contents (under the lock, through the temporary
  // sibling), creating its directory when missing, and logs "Saved account store at <path>".
  Status save_file(const AccountStoreFile& file) const;

  // The daemon settings, validated.
  Result<DaemonConfig> daemon_config() const;
  // Validates the settings (before reading anything), then replaces the daemon table and
  // keeps the accounts as read.
  Status save_daemon_config(DaemonConfig config) const;

  // All accounts in file order, unvalidated, one per id (one_block_per_id).
  Result<std::vector<AccountConfig>> accounts() const;
  // The account with exactly this id (its last block), or "No account configured with id
  // `<id>`".
  Result<AccountConfig> account(std::string_view id) const;
  // The same look-up for callers that must tell a file that cannot be read or parsed
  // (the error) from one that simply lacks the account (nothing).
  Result<std::optional<AccountConfig>> find_account(std::string_view id) const;

  // Validates the account (before reading anything), replaces the account with its id (its
  // last block) in place or appends it, sorts the list stably by id in byte order, and saves.
  Status upsert_account(AccountConfig account) const;
  // Removes every account with exactly this id. Returns false, and writes nothing, when
  // none had it.
  Result<bool> remove_account(std::string_view id) const;

  // The read-modify-write behind every change, for callers that must make several edits
  // as one (renaming an account: add the new id and drop the old one). `change` edits the
  // file as read and returns whether it changed anything; it may run more than once, so it
  // must depend only on its argument. Returns whether the file was rewritten.
  using Change = std::function<Result<bool>(AccountStoreFile&)>;
  Result<bool> update(const Change& change) const;

 private:
  Status save_locked(const AccountStoreFile& file) const;

  std::filesystem::path path_;
};

// "No account configured with id `<id>`".
Error missing_account(std::string_view id);

// A block pasted twice with one id must not make two accounts that share one cache and
// take turns filling it: every reader of the file sees one block per id, the last one, at
// its own place in the file's order.
std::vector<AccountConfig> one_block_per_id(std::vector<AccountConfig> accounts);
// The ids that have more than one block, in the order their second block comes.
std::vector<std::string> ids_with_ignored_blocks(const std::vector<AccountConfig>& accounts);
// Logs, at WARN under "config", "Account `<id>` is defined more than once in <path>; its
// earlier block is ignored" once for each such id of the file. A file that cannot be read
// is left to its next reader to report.
void warn_ignored_account_blocks(const AccountStore& store);

// Accounts by id, ordered by id as bytes; of two accounts with one id the later one wins.
std::map<std::string, AccountConfig> account_map(const std::vector<AccountConfig>& accounts);

}  // namespace wrenbox_core::account_store
