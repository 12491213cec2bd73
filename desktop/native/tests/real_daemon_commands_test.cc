// The daemon-backed commands through the dispatcher against the REAL wrenboxd, which
// syncs from the test harness's real Dovecot and sends through its real SMTP server. What
// reaches the servers is checked with the independent IMAP client and the SMTP capture.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/real_daemon.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_desktop/dispatcher.h"
#include "wrenbox_desktop/long_mail.h"

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;
using testing::RealMailDaemon;
using wrenbox_core::testing::eventually;

constexpr auto kPatience = std::chrono::seconds(60);

constexpr const char* kSeededMessage =
    "From: Lena Park <lena@example.org>\r\n"
    "To: Wren Tester <wren@localhost>\r\n"
    "Subject: Harbour walk on Saturday\r\n"
    "Date: Fri, 5 Apr 2024 09:30:00 +0000\r\n"
    "Message-ID: <harbour-walk@example.org>\r\n"
    "\r\n"
    "Shall we meet at the lighthouse at ten?\r\n";

class RealDaemonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeded_uid_ = wrenbox_core::testing::append_message("INBOX", kSeededMessage);
    ASSERT_TRUE(daemon_.serving()) << daemon_.process().standard_error();
    ASSERT_EQ(daemon_.sync_everything(), "") << daemon_.process().standard_error();
  }

  // Runs one command through the dispatcher and waits for its one answer.
  CommandOutcome run(const std::string& name, const json& arguments) { return run_in(context_, name, arguments); }

  CommandOutcome run_in(CommandContext& context, const std::string& name, const json& arguments) {
    std::promise<CommandOutcome> answered;
    auto answer = answered.get_future();
    CommandCall call{name, CommandArguments::from_json(arguments),
                     CommandReply([&answered](CommandOutcome outcome) { answered.set_value(std::move(outcome)); })};
    EXPECT_TRUE(dispatch_command(context, call)) << name;
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return std::unexpected("no answer");
    }
    return answer.get();
  }

  json run_json(const std::string& name, const json& arguments) {
    auto outcome = run(name, arguments);
    EXPECT_TRUE(outcome.has_value()) << name << ": " << outcome.error() << "\n" << daemon_.process().standard_error();
    return outcome ? json::parse(*outcome) : json();
  }

  // Stars the seeded message and waits until the daemon has finished the change; gives
  // the change as the daemon lists it then.
  json star_seeded_and_wait(const std::string& mailbox_hash, const std::string& envelope_hash) {
    const std::string account(RealMailDaemon::kAccount);
    const json queued = run_json("set_message_flags", {{"accountId", account},
                                                       {"mailboxHash", mailbox_hash},
                                                       {"envelopeHash", envelope_hash},
                                                       {"seen", nullptr},
                                                       {"flagged", true}});
    const std::string operation_id = queued.value("operationId", "");
    EXPECT_FALSE(operation_id.empty()) << queued.dump();
    json operation;
    EXPECT_TRUE(eventually(
        [&] {
          operation = find_by(run_json("list_pending_operations",
                                       {{"accountId", account}, {"includeFinished", true}, {"limit", 100}}),
                              "id", operation_id);
          return operation.is_object() && (operation["status"] == "succeeded" || operation["status"] == "failed");
        },
        kPatience))
        << operation.dump() << "\n" << daemon_.process().standard_error();
    return operation;
  }

  static json find_by(const json& list, const std::string& key, const json& value) {
    for (const auto& item : list) {
      if (item.value(key, json()) == value) return item;
    }
    return json();
  }

  RealMailDaemon daemon_;
  CommandContext context_{std::make_shared<DaemonChannel>([endpoint = daemon_.endpoint()] { return endpoint; })};
  uint64_t seeded_uid_ = 0;
};

