// The real wrenboxd against the test harness's real Dovecot and SMTP server, driven over
// real gRPC: synchronisation, changes replayed on the server (and their failures and
// retries), outbox delivery with the Sent copy, and a stop in the middle of a flush. Mail
// is seeded and checked with the harness's independent IMAP client. Each test runs in its
// own process and so gets fresh servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <set>

#include "support/mail_daemon.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"
#include "wrenbox_core/mail_store/outbox.h"
#include "wrenbox_core/net/stop.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::append_message;
using wrenbox_core::testing::captured_mail;
using wrenbox_core::testing::imapctl;
using wrenbox_core::testing::ScriptedPeer;
using wrenbox_core::testing::server_flags;
using wrenbox_core::testing::SilentPeer;

using testing::call;

std::string message(const std::string& subject) {
  return "From: Robin <robin@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nHello.\r\n";
}

// The real daemon with one account "work" on the harness's servers.
class ServersDaemon : public testing::AccountsDaemon {
 public:
  explicit ServersDaemon(config::AccountConfig account = wrenbox_core::testing::harness_account("work"),
                         std::optional<uint64_t> sync_interval_seconds = std::nullopt)
      : ServersDaemon(std::vector<config::AccountConfig>{std::move(account)}, sync_interval_seconds) {}

  explicit ServersDaemon(std::vector<config::AccountConfig> accounts,
                         std::optional<uint64_t> sync_interval_seconds = std::nullopt,
                         const testing::DaemonProcess::Environment& environment = {})
      : AccountsDaemon(accounts_file(std::move(accounts), sync_interval_seconds), environment) {}

  // The daemon started again on the same directories, with this one account.
  void restart_with(config::AccountConfig account) { restart(accounts_file({std::move(account)}, std::nullopt)); }

