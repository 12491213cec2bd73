// The start every helper program shares: logging, then the store and the accounts file
// named by its first three arguments (DATABASE_FILE MAIL_DIR ACCOUNTS_FILE), the store
// opened and migrated as the daemon does.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::testing {

struct ProgramStore {
  mail_store::MailStore store;
  account_store::AccountStore accounts;
};

// Nothing, after the fatal report on standard error, when the store cannot be opened.
inline std::optional<ProgramStore> open_program_store(char** argv) {
  logging::initialize_logging();
  ProgramStore opened{mail_store::MailStore(argv[1], argv[2]),
                      account_store::AccountStore{std::filesystem::path(argv[3])}};
  if (auto initialized = opened.store.initialize(); !initialized) {
    std::fputs(initialized.error().fatal_report().c_str(), stderr);
    return std::nullopt;
  }
  return opened;
}

}  // namespace wrenbox_core::testing