TEST_F(RealDaemonCommandsTest, ReadsStarsAndRepliesThroughTheRealDaemon) {
  const std::string account(RealMailDaemon::kAccount);

  EXPECT_EQ(run("list_accounts", json::object()).value_or(""),
            R"([{"id":"wren","displayName":"Wren","identity":"Wren Tester <wren@localhost>"}])");

  const json mailboxes = run_json("list_mailboxes", {{"accountId", account}});
  const json inbox = find_by(mailboxes, "path", "INBOX");
  ASSERT_TRUE(inbox.is_object()) << mailboxes.dump();
  EXPECT_EQ(inbox["total"], 1);
  EXPECT_EQ(inbox["unseen"], 1);
  EXPECT_EQ(find_by(mailboxes, "path", "Sent").value("specialUsage", ""), "Sent") << mailboxes.dump();

  const json threads =
      run_json("list_threads", {{"accountId", account}, {"mailbox", "INBOX"}, {"limit", 50}, {"offset", 0}});
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  const json latest = threads[0]["latest"];
  EXPECT_EQ(latest["subject"], "Harbour walk on Saturday");
  EXPECT_EQ(latest["from"], "Lena Park <lena@example.org>");
  EXPECT_EQ(latest["messageId"], "harbour-walk@example.org");
  EXPECT_EQ(latest["flagged"], false);
  EXPECT_EQ(threads[0]["unreadCount"], 1);

  const std::string envelope_hash = latest["envelopeHash"];
  const std::string mailbox_hash = latest["mailboxHash"];
  const json message = run_json("get_message", {{"accountId", account}, {"envelopeHash", envelope_hash}});
  EXPECT_EQ(message["summary"]["subject"], "Harbour walk on Saturday");
  EXPECT_NE(message["bodyText"].get<std::string>().find("Shall we meet at the lighthouse at ten?"), std::string::npos)
      << message.dump();
  EXPECT_EQ(message["rawSize"], std::string(kSeededMessage).size());

  // Starring: queued at once, then replayed to the server by the daemon.
  const json operation = star_seeded_and_wait(mailbox_hash, envelope_hash);
  EXPECT_EQ(operation["status"], "succeeded") << operation.dump();
  EXPECT_EQ(operation["kind"], "set_flags");
  EXPECT_EQ(operation["flagged"], true);
  EXPECT_EQ(operation["seen"], nullptr) << "seen was left as it was";
  EXPECT_EQ(wrenbox_core::testing::server_flags("INBOX")[seeded_uid_], "\\Flagged");

  // Replying with a flush: delivered once, and a copy kept in Sent.
  const json sent = run_json("enqueue_send", {{"accountId", account},
                                              {"from", RealMailDaemon::kIdentity},
                                              {"to", {"Lena Park <lena@example.org>"}},
                                              {"subject", "Re: Harbour walk on Saturday"},
                                              {"body", "Ten is fine. See you there!\n"},
                                              {"inReplyTo", "<harbour-walk@example.org>"},
                                              {"references", {"<harbour-walk@example.org>"}},
                                              {"flush", true}});
  ASSERT_TRUE(sent.is_object());
  EXPECT_FALSE(sent.value("outboxId", "").empty()) << sent.dump();
  EXPECT_EQ(sent["flush"], json::parse(R"({"attempted":1,"sent":1,"failed":0,"refused":[]})"))
      << sent.dump() << "\n" << daemon_.process().standard_error();
  EXPECT_EQ(sent["flushError"], nullptr);

  const auto captured = wrenbox_core::testing::captured_mail();
  ASSERT_EQ(captured.size(), 1u);
  const json envelope = json::parse(captured[0].meta_json);
  EXPECT_EQ(envelope["mail_from"], "wren@localhost");
  EXPECT_EQ(envelope["rcpt_tos"], json::array({"lena@example.org"}));
  EXPECT_NE(captured[0].data.find("Subject: Re: Harbour walk on Saturday"), std::string::npos);
  EXPECT_NE(captured[0].data.find("In-Reply-To: <harbour-walk@example.org>"), std::string::npos);

  const auto sent_copies = wrenbox_core::testing::server_flags("Sent");
  ASSERT_EQ(sent_copies.size(), 1u);
  const std::string copy = wrenbox_core::testing::server_message("Sent", sent_copies.begin()->first);
  EXPECT_NE(copy.find("Subject: Re: Harbour walk on Saturday"), std::string::npos) << copy;
  EXPECT_NE(copy.find("Ten is fine. See you there!"), std::string::npos) << copy;

  const json outbox = run_json("list_outbox", {{"accountId", account}, {"includeSent", true}, {"limit", 10}});
  ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
  EXPECT_EQ(outbox[0]["status"], "sent");
  EXPECT_EQ(outbox[0]["attempts"], 1);
}

