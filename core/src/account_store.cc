#include "wrenbox_core/account_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "wrenbox_core/account_toml.h"
#include "wrenbox_core/files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::account_store {
namespace {

std::string display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace

std::filesystem::path AccountStore::temporary_path() const {
  return std::filesystem::path(path_).replace_extension("toml.tmp");
}

std::filesystem::path AccountStore::lock_path() const {
  return std::filesystem::path(path_).replace_extension("toml.lock");
}

Result<AccountStoreFile> AccountStore::load_file() const {
  int error_number = 0;
  auto text = read_whole_file(path_, error_number);
  // Only a file that is not there reads as the defaults. Any other failure (a directory
  // that cannot be searched, an I/O error) must stop a change: saving defaults over a file
  // that merely could not be read would wipe every account.
  if (!text && error_number == ENOENT) return AccountStoreFile{};
  if (!text) return std::unexpected(std::move(text.error()).context("Reading " + display(path_)));
  // A text that is no accounts file is the user's to mend, not a fault of the program.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8", Error::Kind::kBrokenAccountsFile)
                               .context("Reading " + display(path_)));
  }
  auto parsed = parse_accounts_toml(*text);
  if (!parsed)
    return std::unexpected(
        std::move(parsed.error()).with_kind(Error::Kind::kBrokenAccountsFile).context("Parsing " + display(path_)));
  return parsed;
}

Status AccountStore::save_file(const AccountStoreFile& file) const {
  if (path_.has_parent_path()) {
    if (auto created = create_private_directories(path_.parent_path()); !created) return created;
  }
  auto lock = FileLock::acquire(lock_path());
  if (!lock) return std::unexpected(std::move(lock.error()).context("Locking " + display(lock_path())));
  return save_locked(file);
}

Status AccountStore::save_locked(const AccountStoreFile& file) const {
  auto text = write_accounts_toml(file);
  if (!text) return std::unexpected(text.error());
  if (auto replaced = replace_private_file(path_, temporary_path(), *text); !replaced) return replaced;
  logging::info("config", "Saved account store at {}", display(path_));
  return {};
}

Result<bool> AccountStore::update(const Change& change) const {
  // A first pass without the lock finds out whether anything would change, so that a
  // change that turns out to be none (removing an id nobody has) creates nothing at all:
  // no directory, no lock file, no rewrite.
  auto preview = load_file();
  if (!preview) return std::unexpected(preview.error());
  auto would_change = change(*preview);
  if (!would_change || !*would_change) return would_change;

  if (path_.has_parent_path()) {
    if (auto created = create_private_directories(path_.parent_path()); !created) {
      return std::unexpected(created.error());
    }
  }
  auto lock = FileLock::acquire(lock_path());
  if (!lock) return std::unexpected(std::move(lock.error()).context("Locking " + display(lock_path())));
  // Under the lock, read again: another program may have saved since the first pass.
  auto file = load_file();
  if (!file) return std::unexpected(file.error());
  auto changed = change(*file);
  if (!changed || !*changed) return changed;
  if (auto saved = save_locked(*file); !saved) return std::unexpected(saved.error());
  return true;
}

Result<DaemonConfig> AccountStore::daemon_config() const {
  auto file = load_file();
  if (!file) return std::unexpected(file.error());
  if (auto valid = file->daemon.validate(); !valid) return std::unexpected(valid.error());
  return std::move(file->daemon);
}

Status AccountStore::save_daemon_config(DaemonConfig config) const {
  if (auto valid = config.validate(); !valid) return valid;
  auto saved = update([&config](AccountStoreFile& file) -> Result<bool> {
    file.daemon = config;
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<std::vector<AccountConfig>> AccountStore::accounts() const {
  auto file = load_file();
  if (!file) return std::unexpected(file.error());
  return one_block_per_id(std::move(file->accounts));
}

Error missing_account(std::string_view id) {
  return Error(fmt::format("No account configured with id `{}`", id), Error::Kind::kNotFound);
}

Result<AccountConfig> AccountStore::account(std::string_view id) const {
  auto found = find_account(id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return fail(missing_account(id));
  return std::move(**found);
}

Result<std::optional<AccountConfig>> AccountStore::find_account(std::string_view id) const {
  auto file = load_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto found = std::ranges::find(file->accounts.rbegin(), file->accounts.rend(), id, &AccountConfig::id);
  if (found == file->accounts.rend()) return std::nullopt;
  return std::move(*found);
}

Status AccountStore::upsert_account(AccountConfig account) const {
  if (auto valid = account.validate(); !valid) return valid;
  auto saved = update([&account](AccountStoreFile& file) -> Result<bool> {
    auto& accounts = file.accounts;
    // The block in effect is the last one with the id.
    auto found = std::ranges::find(accounts.rbegin(), accounts.rend(), account.id, &AccountConfig::id);
    if (found != accounts.rend()) {
      *found = account;
    } else {
      accounts.push_back(account);
    }
    // std::string compares as unsigned bytes, so a shorter id sorts before a longer one
    // that starts with it.
    std::ranges::stable_sort(accounts, std::less<>{}, &AccountConfig::id);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<bool> AccountStore::remove_account(std::string_view id) const {
  return update([id](AccountStoreFile& file) -> Result<bool> {
    return std::erase_if(file.accounts, [id](const AccountConfig& account) { return account.id == id; }) > 0;
  });
}

std::vector<AccountConfig> one_block_per_id(std::vector<AccountConfig> accounts) {
  std::set<std::string_view> later;
  std::vector<bool> kept(accounts.size());
  for (size_t i = accounts.size(); i-- > 0;) kept[i] = later.insert(accounts[i].id).second;
  std::vector<AccountConfig> effective;
  for (size_t i = 0; i < accounts.size(); ++i)
    if (kept[i]) effective.push_back(std::move(accounts[i]));
  return effective;
}

std::vector<std::string> ids_with_ignored_blocks(const std::vector<AccountConfig>& accounts) {
  std::set<std::string_view> seen;
  std::vector<std::string> ids;
  for (const auto& account : accounts)
    if (!seen.insert(account.id).second && std::ranges::find(ids, account.id) == ids.end()) ids.push_back(account.id);
  return ids;
}

void warn_ignored_account_blocks(const AccountStore& store) {
  auto file = store.load_file();
  if (!file) return;  // whoever reads the file next reports that
  for (const auto& id : ids_with_ignored_blocks(file->accounts))
    logging::warn("config", "Account `{}` is defined more than once in {}; its earlier block is ignored", id,
                  display(store.path()));
}

std::map<std::string, AccountConfig> account_map(const std::vector<AccountConfig>& accounts) {
  std::map<std::string, AccountConfig> map;
  for (const auto& account : accounts) map.insert_or_assign(account.id, account);
  return map;
}

}  // namespace wrenbox_core::account_store