  v1::SyncResponse sync(const std::string& account_id, const std::string& mailbox) {
    v1::SyncRequest request;
    request.set_account_id(account_id);
    request.set_mailbox(mailbox);
    v1::SyncResponse response;
    grpc::Status status = call(stub(), &v1::Wrenbox::Stub::Sync, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message() << process().standard_error();
    return response;
  }

  // The cached mailbox with this path; fails the test when there is none.
  std::string mailbox_hash(const std::string& path) {
    v1::ListMailboxesRequest request;
    request.set_account_id("work");
    v1::ListMailboxesResponse response;
    EXPECT_TRUE(call(stub(), &v1::Wrenbox::Stub::ListMailboxes, request, &response).ok());
    for (const auto& mailbox : response.mailboxes())
      if (mailbox.path() == path) return mailbox.hash();
    ADD_FAILURE() << "no cached mailbox " << path;
    return {};
  }

  std::vector<v1::MessageSummary> messages(const std::string& mailbox) {
    v1::ListMessagesRequest request;
    request.set_account_id("work");
    request.set_mailbox(mailbox);
    request.set_limit(500);
    v1::ListMessagesResponse response;
    grpc::Status status = call(stub(), &v1::Wrenbox::Stub::ListMessages, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {response.messages().begin(), response.messages().end()};
  }

  // The one operation with this id, succeeded ones included.
  v1::PendingOperation operation(const std::string& id) {
    v1::ListPendingOperationsRequest request;
    request.set_include_finished(true);
    v1::ListPendingOperationsResponse response;
    EXPECT_TRUE(call(stub(), &v1::Wrenbox::Stub::ListPendingOperations, request, &response).ok());
    for (const auto& operation : response.operations())
      if (operation.id() == id) return operation;
    ADD_FAILURE() << "no pending operation " << id;
    return {};
  }

  std::string enqueue_send(const std::string& subject) {
    v1::EnqueueSendRequest request;
    request.set_account_id("work");
    request.add_to("robin@example.org");
    request.set_subject(subject);
    request.set_body("Sent through the daemon.");
    v1::EnqueueSendResponse response;
    grpc::Status status = call(stub(), &v1::Wrenbox::Stub::EnqueueSend, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.outbox_id();
  }

  v1::FlushOutboxResponse flush() {
    v1::FlushOutboxResponse response;
    grpc::Status status = call(stub(), &v1::Wrenbox::Stub::FlushOutbox, v1::FlushOutboxRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message() << process().standard_error();
    return response;
  }

  std::vector<v1::OutboxEntry> outbox() {
    v1::ListOutboxRequest request;
    request.set_include_sent(true);
    v1::ListOutboxResponse response;
    EXPECT_TRUE(call(stub(), &v1::Wrenbox::Stub::ListOutbox, request, &response).ok());
    return {response.entries().begin(), response.entries().end()};
  }

 private:
  static config::AccountStoreFile accounts_file(std::vector<config::AccountConfig> accounts,
                                                std::optional<uint64_t> sync_interval_seconds) {
    config::AccountStoreFile file;
    file.accounts = std::move(accounts);
    if (sync_interval_seconds) file.daemon.sync_interval = wrenbox_core::Duration::from_seconds(*sync_interval_seconds);
    return file;
  }
};

std::string counters(const v1::FlushOutboxResponse& r) {
  return std::to_string(r.attempted()) + "/" + std::to_string(r.sent()) + "/" + std::to_string(r.failed());
}

// ----- Sync -----------------------------------------------------------------------------

TEST(ServersSyncTest, EveryMailboxThenOne) {
  imapctl({"create", "Projects"});
  append_message("INBOX", message("inbox-one"));
  append_message("INBOX", message("inbox-two"));
  append_message("Projects", message("project-one"));
  ServersDaemon daemon;

  // "*" with every account: all of the account's mailboxes.
  v1::SyncResponse all = daemon.sync("", "*");
  EXPECT_EQ(all.accounts_synced(), 1u);
  EXPECT_GE(all.mailboxes_synced(), 2u);
  EXPECT_EQ(all.messages_seen(), 3u);
  EXPECT_EQ(all.messages_stored(), 3u);
  EXPECT_TRUE(daemon.process().wait_for_error_output("Starting sync account=work mailbox=*"));
  EXPECT_EQ(daemon.messages("INBOX").size(), 2u);
  ASSERT_EQ(daemon.messages("Projects").size(), 1u);

  // One mailbox of one account: only that one is read again.
  append_message("Projects", message("project-two"));
  append_message("INBOX", message("inbox-three"));
  v1::SyncResponse one = daemon.sync("work", "Projects");
  EXPECT_EQ(one.accounts_synced(), 1u);
  EXPECT_EQ(one.mailboxes_synced(), 1u);
  EXPECT_GE(one.messages_seen(), 1u);  // an incremental pass lists only what is new
  EXPECT_EQ(one.messages_stored(), 1u);
  EXPECT_TRUE(daemon.process().wait_for_error_output("Starting sync account=work mailbox=Projects"));
  EXPECT_TRUE(daemon.process().wait_for_error_output("Finished sync account=work mailboxes=1 "));
  EXPECT_EQ(daemon.messages("Projects").size(), 2u);
  EXPECT_EQ(daemon.messages("INBOX").size(), 2u);  // not synchronised this time
}

// A server that keeps every folder under "INBOX." (INBOX.Sent, and INBOX.Archive.Sent
// beside it): the names people write for their own folders ("Sent", "Archive/Sent") mean
// those folders, in a Sync (the live listing) and in a read (the cache) alike.
TEST(ServersSyncTest, FolderNamesMeanTheUsersOwnFoldersUnderAnInboxNamespace) {
  const auto& servers = wrenbox_core::testing::mail_servers_with_inbox_namespace();
  wrenbox_core::testing::TempDir dir;
  for (const std::string folder : {"INBOX.Sent", "INBOX.Archive.Sent"}) {
    const auto file = dir / (folder + ".eml");
    std::ofstream(file) << message(folder);
    wrenbox_core::testing::imapctl_on(servers, {"append", folder, "", file.string()});
  }
  auto account = wrenbox_core::testing::harness_account("work");
  account.imap.server_port = servers.imap_port;
  account.imap.use_tls = false;
  ServersDaemon daemon(account);

  const std::pair<std::string, std::string> cases[] = {{"Sent", "INBOX.Sent"}, {"Archive/Sent", "INBOX.Archive.Sent"}};
  for (const auto& [name, folder] : cases) {
    SCOPED_TRACE(name);
    v1::SyncResponse synced = daemon.sync("work", name);
    EXPECT_EQ(synced.mailboxes_synced(), 1u);
    const auto read = daemon.messages(name);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].subject(), folder);
  }
}

// An account whose server accepts the connection and never greets holds up its own calls
// only: eight Syncs of it wait, while another account's Sync against the real Dovecot and
// a FlushOutbox through the real SMTP server answer as usual. The silent server is a
// scripted fake: no real server stalls on demand.
TEST(ServersSyncTest, StalledAccountHoldsUpNoOtherAccount) {
  auto silent_imap = std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{ScriptedPeer::Hold{}, ScriptedPeer::Close{}});
  auto stalled = wrenbox_core::testing::harness_account("stalled");
  stalled.imap.server_hostname = "127.0.0.1";
  stalled.imap.server_port = silent_imap->port();
  stalled.imap.use_tls = false;
  stalled.imap.timeout_secs = 3600;  // stuck until the test lets go
  append_message("INBOX", message("beside-the-stall"));
  ServersDaemon daemon({stalled, wrenbox_core::testing::harness_account("work")});
  daemon.enqueue_send("Past the stall");

  // Eight Syncs of the stalled account, each on its own client context so that two of
  // them can be cancelled, which must answer them at once and change nothing else. The
  // first holds the stalled connection before the others are asked; they queue behind it.
  constexpr int kStuck = 8;
  // As long as any call of this test may take: the stalled ones wait until the test lets
  // go, and the others answer long before, however loaded the machine.
  constexpr auto kLongest = std::chrono::minutes(5);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::future<grpc::Status>> stuck;
  const auto ask_stalled = [&] {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + kLongest);
    stuck.push_back(std::async(std::launch::async, [&daemon, context = contexts.back().get()] {
      v1::SyncRequest request;
      request.set_account_id("stalled");
      v1::SyncResponse response;
      return daemon.stub().Sync(context, request, &response);
    }));
  };
  // However the test ends, no call outlives it waiting on the stall.
  struct CancelAll {
    std::vector<std::unique_ptr<grpc::ClientContext>>& contexts;
    ~CancelAll() {
      for (auto& context : contexts) context->TryCancel();
    }
  } cancel_all{contexts};
  ask_stalled();
  ASSERT_TRUE(silent_imap->wait_until_held()) << daemon.process().standard_error();
  for (int i = 1; i < kStuck; ++i) ask_stalled();

