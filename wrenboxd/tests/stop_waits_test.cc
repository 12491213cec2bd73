// A stop of the real wrenboxd while its mail work waits on something other than a mail
// server: a password command that runs on (IMAP at a sync, SMTP at a flush) and a name
// server that never answers. The daemon must end the command, with what it started, and
// leave the lookup, instead of waiting out their own limits. Each limit here is far longer
// than the patience of the test's waits, which exist to fail instead of hanging.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "support/processes.h"
#include "support/silent_name_server.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using testing::call;

grpc::Status sync_work(v1::Wrenbox::Stub& stub) {
  v1::SyncRequest request;
  request.set_account_id("work");
  v1::SyncResponse response;
  return call(stub, &v1::Wrenbox::Stub::Sync, request, &response);
}

// Whether a sync ended without its work done: it fails.
bool sync_cut_short(v1::Wrenbox::Stub& stub) { return !sync_work(stub).ok(); }

// Whether a flush ended without its work done: its one message failed (to be sent again).
bool flush_cut_short(v1::Wrenbox::Stub& stub) {
  v1::FlushOutboxResponse response;
  const grpc::Status status = call(stub, &v1::Wrenbox::Stub::FlushOutbox, v1::FlushOutboxRequest(), &response);
  return status.ok() && response.failed() == 1 && response.sent() == 0;
}

grpc::Status enqueue_send(v1::Wrenbox::Stub& stub) {
  v1::EnqueueSendRequest request;
  request.set_account_id("work");
  request.add_to("robin@example.org");
  request.set_subject("Waiting for a password");
  request.set_body("Hello.");
  v1::EnqueueSendResponse response;
  return call(stub, &v1::Wrenbox::Stub::EnqueueSend, request, &response);
}

config::AccountStoreFile one_account(config::AccountConfig account) {
  config::AccountStoreFile file;
  file.accounts = {std::move(account)};
  return file;
}

// Which server's password comes from the command, and the call that makes the daemon run it.
struct PasswordCase {
  const char* name;
  bool imap;  // else SMTP
  bool (*cut_short)(v1::Wrenbox::Stub&);  // makes the call; whether its work was left undone
};

void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

class StopDuringPasswordCommandTest : public ::testing::TestWithParam<PasswordCase> {};

// The command starts a sleeper of its own and waits for it; its 60 s limit is longer than
// the patience, so only the stop can end it in time, and the sleeper must die with it.
TEST_P(StopDuringPasswordCommandTest, EndsTheCommandAndWhatItStarted) {
  wrenbox_core::testing::TempDir dir;
  const auto sleeper_pid = dir / "sleeper.pid";
  const auto command = config::PasswordSource::command("sleep 3600 & echo $! > " + sleeper_pid.string() + "; wait");
  auto account = wrenbox_core::testing::harness_account("work");
  (GetParam().imap ? account.imap.server_password : account.smtp.server_password) = command;
  testing::AccountsDaemon daemon(one_account(account));
  if (!GetParam().imap) {
    ASSERT_TRUE(enqueue_send(daemon.stub()).ok());
  }

  auto called = std::async(std::launch::async, [&] { return GetParam().cut_short(daemon.stub()); });
  const pid_t sleeper = wrenbox_core::testing::pid_written_to(sleeper_pid);
  ASSERT_GT(sleeper, 0) << daemon.process().standard_error();

  daemon.process().send_signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait_exit(), 0) << daemon.process().standard_error();
  ASSERT_EQ(called.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(called.get()) << "the work cannot have been done";
  EXPECT_TRUE(wrenbox_core::testing::eventually([&] { return wrenbox_core::testing::process_ended(sleeper); }))
      << "the command's own child outlived the stop";
  EXPECT_NE(daemon.process().standard_error().find("wrenboxd stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, StopDuringPasswordCommandTest,
                         ::testing::Values(PasswordCase{"ImapAtASync", true, &sync_cut_short},
                                           PasswordCase{"SmtpAtAFlush", false, &flush_cut_short}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync whose server's name is looked up from a name server that never answers (the
// resolver told to wait 30 s, five times over): the stop leaves the lookup.
TEST(StopDuringNameLookupTest, DoesNotWaitForTheNameServer) {
  wrenbox_core::testing::SilentNameServer name_server;
  if (!name_server.usable()) GTEST_SKIP() << name_server.why();
  auto account = wrenbox_core::testing::harness_account("work");
  account.imap.server_hostname = "mail.never-answers.test";
  account.imap.use_tls = false;
  testing::TestHome home;
  auto saved = config::AccountStore(home.accounts_file()).save_file(one_account(account));
  ASSERT_TRUE(saved) << saved.error().chain_text();
  const std::string address = testing::loopback(testing::free_port());
  testing::DaemonProcess daemon(home, {"--listen", address}, {}, name_server.launcher());
  ASSERT_TRUE(testing::wait_until_serving(address)) << daemon.standard_error();
  auto stub = testing::connect(address);

  auto synced = std::async(std::launch::async, [&] { return sync_work(*stub); });
  ASSERT_TRUE(wrenbox_core::testing::eventually([&] { return name_server.queries() > 0; }))
      << daemon.standard_error();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.standard_error();
  ASSERT_EQ(synced.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_FALSE(synced.get().ok()) << "the sync cannot have succeeded";
  EXPECT_NE(daemon.standard_error().find("wrenboxd stopped"), std::string::npos) << daemon.standard_error();
}

}  // namespace
}  // namespace wrenboxd
