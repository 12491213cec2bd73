#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"

namespace wrenboxd {

// The accounts the daemon's reads answer for: those of the accounts file as it reads now,
// or, while it cannot be read or parsed (a hand edit half done), those of the last version
// of it that could, so that cached mail stays readable through the edit. What acts on the
// file as it is (a sync, a send, a change of settings) reads the file itself and refuses
// with its fault.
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
  explicit ConfiguredAccounts(wrenbox_core::account_store::AccountStore store);

  // Every account in the file's order, one per id; the file's fault when no version of it
  // has parsed yet.
  wrenbox_core::Result<std::vector<wrenbox_core::account_store::AccountConfig>> accounts();
  // Nothing when an account has the id; else "No account configured with id `<id>`"
  // (a name that matches nothing), or the file's fault as accounts() gives it.
  wrenbox_core::Status require(std::string_view id);

 private:
  wrenbox_core::account_store::AccountStore store_;
  std::mutex mutex_;
  std::optional<std::vector<wrenbox_core::account_store::AccountConfig>> last_parsed_;
  std::string logged_fault_;
};

}  // namespace wrenboxd