  // Bounded, so that a daemon that makes them wait behind the stall fails here instead of
  // hanging.
  const auto bounded = [&](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + kLongest);
  };
  {
    grpc::ClientContext context;
    bounded(context);
    v1::SyncRequest request;
    request.set_account_id("work");
    v1::SyncResponse synced;
    grpc::Status status = daemon.stub().Sync(&context, request, &synced);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(synced.accounts_synced(), 1u);
    EXPECT_EQ(synced.messages_stored(), 1u);
  }
  {
    grpc::ClientContext context;
    bounded(context);
    v1::FlushOutboxResponse flushed;
    grpc::Status status = daemon.stub().FlushOutbox(&context, v1::FlushOutboxRequest(), &flushed);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(counters(flushed), "1/1/0");
    EXPECT_EQ(captured_mail().size(), 1u);
  }
  // Both answered while every Sync of the stalled account was still waiting.
  for (auto& call : stuck) EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  for (int i : {0, 1}) contexts[i]->TryCancel();
  for (int i : {0, 1}) EXPECT_EQ(stuck[i].get().error_code(), grpc::StatusCode::CANCELLED);

  // Let go: the held connection (of the first call, already answered) closes and later
  // attempts find nothing listening, so every remaining call ends with the account's own
  // failure: a server out of reach.
  silent_imap->stop_listening();
  silent_imap->release();
  EXPECT_EQ(silent_imap->mismatch(), "");
  silent_imap.reset();
  for (int i = 2; i < kStuck; ++i) {
    grpc::Status status = stuck[i].get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  EXPECT_EQ(daemon.sync("work", "").accounts_synced(), 1u);
}

// Messages the daemon holds for the account's INBOX; none before its first sync.
size_t cached_inbox_size(ServersDaemon& daemon, const std::string& account_id) {
  v1::ListMessagesRequest request;
  request.set_account_id(account_id);
  request.set_mailbox("INBOX");
  request.set_limit(500);
  v1::ListMessagesResponse response;
  if (!call(daemon.stub(), &v1::Wrenbox::Stub::ListMessages, request, &response).ok()) return 0;
  return static_cast<size_t>(response.messages_size());
}

// An account "silent" whose IMAP server is `peer`, waited for as long as any test runs.
config::AccountConfig silent_imap_account(const SilentPeer& peer) {
  auto silent = wrenbox_core::testing::harness_account("silent");
  silent.imap.server_hostname = "127.0.0.1";
  silent.imap.server_port = peer.port();
  silent.imap.use_tls = false;
  silent.imap.timeout_secs = 3600;
  return silent;
}

// Every second the daemon synchronises every account on its own. The IMAP server of the
// first account is a scripted fake that accepts the connection and never answers (no
// real server goes silent on demand): the other account's new mail arrives at the next
// ticks while the silent account's first run still waits for a greeting.
TEST(ServersPeriodicTest, SilentImapServerHoldsBackNoOtherAccountsPeriodicSync) {
  SilentPeer silent_imap;
  const auto silent = silent_imap_account(silent_imap);
  append_message("INBOX", message("before-the-silence"));
  ServersDaemon daemon({silent, wrenbox_core::testing::harness_account("work")}, 1);
  ASSERT_TRUE(silent_imap.wait_for_connections(1)) << daemon.process().standard_error();
  ASSERT_TRUE(wrenbox_core::testing::eventually([&] { return cached_inbox_size(daemon, "work") == 1; },
                                                std::chrono::seconds(120)))
      << daemon.process().standard_error();

  append_message("INBOX", message("during-the-silence"));
  EXPECT_TRUE(wrenbox_core::testing::eventually([&] { return cached_inbox_size(daemon, "work") == 2; },
                                                std::chrono::seconds(120)))
      << "the other account's new mail waited for the silent account";
  // The silent account's first run has not ended, and no second one was started beside it.
  EXPECT_EQ(silent_imap.connections(), 1u);
  const std::string log = daemon.process().standard_error();
  EXPECT_EQ(log.find("Finished sync account=silent"), std::string::npos) << log;
  EXPECT_EQ(log.find("Periodic sync failed"), std::string::npos) << log;
}

