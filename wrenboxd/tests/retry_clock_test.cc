// A change's next try as the real wrenboxd keeps it while the wall clock steps, over real
// gRPC, against the harness's real Dovecot behind a scripted relay that refuses a command
// for now. The daemon runs under a stepped clock (libfaketime): the wall clock steps as NTP
// steps it after a suspend, and the monotonic clocks go on, as they do then. Each test runs
// in its own process and so gets fresh servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "support/rewriting_relay.h"
#include "support/stepped_clock.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::eventually;
using wrenbox_core::testing::RewritingRelay;

config::AccountStoreFile accounts_behind(uint16_t relay_port) {
  auto account = wrenbox_core::testing::harness_account_behind_relay("work", relay_port);
  config::AccountStoreFile file;
  file.accounts = {std::move(account)};
  return file;
}

std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

// The server refuses the star for now twice; once the daemon has recorded the second
// refusal, and with it the next try two seconds on, the wall clock steps back a day. The
// next try still comes after those two seconds, not a day later, and the star is made. A read
// mark of the same message, queued behind the star, says over gRPC what it waits for.
TEST(RetryClockTest, ARefusedChangesRetryIsNotPushedADayAheadByTheClockSteppingBack) {
  wrenbox_core::testing::mail_servers();
  const uint64_t uid = wrenbox_core::testing::append_message("INBOX", message("stepped"));
  auto refusals = std::make_shared<std::atomic<int>>(2);
  RewritingRelay relay(wrenbox_core::testing::mail_servers().imap_port,
                       [refusals](std::string_view line) -> std::optional<std::string> {
                         const std::string_view command = line.substr(line.find(' ') + 1);
                         if (!command.starts_with("UID STORE ") || refusals->fetch_sub(1) <= 0) return std::nullopt;
                         return "NO [UNAVAILABLE] Try again later (scripted)";
                       });
  ASSERT_TRUE(testing::SteppedClock::available());
  testing::SteppedClock clock;
  // Each wait of a change is a debug line once the account's first wait was warned of; the
  // test watches for the second.
  testing::AccountsDaemon daemon(accounts_behind(relay.port()), {{"WRENBOX_LOG", "info,mutation=debug"}},
                                 clock.launcher());

  v1::SyncRequest sync;
  sync.set_account_id("work");
  v1::SyncResponse synced;
  ASSERT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::Sync, sync, &synced).ok())
      << daemon.process().standard_error();
  auto listing = testing::of_account<v1::ListMessagesRequest>("work");
  listing.set_mailbox("INBOX");
  v1::ListMessagesResponse listed;
  ASSERT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::ListMessages, listing, &listed).ok());
  ASSERT_EQ(listed.messages_size(), 1);
  const v1::MessageSummary& summary = listed.messages(0);

  auto star = testing::of_account<v1::SetFlagsRequest>("work");
  star.set_mailbox_hash(summary.mailbox_hash());
  star.set_envelope_hash(summary.envelope_hash());
  star.set_flagged(true);
  v1::SetFlagsResponse starred;
  ASSERT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, star, &starred).ok());
  auto read = star;
  read.clear_flagged();
  read.set_seen(true);
  v1::SetFlagsResponse marked;
  ASSERT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, read, &marked).ok());

  auto operations = [&] {
    auto request = testing::of_account<v1::ListPendingOperationsRequest>("work");
    request.set_include_finished(true);
    v1::ListPendingOperationsResponse response;
    EXPECT_TRUE(testing::call(daemon.stub(), &v1::Wrenbox::Stub::ListPendingOperations, request, &response).ok());
    std::map<std::string, v1::PendingOperation> by_id;
    for (const auto& operation : response.operations()) by_id[operation.id()] = operation;
    return by_id;
  };
  ASSERT_TRUE(daemon.process().wait_for_error_output(" waits=2 ", std::chrono::seconds(120)))
      << daemon.process().standard_error();
  clock.step(-std::chrono::hours(24));
  {
    auto held = operations()[marked.operation_id()];
    EXPECT_EQ(held.status(), "queued");
    EXPECT_EQ(held.waits_for(), "Waits for the earlier flag change of this message");
    EXPECT_EQ(held.waits_for_operation_id(), starred.operation_id());
  }

  EXPECT_TRUE(eventually([&] {
    auto all = operations();
    return all[starred.operation_id()].status() == "succeeded" && all[marked.operation_id()].status() == "succeeded";
  }, std::chrono::minutes(2))) << daemon.process().standard_error();
  auto done = operations()[starred.operation_id()];
  EXPECT_EQ(done.waits_for(), "");
  const std::string flags = wrenbox_core::testing::server_flags("INBOX").at(uid);
  EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
}

}  // namespace
}  // namespace wrenboxd