// A Retry no later Retry can turn reaches the window as the bridge's status form of the
// daemon's refusal: the code and the sentence the window reads it by, here for a change
// that went through meanwhile and for one the daemon holds no more.
TEST_F(RealDaemonCommandsTest, ARetryRefusedForGoodArrivesInTheFormTheWindowReads) {
  const json threads = run_json(
      "list_threads", {{"accountId", RealMailDaemon::kAccount}, {"mailbox", "INBOX"}, {"limit", 50}, {"offset", 0}});
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  const json operation = star_seeded_and_wait(threads[0]["latest"]["mailboxHash"].get<std::string>(),
                                              threads[0]["latest"]["envelopeHash"].get<std::string>());
  ASSERT_EQ(operation["status"], "succeeded") << operation.dump();
  const auto id = operation["id"].get<std::string>();

  const auto made = run("retry_pending_operation", {{"operationId", id}});
  ASSERT_FALSE(made.has_value()) << *made;
  EXPECT_EQ(made.error(), "status: FailedPrecondition, message: \"Only failed operations can be retried; `" + id +
                              "` is succeeded\", details: [], metadata: {}");
  const auto unknown = run("retry_pending_operation", {{"operationId", "no-such-change"}});
  ASSERT_FALSE(unknown.has_value()) << *unknown;
  EXPECT_EQ(unknown.error(),
            "status: NotFound, message: \"No pending operation `no-such-change`\", details: [], metadata: {}");
}

// The harness's SMTP server refuses "refuse-permanently@…" for good: the message goes to
// the other recipient and the send's flush report names the refused one with the reason.
TEST_F(RealDaemonCommandsTest, SendWithARefusedRecipientReportsTheRefusal) {
  const std::string account(RealMailDaemon::kAccount);
  const json sent = run_json("enqueue_send", {{"accountId", account},
                                              {"to", {"lena@example.org", "refuse-permanently@example.org"}},
                                              {"subject", "Harbour walk"},
                                              {"body", "Saturday at ten.\n"},
                                              {"references", json::array()},
                                              {"flush", true}});
  const std::string id = sent.value("outboxId", "");
  ASSERT_FALSE(id.empty()) << sent.dump();
  const json expected = {{"outboxId", id},
                         {"accountId", account},
                         {"refusals", json::array({"RCPT TO <refuse-permanently@example.org> refused: 550 5.1.1 "
                                                   "<refuse-permanently@example.org>: Recipient address rejected: "
                                                   "User unknown"})}};
  EXPECT_EQ(sent["flush"], json({{"attempted", 1}, {"sent", 1}, {"failed", 0}, {"refused", json::array({expected})}}))
      << sent.dump() << "\n" << daemon_.process().standard_error();
  const auto captured = wrenbox_core::testing::captured_mail();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(json::parse(captured[0].meta_json)["rcpt_tos"], json::array({"lena@example.org"}));
}

// A message the user gives up on leaves the outbox through delete_outbox_message; the
// daemon's refusal of an id it no longer has comes back as the command's error.
TEST_F(RealDaemonCommandsTest, DeleteOutboxMessageTakesAnUnsentMessageOut) {
  const std::string account(RealMailDaemon::kAccount);
  const json queued = run_json("enqueue_send", {{"accountId", account},
                                                {"to", {"lena@example.org"}},
                                                {"subject", "Never mind"},
                                                {"body", "Draft that should not go out.\n"},
                                                {"references", json::array()},
                                                {"flush", false}});
  const std::string id = queued.value("outboxId", "");
  ASSERT_FALSE(id.empty()) << queued.dump();
  ASSERT_EQ(run_json("list_outbox", {{"accountId", account}, {"includeSent", false}, {"limit", 10}}).size(), 1u);

  EXPECT_EQ(run_json("delete_outbox_message", {{"outboxId", id}}), nullptr);
  EXPECT_TRUE(run_json("list_outbox", {{"accountId", account}, {"includeSent", true}, {"limit", 10}}).empty());
  auto again = run("delete_outbox_message", {{"outboxId", id}});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("No outbox message with id `" + id + "`"), std::string::npos) << again.error();
  EXPECT_TRUE(wrenbox_core::testing::captured_mail().empty());
}