// A Sync of every account while the first account's IMAP server is a scripted fake that
// accepts the connection and never answers: the other account's mail is stored while the
// call still waits, and the answer, once the silent server lets go, is that account's
// failure.
TEST(ServersSyncTest, SyncOfEveryAccountStoresTheOthersMailWhileOneServerIsSilent) {
  SilentPeer silent_imap;
  const auto silent = silent_imap_account(silent_imap);
  append_message("INBOX", message("beside-the-silence"));
  ServersDaemon daemon({silent, wrenbox_core::testing::harness_account("work")});
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
  auto all = std::async(std::launch::async, [&] {
    v1::SyncResponse response;
    return daemon.stub().Sync(&context, v1::SyncRequest(), &response);
  });
  // However the test ends, the call does not outlive it.
  struct CancelAtEnd {
    grpc::ClientContext& context;
    ~CancelAtEnd() { context.TryCancel(); }
  } cancel_at_end{context};
  ASSERT_TRUE(silent_imap.wait_for_connections(1)) << daemon.process().standard_error();
  EXPECT_TRUE(wrenbox_core::testing::eventually([&] { return cached_inbox_size(daemon, "work") == 1; },
                                                std::chrono::seconds(120)));
  EXPECT_EQ(all.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  silent_imap.release();
  const grpc::Status status = all.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_EQ(silent_imap.connections(), 1u);
  EXPECT_EQ(cached_inbox_size(daemon, "work"), 1u);
}

// Every second the daemon flushes the outbox of every account on its own. The SMTP server
// of one account is a scripted fake that accepts the connection and never answers: mail
// the other account queues meanwhile goes out at the next ticks, while the silent
// account's rows are still waiting, untried, behind its first connection.
TEST(ServersPeriodicTest, SilentSmtpServerHoldsBackNoOtherAccountsPeriodicFlush) {
  SilentPeer silent_smtp;
  auto silent = wrenbox_core::testing::harness_account("silent");
  silent.smtp.server_hostname = "127.0.0.1";
  silent.smtp.server_port = silent_smtp.port();
  auto work = wrenbox_core::testing::harness_account("work");
  work.smtp.save_sent = false;
  ServersDaemon daemon({silent, work}, 1);
  const auto enqueue = [&](const std::string& account_id, const std::string& subject) {
    v1::EnqueueSendRequest request;
    request.set_account_id(account_id);
    request.add_to("robin@example.org");
    request.set_subject(subject);
    v1::EnqueueSendResponse response;
    EXPECT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::EnqueueSend, request, &response).ok());
  };
  enqueue("silent", "Stuck one");
  enqueue("silent", "Stuck two");
  ASSERT_TRUE(silent_smtp.wait_for_connections(1)) << daemon.process().standard_error();

  enqueue("work", "Past the silence");
  EXPECT_TRUE(wrenbox_core::testing::eventually([] { return captured_mail().size() == 1; }, std::chrono::seconds(120)))
      << "the other account's mail waited for the silent account";
  EXPECT_EQ(silent_smtp.connections(), 1u);
  // The oldest row is the one being handed to the silent server; the other waits untried.
  std::multiset<std::string> silent_rows;
  for (const auto& row : daemon.outbox()) {
    if (row.account_id() != "silent") continue;
    silent_rows.insert(row.status());
    EXPECT_EQ(row.attempts(), 0u) << row.last_error();
  }
  EXPECT_EQ(silent_rows, (std::multiset<std::string>{"queued", "sending"}));
}

// The server moves the account's folders under "INBOX." while the daemon runs, as an
// administrator may between two sessions: the next session learns where the user's
// folders live now, so a name relative to them ("Archive/Sent", now INBOX.Archive.Sent)
// finds its folder without a restart of the daemon.
TEST(ServersSyncTest, ALayoutChangedBetweenTwoSessionsIsLearntWithoutARestart) {
  imapctl({"create", "Archive/Sent"});
  append_message("INBOX", message("to-archive"));
  ServersDaemon daemon;
  daemon.sync("work", "*");
  ASSERT_FALSE(daemon.mailbox_hash("Archive/Sent").empty());

  wrenbox_core::testing::move_imap_server_to_inbox_namespace();
  // One listing: it hides the old layout's folders, and a name no longer means a hidden one.
  daemon.sync("work", "*");
  const std::string archive_sent = daemon.mailbox_hash("INBOX/Archive/Sent");
  ASSERT_FALSE(archive_sent.empty());
  const auto inbox = daemon.messages("INBOX");
  ASSERT_EQ(inbox.size(), 1u);

  v1::MoveMessageRequest move;
  move.set_account_id("work");
  move.set_source_mailbox_hash(daemon.mailbox_hash("INBOX"));
  move.set_destination_mailbox("Archive/Sent");
  move.set_envelope_hash(inbox[0].envelope_hash());
  v1::MoveMessageResponse moved;
  grpc::Status queued = call(daemon.stub(), &v1::Wrenbox::Stub::MoveMessage, move, &moved);
  ASSERT_TRUE(queued.ok()) << queued.error_message();
  ASSERT_TRUE(daemon.process().wait_for_error_output("Operation succeeded id=" + moved.operation_id() +
                                                     " kind=move_message attempt=1"))
      << daemon.process().standard_error();
  EXPECT_EQ(daemon.operation(moved.operation_id()).destination_mailbox_hash(), archive_sent);
  EXPECT_EQ(server_flags("INBOX.Archive.Sent").size(), 1u);
  EXPECT_TRUE(server_flags("INBOX").empty());
}

