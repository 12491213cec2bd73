#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"

namespace wrenbox_core::account_store {

// The accounts the daemon's reads and its replay of queued changes go by: those of the
// accounts file as it reads now, or, while it cannot be read or parsed (a hand edit half
// done), those of the last version of it that could, so that cached mail stays readable
// and queued changes still reach their server through the edit: a file that does not
// parse says nothing about a change. What acts on the file as it is (a sync, a send, a
// change of settings) refuses with its fault; a sync still reads through here (load_file),
// so the version remembered is the latest any of them read.
//
// The file is read at every call, as every other part of the daemon reads it: an edit
// takes effect at the next read. A fault is logged once (WARN, target "config") until it
// changes or the file parses again.
//
// Thread safety: any number of threads may call at once; mutex_ guards the remembered
// accounts and the fault last logged.
class ConfiguredAccounts {
 public:
  // Reads the file at once: the version the daemon starts with is remembered even when an
  // edit breaks it before the first read.
  explicit ConfiguredAccounts(AccountStore store);

  // The whole file as it reads now (AccountStore::load_file), its fault included; its
  // accounts are remembered when it parses.
  Result<AccountStoreFile> load_file();
  // Every account in the file's order, one per id; the file's fault when no version of it
  // has parsed yet.
  Result<std::vector<AccountConfig>> accounts();
  // The account with exactly this id among accounts(), else "No account configured with
  // id `<id>`" (a name that matches nothing), or the file's fault as accounts() gives it.
  Result<AccountConfig> account(std::string_view id);
  // account() without the account.
  Status require(std::string_view id);

 private:
  void remember(const AccountStoreFile& file);

  AccountStore store_;
  std::mutex mutex_;
  std::optional<std::vector<AccountConfig>> last_parsed_;
  std::string logged_fault_;
};

}  // namespace wrenbox_core::account_store