// An HTML mail larger than gRPC's default reply limit of 4 MiB opens: the shared channel
// accepts replies as large as the daemon sends for the largest message it stores.
TEST_F(RealDaemonCommandsTest, AnHtmlMessageOfSixMebibytesOpens) {
  const std::string account(RealMailDaemon::kAccount);
  std::string html = "<html><body>";
  for (int i = 0; html.size() < (size_t{6} << 20); ++i)
    html += "<p>Paragraph " + std::to_string(i) + " of the quarterly report, with its figures.</p>\r\n";
  html += "</body></html>\r\n";
  wrenbox_core::testing::append_message(
      "INBOX", "From: Reports <reports@example.org>\r\nTo: Wren Tester <wren@localhost>\r\n"
               "Subject: Quarterly report\r\nDate: Sat, 6 Apr 2024 10:00:00 +0000\r\n"
               "Message-ID: <quarterly@example.org>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n" + html);
  ASSERT_EQ(daemon_.sync_everything(), "") << daemon_.process().standard_error();
  const json threads =
      run_json("list_threads", {{"accountId", account}, {"mailbox", "INBOX"}, {"limit", 50}, {"offset", 0}});
  std::string envelope_hash;
  for (const auto& thread : threads) {
    if (thread["latest"]["subject"] == "Quarterly report") envelope_hash = thread["latest"]["envelopeHash"];
  }
  ASSERT_FALSE(envelope_hash.empty()) << threads.dump();
  const json message = run_json("get_message", {{"accountId", account}, {"envelopeHash", envelope_hash}});
  // Stored with LF line ends: a little less than the CRLF text appended.
  EXPECT_GT(message["bodyHtml"].get<std::string>().size(), size_t{5} << 20);
  EXPECT_NE(message["bodyText"].get<std::string>().find("Paragraph 1000 of the quarterly report"), std::string::npos);
  EXPECT_GT(message["rawSize"].get<uint64_t>(), size_t{6} << 20);
  EXPECT_EQ(message["bodyHtmlClipped"], false);

  // Opened by its first part, the page is handed a bounded piece of its HTML, cut before a
  // tag, and told that more is held back; the whole is the answer given without firstPart.
  const std::string whole = message["bodyHtml"];
  const json first =
      run_json("get_message", {{"accountId", account}, {"envelopeHash", envelope_hash}, {"firstPart", true}});
  const std::string part = first["bodyHtml"];
  EXPECT_EQ(first["bodyHtmlClipped"], true);
  EXPECT_LE(part.size(), kFirstPartBytes);
  EXPECT_GT(part.size(), kFirstPartBytes - 200);
  EXPECT_TRUE(whole.starts_with(part));
  EXPECT_EQ(whole[part.size()], '<');
  EXPECT_EQ(first["summary"], message["summary"]);
  EXPECT_EQ(first["bodyText"], message["bodyText"]);
}