// ----- Changes replayed on the server ---------------------------------------------------

TEST(ServersChangesTest, SetFlagsSeenSucceedsAndReachesTheServer) {
  const uint64_t uid = append_message("INBOX", message("unread"));
  ServersDaemon daemon;
  daemon.sync("work", "");
  auto inbox = daemon.messages("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_FALSE(inbox[0].seen());

  v1::SetFlagsRequest request;
  request.set_account_id("work");
  request.set_mailbox_hash(daemon.mailbox_hash("INBOX"));
  request.set_envelope_hash(inbox[0].envelope_hash());
  request.set_seen(true);
  v1::SetFlagsResponse queued;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, request, &queued).ok());
  // Reads show the change at once, whether it is still queued or already done.
  EXPECT_TRUE(daemon.messages("INBOX").at(0).seen());

  const std::string id = queued.operation_id();
  ASSERT_TRUE(daemon.process().wait_for_error_output("Operation succeeded id=" + id + " kind=set_flags attempt=1"))
      << daemon.process().standard_error();
  v1::PendingOperation done = daemon.operation(id);
  EXPECT_EQ(done.status(), "succeeded");
  EXPECT_EQ(done.attempts(), 1u);
  EXPECT_EQ(done.last_error(), "");
  EXPECT_GT(done.completed_at(), 0);
  EXPECT_NE(server_flags("INBOX").at(uid).find("\\Seen"), std::string::npos);
  EXPECT_TRUE(daemon.messages("INBOX").at(0).seen());

  // Succeeded operations leave the default list.
  v1::ListPendingOperationsResponse open;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::ListPendingOperations, v1::ListPendingOperationsRequest(), &open)
                  .ok());
  EXPECT_EQ(open.operations_size(), 0);
}

// A move to a mailbox that is cached but no longer on the server waits, without using a
// try, while the listings that lack it are too close together to tell a passing gap from
// a deletion (the test Dovecot says nothing of a missing mailbox's name); it fails once a
// listing far enough after the first lacks it too, and is then retried by hand.
TEST(ServersChangesTest, FailedMoveIsRetriedAndOnlyFailedOperationsCanBe) {
  imapctl({"create", "Gone"});
  append_message("INBOX", message("to-move"));
  ServersDaemon daemon;
  daemon.sync("work", "*");
  ASSERT_FALSE(daemon.mailbox_hash("Gone").empty());
  imapctl({"delete", "Gone"});
  const std::string inbox = daemon.mailbox_hash("INBOX");
  const std::string envelope = daemon.messages("INBOX").at(0).envelope_hash();

  v1::MoveMessageRequest move;
  move.set_account_id("work");
  move.set_source_mailbox_hash(inbox);
  move.set_destination_mailbox("Gone");
  move.set_envelope_hash(envelope);
  v1::MoveMessageResponse moved;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::MoveMessage, move, &moved).ok());
  const std::string id = moved.operation_id();

  // A later change of the same account waits, queued, while the move is still open (its
  // waits are one, two, four seconds long); it cannot be retried.
  v1::SetFlagsRequest flag;
  flag.set_account_id("work");
  flag.set_mailbox_hash(inbox);
  flag.set_envelope_hash(envelope);
  flag.set_flagged(true);
  v1::SetFlagsResponse waiting;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::SetFlags, flag, &waiting).ok());
  v1::RetryPendingOperationRequest retry;
  retry.set_operation_id(waiting.operation_id());
  v1::RetryPendingOperationResponse retried;
  grpc::Status queued = call(daemon.stub(), &v1::Wrenbox::Stub::RetryPendingOperation, retry, &retried);
  EXPECT_EQ(queued.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(queued.error_message(), "Only failed operations can be retried; `" + waiting.operation_id() + "` is queued");

  // Its first try finds the folder missing from the listing and waits; the first listing
  // far enough after that still lacks it drops the folder, and the move with it.
  ASSERT_TRUE(daemon.process().wait_for_error_output("Operation failed permanently id=" + id +
                                                     " kind=move_message attempts=1"))
      << daemon.process().standard_error();
  EXPECT_TRUE(daemon.process().wait_for_error_output("Operation waits for the server id=" + id +
                                                     " kind=move_message waits=1"));
  EXPECT_EQ(daemon.process().standard_error().find("Operation will retry id=" + id), std::string::npos);
  v1::PendingOperation failed = daemon.operation(id);
  EXPECT_EQ(failed.status(), "failed");
  EXPECT_EQ(failed.attempts(), 1u);
  EXPECT_EQ(failed.last_error(), "Mailbox `Gone` is no longer on the server; the change was not applied");
  EXPECT_FALSE(failed.last_error().empty());
  EXPECT_GT(failed.completed_at(), 0);

  retry.set_operation_id(id);
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::RetryPendingOperation, retry, &retried).ok());
  ASSERT_TRUE(retried.has_operation());
  EXPECT_EQ(retried.operation().id(), id);
  EXPECT_EQ(retried.operation().status(), "queued");
  EXPECT_EQ(retried.operation().attempts(), 0u);
  EXPECT_EQ(retried.operation().last_error(), "");
  EXPECT_EQ(retried.operation().completed_at(), 0);
  EXPECT_TRUE(daemon.process().wait_for_error_output("Queued operation id=" + id + " kind=move_message"));
  // The message never left the INBOX on the server.
  EXPECT_EQ(server_flags("INBOX").size(), 1u);
}

