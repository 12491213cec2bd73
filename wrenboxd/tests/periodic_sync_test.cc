// The periodic synchronisation task driving the real SyncEngine against a real Dovecot:
// the first run comes one interval after the start, and a new interval restarts the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "periodic.h"
#include "support/mail_servers.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenboxd {
namespace {

using namespace std::chrono_literals;
using wrenbox_core::account_store::AccountConfig;
using wrenbox_core::account_store::AccountStore;
using wrenbox_core::account_store::AccountStoreFile;
using wrenbox_core::logging::LogCapture;
using wrenbox_core::sync::SyncEngine;

class PeriodicSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wrenbox_core::testing::append_message(
        "INBOX", "From: ann@example.org\r\nSubject: tick\r\nMessage-ID: <tick@example.org>\r\n\r\nHi\r\n");
    AccountStoreFile file;
    file.accounts = {wrenbox_core::testing::harness_account("work")};
    ASSERT_TRUE(accounts_.save_file(file));
    ASSERT_TRUE(store_.initialize());
  }

  // The account list and the account's pass the daemon injects; the pass also tells the
  // test when it ran.
  PassAccounts accounts() {
    return [this] { return engine_.account_ids(); };
  }
  AccountPass pass() {
    return [this](const std::string& account_id) -> wrenbox_core::Status {
      auto report = engine_.sync(account_id, std::nullopt);
      std::lock_guard lock(mutex_);
      ran_at_ = std::chrono::steady_clock::now();
      ran_.notify_all();
      if (!report) return wrenbox_core::fail(report.error());
      return {};
    };
  }

  std::chrono::steady_clock::time_point wait_for_run() {
    std::unique_lock lock(mutex_);
    ran_.wait(lock, [&] { return ran_at_.has_value(); });
    return *ran_at_;
  }

  wrenbox_core::testing::TempDir dir_;
  AccountStore accounts_{dir_ / "accounts.toml"};
  wrenbox_core::mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  SyncEngine engine_{store_, accounts_};
  std::mutex mutex_;
  std::condition_variable ran_;
  std::optional<std::chrono::steady_clock::time_point> ran_at_;
};

TEST_F(PeriodicSyncTest, FirstRunComesOneIntervalAfterStart) {
  LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  auto [sender, receiver] = interval_channel(1s);
  PeriodicTask task = spawn_periodic_sync(accounts(), pass(), std::move(receiver));
  EXPECT_GE(wait_for_run() - started, 1s);
  EXPECT_TRUE(capture.contains("Periodic sync tick", "sync"));
  EXPECT_TRUE(capture.contains("Starting sync account=work mailbox=INBOX", "sync"));
  auto listed = store_.list_messages("work", std::nullopt, 50, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(PeriodicSyncTest, NewIntervalRestartsTheWait) {
  LogCapture capture;
  auto [sender, receiver] = interval_channel(24h);
  PeriodicTask task = spawn_periodic_sync(accounts(), pass(), std::move(receiver));
  const auto sent = std::chrono::steady_clock::now();
  // Without the restart the first run would be a day away. (The task may also read the
  // new value before its wait begins; either way the run comes one new interval later.
  // The restart's log line is checked through the daemon binary in its settings tests.)
  sender.send_replace(1s);
  EXPECT_GE(wait_for_run() - sent, 1s);
  EXPECT_TRUE(capture.contains("Finished sync account=work", "sync"));
}

}  // namespace
}  // namespace wrenboxd