// The window names every mailbox it took from a listing by its hash. The daemon also
// matches paths, leaf names and case-folded names, so by name "Receipts" could reach
// "Archive/Receipts" and "Work" reach "work"; by hash each reaches its own mailbox, in
// listing, syncing and moving alike.
TEST_F(RealDaemonCommandsTest, MailboxesNamedByHashReachTheirOwnMailbox) {
  const std::string account(RealMailDaemon::kAccount);
  for (const char* path : {"Receipts", "Archive/Receipts", "Work", "work", "Fresh"}) {
    wrenbox_core::testing::imapctl({"create", path});
  }
  const auto seeded = [](const std::string& subject) {
    return "From: Shop <shop@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: " + subject +
           "\r\nDate: Sat, 6 Apr 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nThanks.\r\n";
  };
  wrenbox_core::testing::append_message("Archive/Receipts", seeded("nested-receipt"));
  wrenbox_core::testing::append_message("work", seeded("lower-work"));
  // A pass over a mailbox the session has not listed yet lists the account: the new
  // mailboxes are listed, with the server's counts, and only the one asked for is synced.
  ASSERT_TRUE(run("sync_mail", {{"accountId", account}, {"mailbox", "Fresh"}}).has_value());
  const json mailboxes = run_json("list_mailboxes", {{"accountId", account}});
  const auto hash_of = [&](const std::string& path) {
    const json mailbox = find_by(mailboxes, "path", path);
    EXPECT_TRUE(mailbox.is_object()) << path << " in " << mailboxes.dump();
    return mailbox.is_object() ? mailbox.value("hash", "") : std::string();
  };
  // A mailbox never synced: the server's count says it holds mail, the cache lists none.
  // The window takes that for a folder to sync when it is opened.
  EXPECT_EQ(find_by(mailboxes, "path", "work").value("total", 0), 1) << mailboxes.dump();
  EXPECT_TRUE(
      run_json("list_threads", {{"accountId", account}, {"mailbox", hash_of("work")}, {"limit", 50}, {"offset", 0}})
          .empty());

  for (const auto& [path, subject] : std::vector<std::pair<std::string, std::string>>{
           {"Receipts", ""}, {"Archive/Receipts", "nested-receipt"}, {"Work", ""}, {"work", "lower-work"}}) {
    SCOPED_TRACE(path);
    const json report = run_json("sync_mail", {{"accountId", account}, {"mailbox", hash_of(path)}});
    EXPECT_EQ(report.value("mailboxesSynced", 0), 1) << report.dump();
    EXPECT_EQ(report.value("messagesStored", 0), subject.empty() ? 0 : 1) << report.dump();
    const json threads =
        run_json("list_threads", {{"accountId", account}, {"mailbox", hash_of(path)}, {"limit", 50}, {"offset", 0}});
    ASSERT_EQ(threads.size(), subject.empty() ? 0u : 1u) << threads.dump();
    if (!subject.empty()) {
      EXPECT_EQ(threads[0]["latest"]["subject"], subject);
    }
  }

  // Delete in the window moves to Trash, named by its hash; the daemon replays the move.
  const json receipt = run_json(
      "list_threads", {{"accountId", account}, {"mailbox", hash_of("Archive/Receipts")}, {"limit", 50}, {"offset", 0}});
  ASSERT_EQ(receipt.size(), 1u);
  const json moved = run_json("move_message", {{"accountId", account},
                                               {"sourceMailboxHash", hash_of("Archive/Receipts")},
                                               {"destinationMailbox", hash_of("Trash")},
                                               {"envelopeHash", receipt[0]["latest"]["envelopeHash"]}});
  const std::string operation_id = moved.value("operationId", "");
  ASSERT_FALSE(operation_id.empty()) << moved.dump();
  json operation;
  EXPECT_TRUE(eventually(
      [&] {
        operation = find_by(
            run_json("list_pending_operations", {{"accountId", account}, {"includeFinished", true}, {"limit", 100}}),
            "id", operation_id);
        return operation.is_object() && (operation["status"] == "succeeded" || operation["status"] == "failed");
      },
      kPatience))
      << operation.dump() << "\n"
      << daemon_.process().standard_error();
  EXPECT_EQ(operation["status"], "succeeded") << operation.dump();
  EXPECT_EQ(operation["destinationMailboxHash"], hash_of("Trash"));
  EXPECT_EQ(wrenbox_core::testing::server_flags("Trash").size(), 1u);
  EXPECT_TRUE(wrenbox_core::testing::server_flags("Archive/Receipts").empty());
}