// ----- Outbox ---------------------------------------------------------------------------

TEST(ServersOutboxTest, FlushDeliversOnceWithASentCopy) {
  ServersDaemon daemon;
  const std::string id = daemon.enqueue_send("Delivered once");
  EXPECT_EQ(counters(daemon.flush()), "1/1/0");

  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].data.find("Subject: Delivered once"), std::string::npos) << mail[0].data;
  EXPECT_NE(mail[0].meta_json.find("robin@example.org"), std::string::npos) << mail[0].meta_json;
  auto rows = daemon.outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id(), id);
  EXPECT_EQ(rows[0].status(), "sent");
  EXPECT_EQ(rows[0].attempts(), 1u);
  EXPECT_GT(rows[0].sent_at(), 0);

  auto sent = server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(wrenbox_core::testing::server_message("Sent", sent.begin()->first).find("Subject: Delivered once"),
            std::string::npos);
  EXPECT_NE(sent.begin()->second.find("\\Seen"), std::string::npos);

  // Nothing is sent twice.
  EXPECT_EQ(counters(daemon.flush()), "0/0/0");
  EXPECT_EQ(captured_mail().size(), 1u);
}

// The harness's SMTP server refuses "refuse-permanently@…" for good. The message reaches
// the other recipient and counts as sent, and the flush's answer says who did not get it.
TEST(ServersOutboxTest, FlushAnswerNamesTheRecipientTheServerRefused) {
  ServersDaemon daemon;
  v1::EnqueueSendRequest request;
  request.set_account_id("work");
  request.add_to("robin@example.org");
  request.add_to("refuse-permanently@example.org");
  request.set_subject("Partly delivered");
  request.set_body("One of you will not get this.");
  v1::EnqueueSendResponse queued;
  ASSERT_TRUE(call(daemon.stub(), &v1::Wrenbox::Stub::EnqueueSend, request, &queued).ok());

  const v1::FlushOutboxResponse flushed = daemon.flush();
  EXPECT_EQ(counters(flushed), "1/1/0");
  ASSERT_EQ(flushed.refused_size(), 1) << flushed.DebugString();
  EXPECT_EQ(flushed.refused(0).outbox_id(), queued.outbox_id());
  EXPECT_EQ(flushed.refused(0).account_id(), "work");
  ASSERT_EQ(flushed.refused(0).refusals_size(), 1);
  EXPECT_EQ(flushed.refused(0).refusals(0),
            "RCPT TO <refuse-permanently@example.org> refused: 550 5.1.1 <refuse-permanently@example.org>: "
            "Recipient address rejected: User unknown");
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].meta_json.find("\"rcpt_tos\": [\"robin@example.org\"]"), std::string::npos) << mail[0].meta_json;

  // Reported once: the row is sent, and the next flush has nothing to say about it.
  const v1::FlushOutboxResponse again = daemon.flush();
  EXPECT_EQ(counters(again), "0/0/0");
  EXPECT_EQ(again.refused_size(), 0);
  EXPECT_EQ(captured_mail().size(), 1u);
}

TEST(ServersOutboxTest, ClosedSmtpPortFailsTheOldestRowAndTheOthersWaitUntried) {
  auto account = wrenbox_core::testing::harness_account("work");
  account.smtp.server_hostname = "127.0.0.1";
  account.smtp.server_port = static_cast<uint16_t>(testing::free_port());  // nothing listens there
  ServersDaemon daemon(account);
  const std::string oldest = daemon.enqueue_send("Never out");
  daemon.enqueue_send("Never out either");

  // The oldest row meets the closed port at every flush and keeps its error; the row
  // behind it waits, untried, instead of failing on a connection of its own.
  EXPECT_EQ(counters(daemon.flush()), "1/0/1");
  EXPECT_EQ(counters(daemon.flush()), "1/0/1");
  for (const auto& row : daemon.outbox()) {
    const bool tried = row.id() == oldest;
    EXPECT_EQ(row.status(), tried ? "failed" : "queued");
    EXPECT_EQ(row.attempts(), tried ? 2u : 0u);
    EXPECT_EQ(row.last_error().empty(), !tried);
    EXPECT_EQ(row.sent_at(), 0);
  }
  EXPECT_TRUE(captured_mail().empty());
}

