// The real wrenboxd, over real gRPC, with an account whose IMAP server is hostile: one
// that drips a byte now and then while a stop signal comes, and one that lists a mailbox
// name that is not UTF-8. No real server does either on demand, so the server is a
// scripted fake (ScriptedPeer).
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "support/raw_http2_client.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::ScriptedPeer;
using S = ScriptedPeer;
using testing::call;

// The real daemon with one account "work" whose IMAP server is the scripted peer.
class HostileServerDaemon : public testing::AccountsDaemon {
 public:
  HostileServerDaemon(uint16_t imap_port, uint64_t timeout_secs, const testing::DaemonProcess::Environment& more = {})
      : AccountsDaemon(accounts_file(imap_port, timeout_secs), more) {}

  grpc::Status sync() {
    v1::SyncRequest request;
    request.set_account_id("work");
    v1::SyncResponse response;
    return call(stub(), &v1::Wrenbox::Stub::Sync, request, &response);
  }

 private:
  static config::AccountStoreFile accounts_file(uint16_t imap_port, uint64_t timeout_secs) {
    auto account = wrenbox_core::testing::harness_account("work");
    account.imap.server_hostname = "127.0.0.1";
    account.imap.server_port = imap_port;
    account.imap.use_tls = false;
    account.imap.use_deflate = false;
    account.imap.timeout_secs = timeout_secs;
    config::AccountStoreFile file;
    file.accounts = {std::move(account)};
    return file;
  }
};

// Greeting and LOGIN as the daemon's IMAP client sends them.
std::vector<ScriptedPeer::Step> greeting_and_login() {
  return {S::Send{"* OK [CAPABILITY IMAP4rev1] hostile fake ready\r\n"}, S::Expect{"W1 LOGIN"},
          S::Send{"W1 OK [CAPABILITY IMAP4rev1] logged in\r\n"}};
}

// SIGTERM while a sync waits on a server that drips one byte a second: the daemon cuts the
// connection and exits. The account's time-out is far longer than the patience below, so
// only the cut (not the time-out) can make the daemon exit in time; the patience exists to
// fail instead of hanging.
TEST(HostileServerDaemonTest, StopDuringASyncHeldByADrippingServerExitsPromptly) {
  auto script = greeting_and_login();
  script.insert(script.end(), {S::Expect{"W2 LIST"}, S::Hold{}, S::Drip{std::string(3600, '*'), std::chrono::seconds(1)}});
  ScriptedPeer dripping(script);
  HostileServerDaemon daemon(dripping.port(), 3600);
  auto synced = std::async(std::launch::async, [&] { return daemon.sync(); });
  ASSERT_TRUE(dripping.wait_until_held()) << dripping.mismatch();
  dripping.release();

  daemon.process().send_signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait_exit(std::chrono::seconds(60)), 0) << daemon.process().standard_error();
  ASSERT_EQ(synced.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(synced.get().ok()) << "the sync cannot have succeeded";
  const std::string log = daemon.process().standard_error();
  EXPECT_NE(log.find("wrenboxd stopped"), std::string::npos) << log;
}

// Sync calls queued behind one that a slow server holds, whose client then leaves: when
// their turn comes they are dropped unrun, each with one DEBUG line, and nothing is logged
// as a failure of the daemon's.
TEST(HostileServerDaemonTest, CallsWhoseClientLeftBeforeTheirTurnAreDroppedQuietly) {
  auto script = greeting_and_login();
  script.insert(script.end(), {S::Expect{"W2 LIST"}, S::Hold{}, S::Send{"W2 NO listing refused\r\n"}, S::Close{}});
  ScriptedPeer slow(script);
  HostileServerDaemon daemon(slow.port(), 60, {{"WRENBOX_LOG", "debug"}});
  auto synced = std::async(std::launch::async, [&] { return daemon.sync(); });
  ASSERT_TRUE(slow.wait_until_held()) << slow.mismatch();

  constexpr int kLeaving = 3;
  {
    testing::RawHttp2Client leaving(daemon.address());
    v1::SyncRequest request;
    request.set_account_id("work");
    for (int i = 0; i < kLeaving; ++i) {
      leaving.send_data(leaving.open("Sync"), testing::grpc_message(request.SerializeAsString()), true);
    }
    leaving.round_trip();  // the daemon has queued the three calls
  }
  // Answered on a new connection after the daemon has seen the first one close, which was
  // before this one opened.
  testing::RawHttp2Client other(daemon.address());
  EXPECT_EQ(other.call("Health", testing::grpc_message("")).status(), 0);

  slow.release();
  ASSERT_EQ(synced.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_FALSE(synced.get().ok()) << "the server refused the listing";
  EXPECT_TRUE(daemon.process().wait_for_error_output_times("Dropped a sync call unrun: its client has gone", kLeaving))
      << daemon.process().standard_error();
  const std::string log = daemon.process().standard_error();
  EXPECT_EQ(log.find("panicked"), std::string::npos) << log;
}

// A mailbox name in Latin-1 and one in modified UTF-7: the listing shows both as UTF-8 (the
// first with U+FFFD for the byte that is not UTF-8), and a gRPC client reads it.
TEST(HostileServerDaemonTest, MailboxNamesThatAreNotUtf8AreListedReadably) {
  auto script = greeting_and_login();
  script.insert(script.end(), {S::Expect{"W2 LIST"},
                               S::Send{"* LIST (\\Noselect) \"/\" \"Caf\xe9\"\r\n"
                                       "* LIST (\\Noselect) \"/\" \"Entw&APw-rfe\"\r\nW2 OK listed\r\n"},
                               S::Close{}});
  ScriptedPeer lister(script);
  HostileServerDaemon daemon(lister.port(), 20);
  // The pass itself fails (this server has no INBOX to sync), after the listing is stored.
  (void)daemon.sync();

  v1::ListMailboxesRequest request;
  request.set_account_id("work");
  v1::ListMailboxesResponse response;
  grpc::Status status = call(daemon.stub(), &v1::Wrenbox::Stub::ListMailboxes, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::set<std::string> paths;
  for (const auto& mailbox : response.mailboxes()) paths.insert(mailbox.path());
  EXPECT_EQ(paths, (std::set<std::string>{"Caf\uFFFD", "Entw\u00FCrfe"}));
  EXPECT_EQ(lister.mismatch(), "");
}

}  // namespace
}  // namespace wrenboxd