// What the window asks every few seconds instead of reloading its lists: the cache's
// revision stays while nothing is written and moves once a sync stores new mail.
TEST_F(RealDaemonCommandsTest, DaemonStatusGivesACacheRevisionThatMovesWithNewMail) {
  auto revision = [this] { return run_json("daemon_status", json::object()).value("cacheRevision", ""); };
  std::string idle;
  ASSERT_TRUE(eventually(
      [&] {
        idle = revision();
        return revision() == idle && revision() == idle;
      },
      kPatience));
  EXPECT_FALSE(idle.empty());

  wrenbox_core::testing::append_message("INBOX",
                                        "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: Later news\r\n"
                                        "Message-ID: <later-news@example.org>\r\n\r\nSomething new.\r\n");
  const json report = run_json("sync_mail", {{"accountId", std::string(RealMailDaemon::kAccount)}, {"mailbox", "INBOX"}});
  EXPECT_EQ(report["messagesStored"], 1) << report.dump();
  EXPECT_NE(revision(), idle);
}

// A message queued under the account's sender is not sent once the account sends as
// another (its SMTP login changed in the accounts file): the window's Outbox row reads
// failed, with the daemon's words naming both senders, which the window reads to offer
// Remove in place of a Retry that could only be refused again.
TEST_F(RealDaemonCommandsTest, AMessageWhoseAccountNowSendsAsAnotherReadsFailedNamingItsOwnSender) {
  const std::string account(RealMailDaemon::kAccount);
  const json queued = run_json("enqueue_send", {{"accountId", account},
                                                {"to", {"lena@example.org"}},
                                                {"subject", "Harbour walk"},
                                                {"body", "Saturday at ten.\n"},
                                                {"references", json::array()},
                                                {"flush", false}});
  const std::string id = queued.value("outboxId", "");
  ASSERT_FALSE(id.empty()) << queued.dump();
  namespace config = wrenbox_core::account_store;
  config::AccountStore store(daemon_.home().accounts_file());
  auto file = store.load_file();
  ASSERT_TRUE(file) << file.error().chain_text();
  const std::string written_login = file->accounts.at(0).smtp.server_username;
  file->accounts.at(0).smtp.server_username = "robin";
  ASSERT_TRUE(store.save_file(*file));

  run_json("flush_outbox", {{"accountId", account}});
  const json outbox = run_json("list_outbox", {{"accountId", account}, {"includeSent", true}, {"limit", 10}});
  ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
  EXPECT_EQ(outbox[0].value("status", ""), "failed");
  EXPECT_EQ(outbox[0].value("lastError", ""),
            "Account `wren` now sends mail from wren@localhost (SMTP login robin) in place of wren@localhost (SMTP login " +
                written_login + "); the message was not sent");
  EXPECT_TRUE(wrenbox_core::testing::captured_mail().empty());
}

// The real daemon, once the window's connection to it is made, stands still (SIGSTOP, as a
// debugger, job control or a frozen cgroup stops it): a read fails at its deadline as not
// answered in time, never as an empty list, and once the daemon goes on the same read
// lists the mail. The deadline is a short one of the test's, not the window's own.
TEST_F(RealDaemonCommandsTest, AReadOfADaemonStandingStillEndsAtItsDeadline) {
  CommandContext window(std::make_shared<DaemonChannel>(
      [endpoint = daemon_.endpoint()] { return endpoint; },
      CallDeadlines{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)}));
  const json inbox = {{"accountId", std::string(RealMailDaemon::kAccount)},
                      {"mailbox", "INBOX"},
                      {"limit", 50},
                      {"offset", 0}};
  const auto listed = [&](const CommandOutcome& outcome) {
    if (!outcome) return false;
    for (const auto& thread : json::parse(*outcome)) {
      if (thread["latest"].value("subject", "") == "Harbour walk on Saturday") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return listed(run_in(window, "list_threads", inbox)); }, kPatience));
  // Only a daemon every thread of which is stopped stands still: until the thread the
  // signal went to runs, the others answer.
  ASSERT_TRUE(daemon_.process().stand_still());
  const auto standing_still = run_in(window, "list_threads", inbox);
  daemon_.process().send_signal(SIGCONT);
  ASSERT_FALSE(standing_still.has_value()) << *standing_still;
  EXPECT_TRUE(standing_still.error().starts_with("status: DeadlineExceeded, ")) << standing_still.error();
  EXPECT_TRUE(eventually([&] { return listed(run_in(window, "list_threads", inbox)); }, kPatience));
}

}  // namespace
}  // namespace wrenbox_desktop_lib