// Two client flushes and the periodic one (every second here) over the same five queued
// messages: each message goes out exactly once.
TEST(ServersOutboxTest, OverlappingFlushesDeliverEachMessageOnce) {
  auto account = wrenbox_core::testing::harness_account("work");
  account.smtp.save_sent = false;
  ServersDaemon daemon(account, 1);
  std::set<std::string> subjects;
  for (int i = 0; i < 5; ++i) {
    subjects.insert("Overlap " + std::to_string(i));
    daemon.enqueue_send("Overlap " + std::to_string(i));
  }
  auto first = std::async(std::launch::async, [&] { return daemon.flush(); });
  auto second = std::async(std::launch::async, [&] { return daemon.flush(); });
  const v1::FlushOutboxResponse a = first.get(), b = second.get();
  EXPECT_TRUE(daemon.process().wait_for_error_output("Periodic outbox flush tick"));
  // A flush waits for the one in progress, so once this one is done every earlier one
  // (the periodic flush included) is too.
  daemon.flush();

  EXPECT_LE(a.sent() + b.sent(), 5u);
  EXPECT_EQ(a.failed() + b.failed(), 0u);
  auto mail = captured_mail();
  std::multiset<std::string> delivered;
  for (const auto& captured : mail) {
    for (const auto& subject : subjects)
      if (captured.data.find("Subject: " + subject + "\r\n") != std::string::npos) delivered.insert(subject);
  }
  EXPECT_EQ(mail.size(), 5u);
  EXPECT_EQ(delivered, std::multiset<std::string>(subjects.begin(), subjects.end()));
  for (const auto& row : daemon.outbox()) {
    EXPECT_EQ(row.status(), "sent");
    EXPECT_EQ(row.attempts(), 1u);
  }
}

// A stop signal while a flush is sending: the flush ends, its reply is complete, and the
// daemon exits normally. The slow SMTP server is a scripted fake: no real server can be
// held in the middle of a transaction on demand.
TEST(ServersOutboxTest, StopDuringASlowFlushAnswersInFullAndExitsNormally) {
  using S = ScriptedPeer;
  ScriptedPeer slow_smtp({S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"},
                          S::Expect{"MAIL FROM:"}, S::Send{"250 ok\r\n"}, S::Expect{"RCPT TO:<robin@example.org>"},
                          S::Send{"250 ok\r\n"}, S::Expect{"DATA"}, S::Send{"354 go ahead\r\n"},
                          S::ReadUntil{".\r\n"}, S::Hold{}, S::Send{"250 accepted\r\n"}, S::Expect{"QUIT"},
                          S::Send{"221 bye\r\n"}, S::Close{}});
  auto account = wrenbox_core::testing::harness_account("work");
  account.smtp.server_hostname = "127.0.0.1";
  account.smtp.server_port = slow_smtp.port();
  account.smtp.require_auth = false;
  account.smtp.save_sent = false;
  ServersDaemon daemon(account);
  const std::string id = daemon.enqueue_send("Slow");

  auto flushed = std::async(std::launch::async, [&] { return daemon.flush(); });
  ASSERT_TRUE(slow_smtp.wait_until_held()) << slow_smtp.mismatch();
  daemon.process().send_signal(SIGTERM);
  ASSERT_TRUE(daemon.process().wait_for_error_output("Received SIGTERM shutdown signal"));
  slow_smtp.release();

  EXPECT_EQ(counters(flushed.get()), "1/1/0");
  EXPECT_EQ(daemon.process().wait_exit(), 0) << daemon.process().standard_error();
  EXPECT_EQ(slow_smtp.mismatch(), "");
  const std::string log = daemon.process().standard_error();
  EXPECT_NE(log.find("wrenboxd stopped"), std::string::npos) << log;
  EXPECT_LT(log.find("Received SIGTERM shutdown signal"), log.find("wrenboxd stopped"));
}

// A scripted fake SMTP server that takes one message and holds its answer to the final
// dot until the test lets go, as one that scans the message might (no real server holds
// on demand); a later connection is refused, as it comes after the script.
std::vector<ScriptedPeer::Step> holding_its_answer() {
  using S = ScriptedPeer;
  return {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"}, S::Expect{"MAIL FROM:"},
          S::Send{"250 ok\r\n"}, S::Expect{"RCPT TO:<robin@example.org>"}, S::Send{"250 ok\r\n"},
          S::Expect{"DATA"}, S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Hold{},
          S::Send{"250 accepted\r\n"}, S::Close{}};
}

config::AccountConfig sending_through(const ScriptedPeer& peer) {
  auto account = wrenbox_core::testing::harness_account("work");
  account.smtp.server_hostname = "127.0.0.1";
  account.smtp.server_port = peer.port();
  account.smtp.require_auth = false;
  account.smtp.save_sent = false;
  return account;
}

// The account on the harness's real SMTP server, named by the address the scripted peers
// listen on, as sending_through names it: the same login, so a message written under
// sending_through goes through it.
config::AccountConfig the_real_server_for_the_same_login() {
  auto account = wrenbox_core::testing::harness_account("work");
  account.smtp.server_hostname = "127.0.0.1";
  return account;
}

v1::OutboxEntry outbox_row(ServersDaemon& daemon, const std::string& id) {
  for (auto& row : daemon.outbox())
    if (row.id() == id) return row;
  ADD_FAILURE() << "no outbox row " << id;
  return {};
}

