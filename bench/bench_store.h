// A benchmark's own mail store and accounts file in a temporary directory, beside the
// test harness's running mail servers, and the polling wait the benchmarks time their
// steps with.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_servers.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_bench {

struct BenchStore {
  wrenbox_core::testing::TempDir dir;
  wrenbox_core::mail_store::MailStore store{dir / "wrenbox.sqlite3", dir / "mail"};
  wrenbox_core::account_store::AccountStore accounts{dir / "accounts.toml"};

  // The database file, the mail directory and the accounts file, in the order the test
  // programs (flush_outbox, replay_daemon) take them.
  std::vector<std::string> program_arguments() const {
    return {(dir / "wrenbox.sqlite3").string(), (dir / "mail").string(), (dir / "accounts.toml").string()};
  }
};

// Starts the mail servers (and trusts their CA), then an initialised store whose accounts
// file holds the one account; nothing when either cannot be written.
inline std::unique_ptr<BenchStore> open_bench_store(const wrenbox_core::account_store::AccountConfig& account) {
  wrenbox_core::testing::mail_servers();
  auto opened = std::make_unique<BenchStore>();
  if (!opened->store.initialize()) return nullptr;
  wrenbox_core::account_store::AccountStoreFile file;
  file.accounts = {account};
  if (!opened->accounts.save_file(file)) return nullptr;
  return opened;
}

// Polls every half millisecond until the condition holds (true) or the limit passes (false).
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace wrenbox_bench