grpc::Status remove_from_outbox(ServersDaemon& daemon, const std::string& id) {
  v1::DeleteOutboxMessageRequest request;
  request.set_outbox_id(id);
  v1::DeleteOutboxMessageResponse response;
  return call(daemon.stub(), &v1::Wrenbox::Stub::DeleteOutboxMessage, request, &response);
}

// How many of the messages the scripted peer received (one per DATA it read to the end).
size_t copies_taken(ScriptedPeer& peer) {
  size_t copies = 0;
  for (const auto& line : peer.received())
    if (line == ".\r\n") ++copies;
  return copies;
}

// A stop while the server holds its answer to the end of the message: the wait already
// running wakes, the answer gets the stop's grace (shortened here) and no more, and the
// daemon exits while the server still holds it. The row is recorded as unanswered, never
// as sent, and the next flush (to the real server) sends the message again: at least once.
TEST(ServersOutboxTest, StopWhileTheServerHoldsItsAnswerExitsAndTheNextFlushSendsTheMessageAgain) {
  ScriptedPeer holding(holding_its_answer());
  ServersDaemon daemon({sending_through(holding)}, std::nullopt, {{"WRENBOXD_STOP_GRACE_MS", "100"}});
  const std::string id = daemon.enqueue_send("Held at stop");
  auto flushed = std::async(std::launch::async, [&] { return daemon.flush(); });
  ASSERT_TRUE(holding.wait_until_held()) << holding.mismatch();
  EXPECT_EQ(outbox_row(daemon, id).status(), "sending");

  daemon.process().send_signal(SIGTERM);
  const int exit_status = daemon.process().wait_exit();
  // Still holding: the test lets go only now.
  holding.release();
  EXPECT_EQ(exit_status, 0) << daemon.process().standard_error();
  EXPECT_EQ(counters(flushed.get()), "1/0/1");
  EXPECT_EQ(copies_taken(holding), 1u);
  const std::string log = daemon.process().standard_error();
  EXPECT_NE(log.find("wrenboxd stopped"), std::string::npos) << log;

  daemon.restart_with(the_real_server_for_the_same_login());
  auto unanswered = outbox_row(daemon, id);
  EXPECT_EQ(unanswered.status(), "failed");
  EXPECT_EQ(unanswered.attempts(), 1u);
  EXPECT_NE(unanswered.last_error().find(wrenbox_core::net::kStoppedUnansweredText), std::string::npos)
      << unanswered.last_error();
  EXPECT_EQ(counters(daemon.flush()), "1/1/0");
  EXPECT_EQ(outbox_row(daemon, id).status(), "sent");
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].data.find("Subject: Held at stop\r\n"), std::string::npos);
}

// A daemon killed while the server holds its answer leaves the row claimed ("sending");
// the next start queues it again at once, before any flush, and a flush sends it. While
// it is in the server's hands it cannot be removed, another queued row of the account
// can, at once; once sent it cannot be removed either.
TEST(ServersOutboxTest, RowLeftSendingByAKilledDaemonReadsQueuedRightAfterStartUp) {
  ScriptedPeer holding(holding_its_answer());
  ServersDaemon daemon(sending_through(holding));
  const std::string held = daemon.enqueue_send("Held when killed");
  const std::string behind = daemon.enqueue_send("Queued behind it");
  auto flushed = std::async(std::launch::async, [&] {
    v1::FlushOutboxResponse response;
    return call(daemon.stub(), &v1::Wrenbox::Stub::FlushOutbox, v1::FlushOutboxRequest(), &response);
  });
  ASSERT_TRUE(holding.wait_until_held()) << holding.mismatch();

  grpc::Status being_sent = remove_from_outbox(daemon, held);
  EXPECT_EQ(being_sent.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(being_sent.error_message(), "Outbox message `" + held + "` is being sent; its outcome decides whether it can be removed");
  EXPECT_TRUE(remove_from_outbox(daemon, behind).ok());
  auto rows = daemon.outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id(), held);
  EXPECT_EQ(rows[0].status(), "sending");

  daemon.process().send_signal(SIGKILL);
  daemon.process().wait_exit();
  holding.release();
  EXPECT_FALSE(flushed.get().ok());

  daemon.restart_with(the_real_server_for_the_same_login());
  auto queued = outbox_row(daemon, held);
  EXPECT_EQ(queued.status(), "queued");
  EXPECT_EQ(queued.attempts(), 1u);
  EXPECT_EQ(queued.last_error(), wrenbox_core::mail_store::kInterruptedSendText);
  EXPECT_EQ(counters(daemon.flush()), "1/1/0");
  EXPECT_EQ(outbox_row(daemon, held).status(), "sent");
  EXPECT_EQ(captured_mail().size(), 1u);
  EXPECT_EQ(copies_taken(holding), 1u);

  grpc::Status already_sent = remove_from_outbox(daemon, held);
  EXPECT_EQ(already_sent.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(already_sent.error_message(), "Outbox message `" + held + "` was already sent");
}

}  // namespace
}  // namespace wrenboxd
