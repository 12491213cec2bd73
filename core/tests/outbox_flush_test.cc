// The outbox flush against the real SMTP server of the test harness (aiosmtpd, which
// captures every message and delivers it into Dovecot) and the real Dovecot for the Sent
// copy, over a real mail store. A failing QUIT comes from a scripted fake SMTP peer,
// since no real server fails it on demand. Every test runs in its own process and so
// gets fresh servers.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <variant>

#include <fmt/ranges.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "support/child_program.h"
#include "support/mail_servers.h"
#include "support/scripted_tls_front.h"
#include "support/loopback_listener.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/send_queue/send_queue.h"
#include "wrenbox_core/sqlite.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::send_queue {
namespace {

using account_store::AccountStore;
using account_store::AccountStoreFile;
using logging::LogCapture;
using testing::captured_mail;
using testing::LoopbackListener;
using testing::mail_servers;
using testing::ScriptedPeer;
using testing::server_flags;

std::string message(const std::string& subject, const std::string& body = "Hello.\n") {
  return "From: Wren <wren@localhost>\nTo: robin@example.org\nSubject: " + subject + "\nMessage-ID: <" + subject +
         "@localhost>\n\n" + body;
}

// A scripted fake SMTP peer's script: it takes one message from wren@localhost to
// robin@example.org without authentication, accepts it, reads the QUIT and then plays
// `at_quit`.
std::vector<ScriptedPeer::Step> accepting_until_quit(ScriptedPeer::Step at_quit) {
  using S = ScriptedPeer;
  return {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"},
          S::Expect{"MAIL FROM:<wren@localhost>"}, S::Send{"250 ok\r\n"},
          S::Expect{"RCPT TO:<robin@example.org>"}, S::Send{"250 ok\r\n"}, S::Expect{"DATA"},
          S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Send{"250 accepted\r\n"},
          S::Expect{"QUIT"}, std::move(at_quit)};
}

// The same peer holding its answer to the final dot until the test releases it, as a
// server that scans the message first might; then it accepts and says goodbye.
std::vector<ScriptedPeer::Step> holding_its_answer() {
  auto script = accepting_until_quit(ScriptedPeer::Send{"221 bye\r\n"});
  const auto answer = std::find_if(script.begin(), script.end(),
                                   [](const auto& step) { return std::holds_alternative<ScriptedPeer::ReadUntil>(step); });
  script.insert(answer + 1, ScriptedPeer::Hold{});
  return script;
}

// The same peer going away once it has read the message through its final dot, before
// it answers: the client cannot tell whether it took the message.
std::vector<ScriptedPeer::Step> dropping_after_the_final_dot() {
  auto script = accepting_until_quit(ScriptedPeer::Close{});
  const auto answer = std::find_if(script.begin(), script.end(),
                                   [](const auto& step) { return std::holds_alternative<ScriptedPeer::ReadUntil>(step); });
  script.erase(answer + 1, script.end());
  script.push_back(ScriptedPeer::Close{});
  return script;
}

// The messages a folder of the test servers holds.
long messages_in(const testing::MailServers& servers, const std::string& folder) {
  const std::string uids = testing::imapctl_on(servers, {"uids", folder});
  return std::count(uids.begin(), uids.end(), '\n');
}

class OutboxFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();  // starts the servers and trusts their CA
    ASSERT_TRUE(store_.initialize());
    write_accounts({account("work")});
  }

  // SMTP on the plain port with authentication; the Sent copy off unless asked for.
  static AccountConfig account(const std::string& id, bool save_sent = false) {
    auto config = testing::harness_account(id);
    config.smtp.save_sent = save_sent;
    return config;
  }

  // The "work" account sending through a scripted peer, which asks for no login.
  static AccountConfig account_at(const ScriptedPeer& peer, bool save_sent = false) {
    auto config = account("work", save_sent);
    config.smtp.server_hostname = "127.0.0.1";
    config.smtp.server_port = peer.port();
    config.smtp.require_auth = false;
    return config;
  }

  void write_accounts(std::vector<AccountConfig> accounts) {
    AccountStoreFile file;
    file.accounts = std::move(accounts);
    ASSERT_TRUE(accounts_.save_file(file));
  }

  std::string accounts_file() const { return (dir_ / "accounts.toml").string(); }

  // Queued without a sender, as an older version queued it: it goes as its account sends
  // at the flush, so a test may move the account between servers and scripted peers.
  std::string enqueue(const std::string& account_id, const std::string& raw) {
    auto id = store_.outbox().enqueue_raw_message(account_id, std::nullopt, raw);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : std::string();
  }

  // Queued as the daemon queues a composed message: written under the sender its account
  // has in the accounts file now.
  std::string enqueue_as_written(const std::string& account_id, const std::string& raw) {
    auto configured = accounts_.account(account_id);
    EXPECT_TRUE(configured) << configured.error().chain_text();
    if (!configured) return {};
    auto id = store_.outbox().enqueue_raw_message(account_id, sender_of(*configured), raw);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : std::string();
  }

  mail_store::OutboxMessage row(const std::string& id) {
    auto listed = store_.outbox().list_outbox(std::nullopt, true, 500);
    EXPECT_TRUE(listed);
    for (auto& entry : *listed)
      if (entry.id == id) return entry;
    ADD_FAILURE() << "no outbox row " << id;
    return {};
  }

  Result<FlushReport> flush(const std::optional<std::string>& account_id = std::nullopt) {
    return queue_.flush(account_id);
  }

  // Sends one message of "work" through `servers` with that Sent setting: delivered, and
  // its row without a note.
  void send_one_with_sent_setting(const testing::MailServers& servers, const std::optional<std::string>& setting,
                                  const std::string& subject) {
    auto config = account("work", true);
    config.imap.server_port = servers.imap_port;
    config.imap.use_tls = false;
    config.smtp.sent_mailbox = setting;
    write_accounts({config});
    const std::string id = enqueue("work", message(subject));
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
    EXPECT_EQ(row(id).last_error, std::nullopt);
  }

  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
  SendQueue queue_{store_, accounts_};
};

TEST_F(OutboxFlushTest, MiddleRowFailingGivesThreeTwoOneAndIsSentByTheNextFlush) {
  auto broken = account("broken");
  {
    LoopbackListener closed;  // a port that refuses connections once it is closed again
    broken.smtp.server_port = closed.port();
  }
  write_accounts({account("work"), broken});
  const std::string first = enqueue("work", message("first")), middle = enqueue("broken", message("middle")),
                    last = enqueue("work", message("last"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{3, 2, 1}));
  EXPECT_EQ(row(first).status, "sent");
  EXPECT_EQ(row(last).status, "sent");
  auto failed = row(middle);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.attempts, 1u);
  ASSERT_TRUE(failed.last_error);
  EXPECT_TRUE(failed.last_error->starts_with("Opening SMTP connection failed: ")) << *failed.last_error;
  EXPECT_TRUE(capture.contains("Flushing outbox account=* pending=3", "outbox"));
  EXPECT_TRUE(capture.contains("Queued message failed id=" + middle + " account=broken: Opening SMTP connection",
                               "smtp"));
  EXPECT_TRUE(capture.contains("Sending queued message id=" + first + " account=work attempt=1", "smtp"));
  EXPECT_TRUE(capture.contains("Queued message sent id=" + last, "smtp"));

  write_accounts({account("work"), account("broken")});
  auto again = flush();
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(middle).status, "sent");
  EXPECT_EQ(row(middle).attempts, 2u);
  EXPECT_EQ(captured_mail().size(), 3u);
}

TEST_F(OutboxFlushTest, ServerReceivesCompleteCrlfMessageWithALoneDotLine) {
  // A line holding only "." would end the DATA phase early if it were not doubled.
  const std::string body = "Line one\n.\n.starts with a dot\nlast line\n";
  enqueue("work", message("dots", body));
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  std::string expected;
  for (char c : message("dots", body)) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(mail[0].data, expected);
  EXPECT_NE(mail[0].meta_json.find("\"mail_from\": \"wren@localhost\""), std::string::npos) << mail[0].meta_json;
  EXPECT_NE(mail[0].meta_json.find("robin@example.org"), std::string::npos) << mail[0].meta_json;
}

TEST_F(OutboxFlushTest, SentCopyLandsInTheSentMailboxWithOnlyTheSeenFlag) {
  write_accounts({account("work", true)});
  enqueue("work", message("copied"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  auto sent = server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second, "\\Seen");
  EXPECT_NE(testing::server_message("Sent", sent.begin()->first).find("Subject: copied"), std::string::npos);
  EXPECT_TRUE(capture.contains(
      "Appended sent message account=work mailbox=" + std::to_string(imap::mailbox_hash("Sent")), "smtp"));
}

// The SMTP server of the harness refuses lines over 998 octets, as real servers do: a long
// paragraph, CJK text and a long line of spaces still reach it, and read back as typed.
TEST_F(OutboxFlushTest, LongParagraphsCjkAndLinesOfSpacesAreDeliveredAsTyped) {
  std::string paragraph;
  while (paragraph.size() < 5000) paragraph += "Every paragraph people write arrives whole at the other end. ";
  paragraph.resize(5000);
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b\u3067\u3059\u3002";
  const std::vector<std::string> bodies = {paragraph, cjk, "above\n" + std::string(1500, ' ') + "\nbelow"};
  for (const auto& body : bodies) {
    auto id = queue_.enqueue_text("work", std::nullopt, {"robin@example.org"}, "long lines", body, std::nullopt, {});
    ASSERT_TRUE(id) << id.error().chain_text();
  }
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{3, 3, 0}));
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 3u);
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto parsed = message::parse_message(mail[i].data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->body_text, bodies[i] + "\n") << i;
  }
}

// Replies deep in a thread and long subjects were refused by servers for their header
// lines ("500 Line too long"). Composed by the send queue, they reach the real server and
// Dovecot's INBOX, and a MIME parser reads back what was meant: the subject as typed, the
// thread's first id and its latest ones.
TEST_F(OutboxFlushTest, RepliesInLongThreadsAndLongSubjectsAreDeliveredAndReadBackAsMeant) {
  std::vector<std::string> thread;  // ids of a 25-message thread, 50 characters each
  for (int n = 0; n < 25; ++n) thread.push_back(fmt::format("CAJ{:02}thread-message-id-padding0@mail.example.org", n));
  std::string subject;
  for (int n = 0; subject.size() < 1100; ++n) subject += std::string(2 + n % 10, static_cast<char>('a' + n % 26)) + " ";
  subject.resize(1100);
  subject.back() = 'z';
  const std::string unbroken(1100, 'k');
  struct Case {
    std::string subject;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
  };
  const Case cases[] = {
      {"Re: the long thread", "<" + thread.back() + ">",
       std::vector<std::string>(thread.begin(), thread.end() - 1)},
      {subject, std::nullopt, {}},
      {unbroken, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto id = queue_.enqueue_text("work", std::nullopt, {"robin@example.org"}, c.subject, "Hello.", c.in_reply_to,
                                  c.references);
    ASSERT_TRUE(id) << id.error().chain_text();
  }
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{3, 3, 0}));
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 3u);
  EXPECT_EQ(testing::server_messages("INBOX").size(), 3u);

  // The first id and the 18 latest fit a References line of 998 characters.
  std::vector<std::string> kept = {thread.front()};
  kept.insert(kept.end(), thread.end() - 18, thread.end());
  for (size_t i = 0; i < mail.size(); ++i) {
    auto parsed = message::parse_message(mail[i].data);
    ASSERT_TRUE(parsed) << i;
    EXPECT_EQ(parsed->subject, cases[i].subject) << i;
    EXPECT_EQ(parsed->references, i == 0 ? kept : std::vector<std::string>{}) << i;
    EXPECT_EQ(parsed->in_reply_to, i == 0 ? std::vector<std::string>{thread.back()} : std::vector<std::string>{})
        << i;
    EXPECT_EQ(parsed->body_text, "Hello.\n") << i;
  }
}

// The Sent copy is in the cached Sent mailbox as soon as the flush ends, under the UID the
// server gave it: a flag change on it reaches the server, and the next synchronisation
// finds it there already. Both copies of one flush share one IMAP connection.
TEST_F(OutboxFlushTest, SentCopiesAreStoredInTheCachedSentMailboxOverOneConnection) {
  write_accounts({account("work", true)});
  sync::SyncEngine engine(store_, accounts_);
  auto synced = engine.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  const std::string sent_hash = std::to_string(imap::mailbox_hash("Sent"));
  enqueue("work", message("first-copy"));
  enqueue("work", message("second-copy"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{2, 2, 0}));
  EXPECT_EQ(capture.count("Connecting IMAP backend account=work"), 1u);

  const auto on_server = server_flags("Sent");
  ASSERT_EQ(on_server.size(), 2u);
  auto cached = store_.list_messages("work", sent_hash, 50, 0, std::nullopt);
  ASSERT_TRUE(cached) << cached.error().chain_text();
  ASSERT_EQ(cached->size(), 2u);
  std::map<std::string, std::string> hash_by_subject;
  for (const auto& record : *cached) hash_by_subject[record.subject] = record.envelope_hash;
  const uint64_t first_uid = on_server.begin()->first;
  EXPECT_EQ(hash_by_subject["first-copy"], std::to_string(imap::envelope_hash(first_uid, "Sent")));
  EXPECT_EQ(hash_by_subject["second-copy"], std::to_string(imap::envelope_hash(first_uid + 1, "Sent")));

  auto flagged =
      engine.set_flags("work", sent_hash, hash_by_subject["second-copy"], {.seen = std::nullopt, .flagged = true});
  ASSERT_TRUE(flagged) << flagged.error().chain_text();
  EXPECT_NE(server_flags("Sent")[first_uid + 1].find("\\Flagged"), std::string::npos);

  auto again = engine.sync("work", "Sent");
  ASSERT_TRUE(again) << again.error().chain_text();
  auto listed = store_.list_messages("work", sent_hash, 50, 0, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(OutboxFlushTest, SaveSentOffOpensNoImapConnection) {
  LoopbackListener imap;
  auto config = account("work", false);
  config.imap.server_port = imap.port();
  write_accounts({config});
  enqueue("work", message("no copy"));
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_FALSE(imap.connected());
}

TEST_F(OutboxFlushTest, FailedSentCopyIsAWarningAndTheRowIsSent) {
  auto config = account("work", true);
  config.smtp.sent_mailbox = "Outgoing";
  write_accounts({config});
  const std::string id = enqueue("work", message("still sent"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_TRUE(capture.contains("Message sent but sent-mail append failed id=" + id +
                                   " account=work: Configured sent mailbox `Outgoing` was not found",
                               "smtp"));
  // The user, who sees the row and not the log, learns it there.
  EXPECT_EQ(row(id).last_error, "Sent copy not filed: Configured sent mailbox `Outgoing` was not found");
}

// Servers that keep every folder under "INBOX." list the Sent folder as INBOX.Sent, and a
// user's per-project INBOX.Archive.Sent beside it shares its last level. The configured
// name means the folder it names relative to that namespace; what the last level alone
// leaves open goes to the folder the server marks \Sent.
TEST_F(OutboxFlushTest, SentCopyUnderAnInboxNamespaceGoesToTheFolderTheNameMeans) {
  const auto& servers = testing::mail_servers_with_inbox_namespace();
  const std::pair<std::string, std::string> cases[] = {
      {"Sent", "INBOX.Sent"},
      {"Archive/Sent", "INBOX.Archive.Sent"},
      {"sent", "INBOX.Sent"},
      {"INBOX/Archive/Sent", "INBOX.Archive.Sent"},
  };
  auto copies_in = [&](const std::string& folder) { return messages_in(servers, folder); };
  int number = 0;
  for (const auto& [setting, folder] : cases) {
    SCOPED_TRACE(setting);
    const auto before = copies_in(folder);
    ASSERT_NO_FATAL_FAILURE(send_one_with_sent_setting(servers, setting, "namespaced-" + std::to_string(++number)));
    EXPECT_EQ(copies_in(folder), before + 1);
  }
  EXPECT_EQ(copies_in("INBOX.Sent"), 2);
  EXPECT_EQ(copies_in("INBOX.Archive.Sent"), 2);
}

// A server with a public namespace "Public/", which every user of the server can read,
// whose Sent folder it marks \Sent as it marks the user's own: the copy of a sent message
// goes into the user's own Sent and never into the public one, unless the user names that.
TEST_F(OutboxFlushTest, SentCopyGoesToTheUsersOwnSentNotToASharedOne) {
  const auto& servers = testing::mail_servers_with_public_namespace();
  auto copies_in = [&](const std::string& folder) { return messages_in(servers, folder); };
  struct Case {
    std::optional<std::string> setting;
    std::string folder;
    std::string other;
  };
  const Case cases[] = {
      {std::nullopt, "Sent", "Public/Sent"},
      {"Sent", "Sent", "Public/Sent"},
      {"Public/Sent", "Public/Sent", "Sent"},  // the user's own choice
  };
  int number = 0;
  for (const auto& [setting, folder, other] : cases) {
    SCOPED_TRACE(setting.value_or("no setting"));
    const auto before = copies_in(folder);
    const auto other_before = copies_in(other);
    ASSERT_NO_FATAL_FAILURE(send_one_with_sent_setting(servers, setting, "shared-" + std::to_string(++number)));
    EXPECT_EQ(copies_in(folder), before + 1);
    EXPECT_EQ(copies_in(other), other_before);
  }
  EXPECT_EQ(copies_in("Public/Sent"), 1);
}

// The warning names the cause of the failure, not only its outermost step: a scripted
// fake IMAP peer closes the connection before greeting, which a real server never does.
TEST_F(OutboxFlushTest, FailedSentCopyWarningCarriesTheWholeChain) {
  ScriptedPeer imap({ScriptedPeer::Close{}});
  auto config = account("work", true);
  config.imap.server_hostname = "127.0.0.1";
  config.imap.server_port = imap.port();
  config.imap.use_tls = false;
  write_accounts({config});
  const std::string id = enqueue("work", message("still sent"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_TRUE(capture.contains("Message sent but sent-mail append failed id=" + id +
                                   " account=work: Connecting IMAP account `work` failed: Reading the IMAP greeting "
                                   "failed: Connection closed by the server",
                               "smtp"));
}

TEST_F(OutboxFlushTest, QuitFailingAfterTheServerAcceptedTheMessageStillCountsAsSent) {
  using S = ScriptedPeer;
  ScriptedPeer peer(accepting_until_quit(S::Close{}));
  write_accounts({account_at(peer)});
  const std::string id = enqueue("work", message("once"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(peer.mismatch(), "");
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_TRUE(capture.contains("SMTP QUIT failed after the message was accepted account=work: ", "smtp"));
  // Nothing is left to send again.
  auto next = flush();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (FlushReport{0, 0, 0}));
}

// A connection that ends after the whole message went and before the server answered
// leaves the server perhaps holding it. The row is failed, as after any failed try (and so
// due for every later flush), and says that fact, whatever the end of the connection
// looked like; the next flush sends the message again. A scripted fake SMTP peer reads the
// message through its final dot and goes away (no real server does that on demand), in
// cleartext and behind a scripted fake TLS front that cuts the TLS session short; the
// next flush goes to the real server.
TEST_F(OutboxFlushTest, ConnectionEndingAfterTheFinalDotSaysTheServerMayHaveTheMessageAndTheNextFlushSendsIt) {
  using Ending = testing::ScriptedTlsFront::Ending;
  struct Case {
    std::string name;
    std::optional<Ending> tls;
  };
  const std::vector<Case> cases = {
      {"cleartext, closed", std::nullopt},
      {"implicit TLS, cut short", Ending::kClose},
      {"implicit TLS, reset", Ending::kReset},
  };
  const std::string words =
      "SMTP transaction failed: the connection ended after the whole message was given and before the server "
      "answered, so the server may have taken it; it will be sent again (";
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(dropping_after_the_final_dot());
    std::optional<testing::ScriptedTlsFront> front;
    auto config = account_at(peer);
    if (c.tls) {
      front.emplace(mail_servers(), peer.port(), *c.tls);
      config.smtp.server_hostname = "localhost";  // the name on the test servers' certificate
      config.smtp.server_port = front->port();
      config.smtp.security = account_store::SmtpSecurityConfig::tls;
    }
    write_accounts({config});
    const std::string subject = "dropped-after-dot-" + std::to_string(++number);
    const std::string id = enqueue("work", message(subject));
    LogCapture capture;
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(peer.mismatch(), "");
    EXPECT_EQ(*report, (FlushReport{1, 0, 1}));
    const auto failed = row(id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.attempts, 1u);
    ASSERT_TRUE(failed.last_error);
    EXPECT_TRUE(failed.last_error->starts_with(words)) << *failed.last_error;
    EXPECT_TRUE(capture.contains("Queued message failed id=" + id + " account=work: " + words, "smtp"));

    write_accounts({account("work")});
    auto next = flush();
    ASSERT_TRUE(next) << next.error().chain_text();
    EXPECT_EQ(*next, (FlushReport{1, 1, 0}));
    EXPECT_EQ(row(id).status, "sent");
    const auto mail = captured_mail();
    EXPECT_EQ(std::count_if(mail.begin(), mail.end(),
                            [&](const auto& taken) {
                              return taken.data.find("Subject: " + subject + "\r\n") != std::string::npos;
                            }),
              1);
  }
}

TEST_F(OutboxFlushTest, KillRightAfterTheServerAcceptedTheMessageNeverSendsItAgainAndTheSentCopyFollows) {
  // A scripted fake SMTP server that accepts the message and then holds the QUIT
  // unanswered, so the test kills the flushing process right after the acceptance; the
  // real servers cannot stop at that step on demand.
  using S = ScriptedPeer;
  ScriptedPeer peer(accepting_until_quit(S::Hold{}));
  write_accounts({account_at(peer, true)});
  const std::string id = enqueue("work", message("accepted-once"));
  {
    testing::ChildProgram flusher(
        "flush_outbox", {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(), accounts_file()},
        dir_ / "flush.log");
    ASSERT_TRUE(flusher.running());
    ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch() << flusher.log();
    EXPECT_EQ(flusher.signal_and_wait(SIGKILL), -SIGKILL);
  }
  peer.release();
  auto accepted = row(id);
  EXPECT_EQ(accepted.status, "sent");
  EXPECT_EQ(accepted.attempts, 1u);
  EXPECT_TRUE(accepted.sent_copy_pending);
  EXPECT_TRUE(server_flags("Sent").empty());

  // The next flush, on the real servers, sends nothing again and files the Sent copy.
  write_accounts({account("work", true)});
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{0, 0, 0}));
  EXPECT_TRUE(captured_mail().empty());
  auto sent = server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(testing::server_message("Sent", sent.begin()->first).find("Subject: accepted-once"), std::string::npos);
  EXPECT_FALSE(row(id).sent_copy_pending);
}

// A stop before the server's 250 leaves the row claimed ("sending": it was being handed
// over), although its "sent" mark was made ready; the start-up after it queues the row
// again, and the next flush sends the message, once
// (no client can know more before that reply). A scripted fake SMTP server holds at the step while the test kills the
// flushing process, as the real one cannot stop there on demand; the next flush goes to
// the real server.
TEST_F(OutboxFlushTest, KillBeforeTheServerAcceptedTheMessageLeavesItQueuedAndTheNextFlushSendsItOnce) {
  using S = ScriptedPeer;
  const std::vector<S::Step> to_data = {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"},
                                        S::Expect{"MAIL FROM:<wren@localhost>"}, S::Send{"250 ok\r\n"},
                                        S::Expect{"RCPT TO:<robin@example.org>"}, S::Send{"250 ok\r\n"},
                                        S::Expect{"DATA"}};
  struct Case {
    std::string step;
    std::vector<S::Step> then;
  };
  const std::vector<Case> cases = {
      {"before-data", {S::Hold{}}},
      {"data-unanswered", {S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Hold{}}},
  };
  size_t delivered_before = 0;
  for (const auto& [step, then] : cases) {
    SCOPED_TRACE(step);
    auto script = to_data;
    script.insert(script.end(), then.begin(), then.end());
    ScriptedPeer peer(script);
    write_accounts({account_at(peer)});
    const std::string id = enqueue("work", message("killed-" + step));
    {
      testing::ChildProgram flusher(
          "flush_outbox", {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(), accounts_file()},
          dir_ / ("flush-" + step + ".log"));
      ASSERT_TRUE(flusher.running());
      ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch() << flusher.log();
      EXPECT_EQ(flusher.signal_and_wait(SIGKILL), -SIGKILL);
    }
    peer.release();
    EXPECT_EQ(row(id).status, "sending");
    // The daemon's start-up queues it again before any flush; the account sends through
    // the real server by then (a start records its sender on a row without one).
    write_accounts({account("work")});
    ASSERT_TRUE(queue_.start());
    auto waiting = row(id);
    EXPECT_EQ(waiting.status, "queued");
    EXPECT_EQ(waiting.attempts, 1u);

    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
    EXPECT_EQ(row(id).status, "sent");
    const auto delivered = captured_mail();
    ASSERT_EQ(delivered.size(), delivered_before + 1);
    delivered_before = delivered.size();
    EXPECT_NE(delivered.back().data.find("Subject: killed-" + step), std::string::npos);
  }
}

// A server that scans the message before answering the final dot (a scripted fake SMTP
// server holding that reply until the test lets go) holds the row at "sending" for all
// to see; its late answer makes it "sent", and the message is delivered once.
TEST_F(OutboxFlushTest, RowReadsSendingUntilTheServerAnswersTheEndOfTheMessage) {
  ScriptedPeer peer(holding_its_answer());
  write_accounts({account_at(peer)});
  const std::string id = enqueue("work", message("scanned"));
  auto flushing = std::async(std::launch::async, [&] { return flush(); });
  ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch();
  EXPECT_EQ(row(id).status, "sending");
  EXPECT_EQ(row(id).attempts, 0u);
  peer.release();
  auto report = flushing.get();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_EQ(peer.mismatch(), "");
  auto next = flush();
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(*next, (FlushReport{0, 0, 0}));
}

// While a server holds its answer to one message (a scripted fake SMTP server, as no real
// one holds on demand), the removal of that message is refused at once, and another
// queued message of the same account is removed at once: the removal waits for no flush.
// Once the answer came, the message is sent and cannot be removed either.
TEST_F(OutboxFlushTest, RemovalWaitsForNoFlushAndRefusesTheMessageInTheServersHands) {
  ScriptedPeer peer(holding_its_answer());
  write_accounts({account_at(peer)});
  const std::string held = enqueue("work", message("held")), behind = enqueue("work", message("behind"));
  auto flushing = std::async(std::launch::async, [&] { return flush("work"); });
  ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch();
  auto removals = std::async(std::launch::async, [&] {
    return std::pair{queue_.remove_unsent(held), queue_.remove_unsent(behind)};
  });
  // Only a liveness guard: a removal that waited for the flush would never come back
  // while the peer holds.
  const bool answered = removals.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  peer.release();
  ASSERT_TRUE(answered) << "a removal waited for the flush";
  auto [held_removal, behind_removal] = removals.get();
  ASSERT_FALSE(held_removal);
  EXPECT_EQ(held_removal.error().kind(), Error::Kind::kWrongState);
  EXPECT_EQ(held_removal.error().message(),
            "Outbox message `" + held + "` is being sent; its outcome decides whether it can be removed");
  EXPECT_TRUE(behind_removal) << behind_removal.error().chain_text();

  auto report = flushing.get();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));  // the removed one was not attempted
  EXPECT_EQ(row(held).status, "sent");
  EXPECT_FALSE(store_.outbox().outbox_message(behind).value());
  auto sent_removal = queue_.remove_unsent(held);
  ASSERT_FALSE(sent_removal);
  EXPECT_EQ(sent_removal.error().kind(), Error::Kind::kWrongState);
  EXPECT_EQ(sent_removal.error().message(), "Outbox message `" + held + "` was already sent");
}

TEST_F(OutboxFlushTest, SentCopyWaitsWhileTheImapServerIsAwayAndALaterFlushFilesItWithoutSendingAgain) {
  write_accounts({account("work", true)});
  const std::string id = enqueue("work", message("copy-later"));
  testing::stop_imap_server();
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_TRUE(row(id).sent_copy_pending);
  EXPECT_TRUE(capture.contains("Message sent but sent-mail append failed id=" + id + " account=work: ", "smtp"));

  testing::start_imap_server();
  auto next = flush();
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(*next, (FlushReport{0, 0, 0}));
  EXPECT_EQ(captured_mail().size(), 1u);
  EXPECT_EQ(server_flags("Sent").size(), 1u);
  EXPECT_FALSE(row(id).sent_copy_pending);
}

TEST_F(OutboxFlushTest, SentCopyMadeJustBeforeAStopIsNotMadeAgain) {
  write_accounts({account("work", true)});
  const std::string id = enqueue("work", message("filed-once"));
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  ASSERT_EQ(server_flags("Sent").size(), 1u);
  // A stop after the APPEND and before the marker was cleared leaves the row like this.
  {
    auto connection = store_.connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->run("UPDATE outbox SET sent_copy_pending = 1 WHERE id = ?1", id));
  }
  LogCapture capture;
  auto next = flush();
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(*next, (FlushReport{0, 0, 0}));
  EXPECT_EQ(server_flags("Sent").size(), 1u);
  EXPECT_FALSE(row(id).sent_copy_pending);
  EXPECT_TRUE(capture.contains("Sent copy already filed account=work", "smtp"));
}

// A stop while the server holds its answer to the end of the message (a scripted fake SMTP
// peer holding it, as no real server holds on demand), for an account whose IMAP password
// comes from a command. The answer comes within the stop's grace and the row reads sent;
// its Sent copy cannot be filed by the stopping process (the stop ends the password
// command and refuses new connections), so it stays owed with the row. The next start's
// flush files it in the real Dovecot's Sent, once, and sends nothing again. The flush runs
// in a child process, stopped with SIGTERM as the daemon is.
TEST_F(OutboxFlushTest, SentCopyOfAMessageAcceptedDuringAStopIsFiledOnceAfterTheRestart) {
  ScriptedPeer peer(holding_its_answer());
  auto config = account_at(peer, true);
  config.imap.server_password =
      account_store::PasswordSource::command("printf '%s\\n' '" + mail_servers().password + "'");
  write_accounts({config});
  const std::string id = enqueue("work", message("accepted-at-stop"));
  {
    testing::ChildProgram flusher(
        "flush_outbox", {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(), accounts_file()},
        dir_ / "flush.log");
    ASSERT_TRUE(flusher.running());
    ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch() << flusher.log();
    auto stopped = std::async(std::launch::async, [&] { return flusher.signal_and_wait(SIGTERM); });
    ASSERT_TRUE(testing::eventually(
        [&] { return flusher.log().find("flush_outbox stopped its mail work") != std::string::npos; }))
        << flusher.log();
    peer.release();
    EXPECT_EQ(stopped.get(), 0) << flusher.log();
  }
  EXPECT_EQ(peer.mismatch(), "");
  auto accepted = row(id);
  EXPECT_EQ(accepted.status, "sent");
  EXPECT_EQ(accepted.attempts, 1u);
  EXPECT_TRUE(accepted.sent_copy_pending);
  EXPECT_EQ(accepted.last_error, std::nullopt);
  EXPECT_TRUE(server_flags("Sent").empty());

  // The restart: start-up, then a flush with the same account.
  ASSERT_TRUE(queue_.start());
  for (int flushes = 0; flushes < 2; ++flushes) {
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(*report, (FlushReport{0, 0, 0}));
  }
  auto sent = server_flags("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(testing::server_message("Sent", sent.begin()->first).find("Subject: accepted-at-stop"), std::string::npos);
  EXPECT_FALSE(row(id).sent_copy_pending);
  EXPECT_EQ(row(id).last_error, std::nullopt);
}

// A row whose account is gone waits for it, queued, and says so; no attempt is counted
// and the rows after it are sent.
TEST_F(OutboxFlushTest, RowOfARemovedAccountWaitsAloneAndLaterRowsAreSent) {
  write_accounts({account("work"), account("ghost")});
  const std::string before = enqueue("work", message("before")),
                    orphan = enqueue_as_written("ghost", message("orphan")), after = enqueue("work", message("after"));
  write_accounts({account("work")});
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{2, 2, 0}));
  EXPECT_EQ(row(before).status, "sent");
  EXPECT_EQ(row(after).status, "sent");
  const std::string why =
      "Account `ghost` is no longer configured; the message waits until it is added again sending from "
      "wren@localhost (SMTP login wren)";
  for (int flushes = 0; flushes < 2; ++flushes) {  // and stays so at every flush
    auto waiting = row(orphan);
    EXPECT_EQ(waiting.status, "queued");
    EXPECT_EQ(waiting.attempts, 0u);
    EXPECT_EQ(waiting.last_error, why);
    EXPECT_TRUE(capture.contains("Queued message waits for its account id=" + orphan + " account=ghost: " + why,
                                 "smtp"));
    auto again = flush();
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(*again, (FlushReport{0, 0, 0}));
  }
  EXPECT_EQ(captured_mail().size(), 2u);
}

// A message goes only as the sender it was written under: through the same SMTP login
// (the user name; not the host, the port or the security, which only carry it) and
// from the same identity address (without case). Under another, it is not sent, reads
// failed with why and counts no attempt; once its account sends as it again, one flush
// sends it, once. The harness's SMTP server takes the other login too, so only the
// outbox's own rule keeps the message back.
TEST_F(OutboxFlushTest, AMessageGoesOnlyAsTheSenderItWasWrittenUnder) {
  testing::imapctl({"add-users", "robin"});
  const auto& servers = mail_servers();
  struct Case {
    std::string name;
    std::function<void(AccountConfig&)> change;
    std::optional<std::string> refusal;  // nothing: sent
  };
  const std::string written = "wren@localhost (SMTP login wren)";
  const std::vector<Case> cases = {
      {"another login",
       [](AccountConfig& a) {
         a.imap.server_username = a.smtp.server_username = "robin";
         a.identity = "robin@localhost";
       },
       "Account `work` now sends mail from robin@localhost (SMTP login robin) in place of " + written +
           "; the message was not sent"},
      {"another login, the same identity", [](AccountConfig& a) { a.smtp.server_username = "robin"; },
       "Account `work` now sends mail from wren@localhost (SMTP login robin) in place of " + written +
           "; the message was not sent"},
      {"another identity, the same login", [](AccountConfig& a) { a.identity = "Robin <robin@localhost>"; },
       "Account `work` now sends mail from robin@localhost (SMTP login wren) in place of " + written +
           "; the message was not sent"},
      {"another host name for the server, as when a mistyped one is mended",
       [](AccountConfig& a) { a.smtp.server_hostname = "127.0.0.1"; }, std::nullopt},
      {"another port and security",
       [&](AccountConfig& a) {
         a.smtp.server_port = servers.smtp_tls_port;
         a.smtp.security = account_store::SmtpSecurityConfig::tls;
       },
       std::nullopt},
      {"the identity with a name and another case", [](AccountConfig& a) { a.identity = "Wren <WREN@localhost>"; },
       std::nullopt},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_accounts({account("work")});
    const std::string id = enqueue_as_written("work", message("as-written-" + std::to_string(delivered)));
    AccountConfig now = account("work");
    c.change(now);
    write_accounts({now});
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    if (!c.refusal) {
      EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
      EXPECT_EQ(row(id).status, "sent");
      EXPECT_EQ(captured_mail().size(), ++delivered);
      continue;
    }
    EXPECT_EQ(*report, (FlushReport{1, 0, 1}));
    for (int flushes = 0; flushes < 2; ++flushes) {  // a later flush under it refuses it again
      auto refused = row(id);
      EXPECT_EQ(refused.status, "failed");
      EXPECT_EQ(refused.attempts, 0u);
      EXPECT_EQ(refused.last_error, c.refusal);
      EXPECT_EQ(captured_mail().size(), delivered);
      ASSERT_TRUE(flush());
    }
    write_accounts({account("work")});
    auto back = flush();
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(*back, (FlushReport{1, 1, 0}));
    EXPECT_EQ(row(id).status, "sent");
    EXPECT_EQ(row(id).attempts, 1u);
    auto captured = captured_mail();
    ASSERT_EQ(captured.size(), ++delivered);
    EXPECT_NE(captured.back().meta_json.find("\"auth_user\": \"wren\""), std::string::npos) << captured.back().meta_json;
    ASSERT_TRUE(flush());
    EXPECT_EQ(captured_mail().size(), delivered);
  }
}

// The Sent copy of a sent message belongs in the Sent mailbox of the sender it went out
// as: while its account sends as another, or is gone, the copy waits; once the account
// sends as that sender again, a flush files it there, once.
TEST_F(OutboxFlushTest, SentCopyWaitsForTheSenderTheMessageWentOutAs) {
  testing::imapctl({"add-users", "robin"});
  write_accounts({account("work", true)});
  const std::string id = enqueue_as_written("work", message("copy-for-wren"));
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(id, std::nullopt, true));  // sent, its copy still to be filed
  AccountConfig robin = account("work", true);
  robin.imap.server_username = robin.smtp.server_username = "robin";
  robin.identity = "robin@localhost";
  for (const auto& accounts : std::vector<std::vector<AccountConfig>>{{robin}, {}}) {
    write_accounts(accounts);
    LogCapture capture;
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(*report, (FlushReport{0, 0, 0}));
    EXPECT_TRUE(row(id).sent_copy_pending);
    EXPECT_EQ(row(id).last_error, std::nullopt);
    EXPECT_TRUE(server_flags("Sent", "robin").empty());
    EXPECT_TRUE(server_flags("Sent").empty());
    EXPECT_TRUE(capture.contains(accounts.empty() ? "Sent copy waits for its account id=" + id
                                                  : "Sent copy waits for its sender id=" + id,
                                 "smtp"));
  }
  write_accounts({account("work", true)});
  for (int flushes = 0; flushes < 2; ++flushes) ASSERT_TRUE(flush());
  EXPECT_FALSE(row(id).sent_copy_pending);
  EXPECT_EQ(server_flags("Sent").size(), 1u);
  EXPECT_TRUE(server_flags("Sent", "robin").empty());
  EXPECT_TRUE(captured_mail().empty());
}

// A store an older version wrote, its outbox without the senders' columns, with a row
// still waiting of an account that is configured and one of an account that is not: at
// the first start the configured account's row takes the account's sender as it is then,
// and keeps it when the account is later given to another login; the other row waits.
TEST_F(OutboxFlushTest, RowsQueuedByAnOlderVersionKeepTheSenderOfTheirFirstStart) {
  testing::imapctl({"add-users", "robin"});
  testing::TempDir older;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((older.path() / "wrenbox.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE outbox (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, raw_message TEXT NOT "
                           "NULL, status TEXT NOT NULL, attempts INTEGER NOT NULL, last_error TEXT, created_at INTEGER "
                           "NOT NULL, updated_at INTEGER NOT NULL, sent_at INTEGER, sent_copy_pending INTEGER NOT NULL "
                           "DEFAULT 0, delivery_progress TEXT);"
                           "INSERT INTO outbox (id, account_id, raw_message, status, attempts, last_error, created_at, "
                           "updated_at) VALUES ('older', 'work', 'From: wren@localhost\r\nTo: robin@example.org\r\n"
                           "Subject: older\r\nMessage-ID: <older@localhost>\r\n\r\nHello.\r\n', 'failed', 1, "
                           "'421 later', 1700000000, 1700000001),"
                           "('orphan', 'gone', 'Subject: orphan\r\n\r\n', 'queued', 0, NULL, 1700000002, "
                           "1700000002);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  mail_store::MailStore store(older.path() / "wrenbox.sqlite3", older.path() / "mail");
  ASSERT_TRUE(store.initialize());
  SendQueue queue(store, accounts_);
  ASSERT_TRUE(queue.start());  // the first start, with "work" as the older version sent it
  const auto row_of = [&](const std::string& id) { return store.outbox().outbox_message(id).value().value(); };

  AccountConfig robin = account("work");
  robin.imap.server_username = robin.smtp.server_username = "robin";
  robin.identity = "robin@localhost";
  write_accounts({robin});
  ASSERT_TRUE(queue.start());  // a later start records nothing new
  auto refused = queue.flush(std::nullopt);
  ASSERT_TRUE(refused) << refused.error().chain_text();
  EXPECT_EQ(*refused, (FlushReport{1, 0, 1}));
  EXPECT_EQ(row_of("older").status, "failed");
  EXPECT_EQ(row_of("older").attempts, 1u);
  EXPECT_EQ(row_of("older").last_error,
            "Account `work` now sends mail from robin@localhost (SMTP login robin) in place of "
            "wren@localhost (SMTP login wren); the message was not sent");
  EXPECT_EQ(row_of("orphan").status, "queued");
  EXPECT_EQ(row_of("orphan").last_error,
            "Account `gone` is no longer configured; the message waits until it is added again");
  EXPECT_TRUE(captured_mail().empty());

  write_accounts({account("work")});
  auto sent = queue.flush(std::nullopt);
  ASSERT_TRUE(sent) << sent.error().chain_text();
  EXPECT_EQ(*sent, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row_of("older").status, "sent");
  EXPECT_EQ(row_of("older").attempts, 2u);
  ASSERT_EQ(captured_mail().size(), 1u);
  EXPECT_NE(captured_mail()[0].data.find("Subject: older"), std::string::npos);
}

TEST_F(OutboxFlushTest, AccountRequiringAuthWithoutPasswordFailsItsRowWithoutConnecting) {
  LoopbackListener smtp;
  auto config = account("work");
  config.smtp.server_port = smtp.port();
  config.smtp.server_password.reset();
  write_accounts({config});
  const std::string id = enqueue("work", message("no password"));
  auto report = flush("work");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 0, 1}));
  EXPECT_EQ(row(id).last_error, "SMTP password is not configured");
  EXPECT_FALSE(smtp.connected());
}

TEST_F(OutboxFlushTest, TwoConcurrentFlushesSendEachRowOnce) {
  for (const char* subject : {"one", "two", "three"}) enqueue("work", message(subject));
  SendQueue other = queue_;  // the periodic task's copy and a client's request
  auto periodic = std::async(std::launch::async, [&] { return queue_.flush(std::nullopt); });
  auto requested = std::async(std::launch::async, [&] { return other.flush(std::nullopt); });
  auto first = periodic.get(), second = requested.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sent + second->sent, 3u);
  EXPECT_EQ(first->attempted + second->attempted, 3u);
  EXPECT_EQ(captured_mail().size(), 3u);
}

// The harness server refuses "refuse-permanently…" with 550 and "refuse-temporarily…"
// with 450 at RCPT.
TEST_F(OutboxFlushTest, RecipientsRefusedForGoodLeaveTheRowSentWithTheirTexts) {
  auto addressed = [](const std::string& subject, const std::string& to) {
    return "From: Wren <wren@localhost>\nTo: " + to + "\nSubject: " + subject + "\n\nHello.\n";
  };
  const std::string refused = "RCPT TO <refuse-permanently@example.org> refused: 550 5.1.1 "
                              "<refuse-permanently@example.org>: Recipient address rejected: User unknown";
  const std::string partly = enqueue("work", addressed("partly", "robin@example.org, refuse-permanently@example.org"));
  const std::string nobody = enqueue("work", addressed("nobody", "refuse-permanently@example.org"));
  const std::string later = enqueue("work", addressed("later", "robin@example.org, refuse-temporarily@example.org"));
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  // The partly delivered row counts as sent, and the report says who did not get it and why.
  EXPECT_EQ(*report, (FlushReport{3, 1, 2, {{partly, "work", {refused}}}}));
  EXPECT_EQ(row(partly).status, "sent");
  EXPECT_EQ(row(partly).last_error, "Not delivered to every recipient: " + refused);
  EXPECT_TRUE(capture.contains("Queued message sent with refused recipients id=" + partly, "smtp"));
  EXPECT_EQ(row(nobody).status, "failed");
  EXPECT_EQ(row(nobody).last_error, "SMTP transaction failed: " + refused);
  // The recipient the server deferred waits for the next flush; the other one has it.
  EXPECT_EQ(row(later).status, "failed");
  ASSERT_TRUE(row(later).last_error);
  EXPECT_TRUE(row(later).last_error->starts_with("Deferred by the server, tried again at the next flush: RCPT TO "
                                                 "<refuse-temporarily@example.org> refused: 450 "))
      << *row(later).last_error;
  EXPECT_EQ(row(later).delivery_progress.delivered, std::vector<std::string>{"robin@example.org"});
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 2u);
  for (const auto& each : mail)
    EXPECT_EQ(nlohmann::json::parse(each.meta_json)["rcpt_tos"], nlohmann::json::array({"robin@example.org"}));

  // The row sent to the others is not sent again; the other two are tried again, the
  // deferred one for its deferred recipient alone.
  auto again = flush();
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, (FlushReport{2, 0, 2}));
  EXPECT_EQ(captured_mail().size(), 2u);
}

// A server that defers two recipients (a scripted fake SMTP peer, as the harness's server
// cannot be made to change its mind): "452 4.2.2 Mailbox full" to one in the middle of the
// list and greylisting (450) to another. The others get the message at once, each once;
// the row waits, naming the deferred two, and the next flush, once the mailbox has room,
// sends it to those two alone. A server that offers ENHANCEDSTATUSCODES takes them all in
// one transaction; without the codes, a 452 after an accepted recipient reads as its
// limit, so the full mailbox opens a second transaction, where it is deferred alone.
// One person written three times, the domain in another case each time (a domain name
// is case-insensitive): the real server gets one RCPT TO, spelled as first written, and
// the message once.
TEST_F(OutboxFlushTest, OnePersonWrittenWithTheDomainInThreeCasesGetsOneCopy) {
  auto id = queue_.enqueue_text("work", std::nullopt,
                                {"dup9@example.net", "dup9@EXAMPLE.NET", "\"Dup Nine\" <dup9@Example.Net>"},
                                "Once", "For you, once.\n", std::nullopt, {});
  ASSERT_TRUE(id) << id.error().chain_text();
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(*id).status, "sent");
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(mail[0].meta_json)["rcpt_tos"], nlohmann::json::array({"dup9@example.net"}));
}

TEST_F(OutboxFlushTest, RecipientsTheServerDefersWaitAloneAndTheNextFlushSendsToThemOnce) {
  using testing::joined_script;
  using testing::scripted_smtp_greeting;
  const auto rcpt = [](const std::string& who, const std::string& reply) {
    return testing::scripted_smtp_rcpt(who + "@example.org", reply);
  };
  const auto mail_from = testing::scripted_smtp_mail_from();
  const auto data = testing::scripted_smtp_data();
  const auto quit = testing::scripted_smtp_quit();
  const std::string full = "452 4.2.2 Mailbox full", greylisted = "450 4.7.1 Greylisted, try again later";
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> first;
  };
  const Case cases[] = {
      {"enhanced status codes",
       joined_script({scripted_smtp_greeting(true), mail_from, rcpt("p1", "250 ok"), rcpt("p2", full),
                      rcpt("p3", "250 ok"), rcpt("p4", greylisted), rcpt("p5", "250 ok"), data, quit})},
      {"no enhanced status codes",
       joined_script({scripted_smtp_greeting(false), mail_from, rcpt("p1", "250 ok"), rcpt("p2", full), data, mail_from,
                      rcpt("p2", full), rcpt("p3", "250 ok"), rcpt("p4", greylisted), rcpt("p5", "250 ok"), data,
                      quit})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue("work",
                                   "From: Wren <wren@localhost>\nTo: p1@example.org, p2@example.org, "
                                   "p3@example.org, p4@example.org, p5@example.org\nSubject: " +
                                       c.name + "\n\nHello all.\n");
    {
      ScriptedPeer peer(c.first);
      write_accounts({account_at(peer)});
      LogCapture capture;
      auto report = flush();
      ASSERT_TRUE(report) << report.error().chain_text();
      EXPECT_EQ(peer.mismatch(), "");
      EXPECT_EQ(*report, (FlushReport{1, 0, 1}));
      auto waiting = row(id);
      EXPECT_EQ(waiting.status, "failed");
      EXPECT_EQ(waiting.attempts, 1u);
      EXPECT_EQ(waiting.last_error, "Deferred by the server, tried again at the next flush: RCPT TO <p2@example.org> "
                                    "refused: " + full + "; RCPT TO <p4@example.org> refused: " + greylisted);
      EXPECT_EQ(waiting.delivery_progress.delivered,
                (std::vector<std::string>{"p1@example.org", "p3@example.org", "p5@example.org"}));
      EXPECT_TRUE(capture.contains("Queued message deferred for some recipients id=" + id, "smtp"));
    }
    // The mailbox has room now, and the greylisting lets the message through.
    ScriptedPeer peer(joined_script({scripted_smtp_greeting(c.name.starts_with("enhanced")), mail_from,
                                     rcpt("p2", "250 ok"), rcpt("p4", "250 ok"), data, quit}));
    write_accounts({account_at(peer)});
    auto report = flush();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(peer.mismatch(), "");
    EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
    EXPECT_EQ(row(id).status, "sent");
    EXPECT_EQ(row(id).attempts, 2u);
    EXPECT_EQ(row(id).last_error, std::nullopt);
    auto nothing_left = flush();
    ASSERT_TRUE(nothing_left) << nothing_left.error().chain_text();
    EXPECT_EQ(*nothing_left, (FlushReport{0, 0, 0}));
  }
}

// Addresses outside ASCII, composed by the send queue and sent through the real flush to
// the harness server's two kinds of port: one that offers SMTPUTF8 and one that does not
// (and, like such servers, refuses any byte outside ASCII in a command or the message).
class InternationalAddressTest : public OutboxFlushTest {
 protected:
  // The "work" account with this identity, on the port that offers SMTPUTF8 or the other.
  void use_account(const std::string& identity, bool smtputf8) {
    auto config = account("work");
    config.identity = identity;
    if (!smtputf8) config.smtp.server_port = mail_servers().smtp_ascii_port;
    write_accounts({config});
  }

  std::string enqueue_to(const std::vector<std::string>& to) {
    auto id = queue_.enqueue_text("work", std::nullopt, to, "Bestellung", "Two books, please.\n", std::nullopt, {});
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : std::string();
  }

  // One message to `to`, flushed and sent: its row, the envelope the server received
  // (mail_from, mail_options, rcpt_tos) and the header section of the message.
  struct Received {
    mail_store::OutboxMessage row;
    nlohmann::json envelope;
    std::string header;
  };
  Received send_one(const std::vector<std::string>& to) {
    const std::string id = enqueue_to(to);
    auto report = flush();
    EXPECT_TRUE(report) << report.error().chain_text();
    if (report) {
      EXPECT_EQ(*report, (FlushReport{1, 1, 0}));
    }
    auto mail = captured_mail();
    EXPECT_EQ(mail.size(), 1u);
    if (mail.empty()) return {row(id), {}, {}};
    const std::string& data = mail.back().data;
    return {row(id), nlohmann::json::parse(mail.back().meta_json), data.substr(0, data.find("\r\n\r\n"))};
  }
};

TEST_F(InternationalAddressTest, WithSmtputf8AddressesAndHeadersGoInUtf8AndMailFromSaysSo) {
  use_account("Wren <wr\u00e9n@b\u00fccher.example>", true);
  const auto received = send_one({"J\u00fcrgen <j\u00fcrgen@b\u00fccher.example>", "robin@example.org"});
  EXPECT_EQ(received.row.status, "sent");
  EXPECT_EQ(received.envelope["mail_from"], "wr\u00e9n@b\u00fccher.example");
  EXPECT_EQ(received.envelope["mail_options"], nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(received.envelope["rcpt_tos"],
            nlohmann::json::array({"j\u00fcrgen@b\u00fccher.example", "robin@example.org"}));
  // Display names stay encoded words; the addresses are UTF-8, and the message says it is
  // not 7-bit.
  const std::string& header = received.header;
  EXPECT_NE(header.find("From: Wren <wr\u00e9n@b\u00fccher.example>\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("To: =?UTF-8?Q?J=C3=BCrgen?= <j\u00fcrgen@b\u00fccher.example>,"), std::string::npos) << header;
  EXPECT_NE(header.find("Content-Transfer-Encoding: 8bit"), std::string::npos) << header;
}

TEST_F(InternationalAddressTest, WithoutSmtputf8DomainsGoAsTheirALabelsInTheEnvelopeAndTheHeaders) {
  use_account("Wren <wren@b\u00fccher.example>", false);
  const auto received = send_one({"B\u00fccherei <info@b\u00fccher.example>", "kasse@m\u00fcnchen.example"});
  EXPECT_EQ(received.row.status, "sent");
  EXPECT_EQ(received.envelope["mail_from"], "wren@xn--bcher-kva.example");
  EXPECT_EQ(received.envelope["mail_options"], nlohmann::json::array());
  EXPECT_EQ(received.envelope["rcpt_tos"],
            nlohmann::json::array({"info@xn--bcher-kva.example", "kasse@xn--mnchen-3ya.example"}));
  const std::string& header = received.header;
  EXPECT_NE(header.find("From: Wren <wren@xn--bcher-kva.example>\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("To: =?UTF-8?Q?B=C3=BCcherei?= <info@xn--bcher-kva.example>,"), std::string::npos) << header;
  EXPECT_NE(header.find(" kasse@xn--mnchen-3ya.example\r\n"), std::string::npos) << header;
  EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](unsigned char c) { return c < 0x80; })) << header;
  // The outbox keeps the message as it was written.
  EXPECT_NE(received.row.raw_message.find("<info@b\u00fccher.example>"), std::string::npos);
}

TEST_F(InternationalAddressTest, WithoutSmtputf8ALocalPartOutsideAsciiFailsTheRowBeforeMailFrom) {
  use_account("wren@localhost", false);
  const std::string id = enqueue_to({"robin@example.org", "J\u00fcrgen <j\u00fcrgen@example.org>"});
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{1, 0, 1}));
  EXPECT_EQ(row(id).status, "failed");
  EXPECT_EQ(row(id).last_error,
            "SMTP transaction failed: The SMTP server takes no address with characters outside ASCII before the @ "
            "(it does not offer SMTPUTF8): j\u00fcrgen@example.org");
  EXPECT_TRUE(captured_mail().empty());
  EXPECT_TRUE(testing::mail_commands_received().empty());

  // The same message is sent whole once the account's server offers SMTPUTF8.
  use_account("wren@localhost", true);
  auto again = flush();
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, (FlushReport{1, 1, 0}));
  ASSERT_EQ(captured_mail().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(captured_mail()[0].meta_json)["rcpt_tos"],
            nlohmann::json::array({"robin@example.org", "j\u00fcrgen@example.org"}));
}

// The silent server is a scripted fake SMTP peer: it greets, reads EHLO and then says
// nothing until the test releases it. Only flushes of its own account wait for it.
TEST_F(OutboxFlushTest, PeerSilentAfterEhloHoldsOnlyItsOwnAccountsFlushes) {
  using S = ScriptedPeer;
  ScriptedPeer silent_peer(
      {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Hold{}, S::Send{"421 closing\r\n"}, S::Close{}});
  auto silent = account("silent");
  silent.smtp.server_port = silent_peer.port();
  write_accounts({account("work"), silent});
  const std::string stuck = enqueue("silent", message("stuck"));
  auto held = std::async(std::launch::async, [&] { return flush("silent"); });
  ASSERT_TRUE(silent_peer.wait_until_held());

  // While the peer is silent: a flush of another account, and a flush of all accounts,
  // which sends the other account's rows first.
  const std::string first = enqueue("work", message("first"));
  auto alone = flush("work");
  ASSERT_TRUE(alone) << alone.error().chain_text();
  EXPECT_EQ(*alone, (FlushReport{1, 1, 0}));
  const std::string second = enqueue("work", message("second"));
  // The silent account's row is claimed by the flush that waits on it: the flush of all
  // accounts leaves it to that one and answers while the peer is still silent.
  auto all_report = flush();
  ASSERT_TRUE(all_report) << all_report.error().chain_text();
  EXPECT_EQ(*all_report, (FlushReport{1, 1, 0}));
  EXPECT_EQ(row(second).status, "sent");
  EXPECT_EQ(row(stuck).status, "sending");
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The silent peer gives up; the next flush tries the row again, its server gone by then.
  silent_peer.release();
  auto stuck_report = held.get();
  ASSERT_TRUE(stuck_report) << stuck_report.error().chain_text();
  EXPECT_EQ(*stuck_report, (FlushReport{1, 0, 1}));
  EXPECT_EQ(row(stuck).status, "failed");
  {
    LoopbackListener closed;
    silent.smtp.server_port = closed.port();
  }
  write_accounts({account("work"), silent});
  auto next = flush();
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(*next, (FlushReport{1, 0, 1}));
  EXPECT_EQ(row(stuck).status, "failed");
  EXPECT_EQ(row(stuck).attempts, 2u);
  EXPECT_EQ(captured_mail().size(), 2u);
}

// The silent server is a scripted fake SMTP peer that accepts connections and never
// answers. A flush of all accounts delivers the other account's mail while the silent
// account's first row still waits for a greeting; once that connection has failed, the
// silent account's later row waits, untried, for the next flush instead of trying a
// connection of its own.
TEST_F(OutboxFlushTest, SilentServerHoldsBackNoOtherAccountAndCostsOneConnectionPerFlush) {
  testing::SilentPeer silent_peer;
  auto silent = account("silent");
  silent.smtp.server_port = silent_peer.port();
  write_accounts({silent, account("work")});
  const std::string first = enqueue("silent", message("first")), second = enqueue("silent", message("second"));
  const std::string other = enqueue("work", message("other"));
  auto all = std::async(std::launch::async, [&] { return flush(); });
  ASSERT_TRUE(silent_peer.wait_for_connections(1));
  EXPECT_TRUE(testing::eventually([&] { return row(other).status == "sent"; }, std::chrono::seconds(120)));
  EXPECT_EQ(all.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other account's mail waited for the silent account";

  silent_peer.release();
  auto report = all.get();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (FlushReport{2, 1, 1}));
  EXPECT_EQ(silent_peer.connections(), 1u);
  EXPECT_EQ(row(first).status, "failed");
  EXPECT_EQ(row(first).attempts, 1u);
  const auto waiting = row(second);
  EXPECT_EQ(waiting.status, "queued");
  EXPECT_EQ(waiting.attempts, 0u);
  EXPECT_FALSE(waiting.last_error);

  // With its server back, the next flush sends both.
  write_accounts({account("silent"), account("work")});
  auto again = flush();
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, (FlushReport{2, 2, 0}));
  EXPECT_EQ(row(first).attempts, 2u);
  EXPECT_EQ(row(second).attempts, 1u);
  EXPECT_EQ(captured_mail().size(), 3u);
}

// A server that takes 100 recipients per transaction and refuses a few (a scripted fake
// SMTP peer: the harness's server has no recipient limit) gets a message to 250 people in
// several transactions. The flushing process is killed between the first and the second
// (the peer holds the next MAIL FROM); the start-up queues the row again, and the next
// flush, through a second such peer, sends only to those the first transaction did not
// cover. The row ends sent, naming the refusals of both flushes.
TEST_F(OutboxFlushTest, MessagePastTheServersRecipientLimitGoesInFurtherTransactionsAndACrashBetweenThemRepeatsNone) {
  std::vector<std::string> everyone;
  for (int i = 1; i <= 250; ++i) everyone.push_back(fmt::format("p{}@example.org", i));
  const std::set<std::string> refused = {"p7@example.org", "p150@example.org", "p220@example.org"};
  const std::string id = enqueue(
      "work", "From: Wren <wren@localhost>\nTo: " + fmt::format("{}", fmt::join(everyone, ",\n ")) +
                  "\nSubject: everyone\nMessage-ID: <everyone@localhost>\n\nHello all.\n");
  {
    ScriptedPeer first(testing::scripted_smtp_recipient_limit(everyone, refused, 100, 1));
    write_accounts({account_at(first)});
    testing::ChildProgram flusher(
        "flush_outbox", {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(), accounts_file()},
        dir_ / "flush.log");
    ASSERT_TRUE(flusher.running());
    ASSERT_TRUE(first.wait_until_held()) << first.mismatch() << flusher.log();
    EXPECT_EQ(flusher.signal_and_wait(SIGKILL), -SIGKILL);
    first.release();
  }
  EXPECT_EQ(row(id).status, "sending");
  ASSERT_TRUE(queue_.start());
  EXPECT_EQ(row(id).status, "queued");

  // The first transaction covered p1 to p101 (p7 refused, a hundred accepted).
  ScriptedPeer second(testing::scripted_smtp_recipient_limit(
      std::vector<std::string>(everyone.begin() + 101, everyone.end()), refused, 100));
  write_accounts({account_at(second)});
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(second.mismatch(), "");
  std::vector<std::string> refusals;
  for (const auto& address : {"p7@example.org", "p150@example.org", "p220@example.org"})
    refusals.push_back(testing::scripted_smtp_refusal(address));
  EXPECT_EQ(*report, (FlushReport{1, 1, 0, {{id, "work", refusals}}}));
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_EQ(row(id).last_error, fmt::format("Not delivered to every recipient: {}", fmt::join(refusals, "; ")));
  EXPECT_EQ(capture.count("Server took queued message in part id=" + id, "smtp"), 1u);
}

// The store refuses the write of what the server answered (an acceptance, a refusal, a
// first transaction of two): another connection holds the database's write lock (BEGIN
// EXCLUSIVE on the real file) past the busy time-out. The flush keeps the row claimed and
// tries again until the store takes the write; then the row reads its outcome, and a
// message the server accepted is not sent again. The answer comes from a scripted fake
// SMTP peer that holds it until the test has taken the lock, as no real server holds on
// demand.
TEST_F(OutboxFlushTest, OutcomeTheStoreRefusedIsWrittenOnceItTakesWritesAgain) {
  using S = ScriptedPeer;
  const auto answering_after_hold = [](const std::string& answer) {
    return std::vector<S::Step>{S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"},
                                S::Expect{"MAIL FROM:<wren@localhost>"}, S::Send{"250 ok\r\n"},
                                S::Expect{"RCPT TO:<robin@example.org>"}, S::Send{"250 ok\r\n"},
                                S::Expect{"DATA"}, S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"},
                                S::Hold{}, S::Send{answer}};
  };
  // A message to 101 people through a server that takes 100 per transaction, holding its
  // answer to the first: what that transaction covered is the write refused.
  std::vector<std::string> many;
  for (int i = 1; i <= 101; ++i) many.push_back(fmt::format("p{}@example.org", i));
  auto in_two = testing::scripted_smtp_recipient_limit(many, {}, 100);
  in_two.insert(std::find_if(in_two.begin(), in_two.end(),
                             [](const auto& step) { return std::holds_alternative<S::ReadUntil>(step); }) +
                    1,
                S::Hold{});
  const std::string to_many = "From: Wren <wren@localhost>\nTo: " + fmt::format("{}", fmt::join(many, ",\n ")) +
                              "\nSubject: locked-many\n\nHello all.\n";
  struct Case {
    std::vector<S::Step> script;
    std::string raw;
    std::string written;  // how the log names the write
    std::string status;
  };
  const Case cases[] = {
      {answering_after_hold("250 accepted\r\n"), message("locked-sent"), "its acceptance", "sent"},
      {in_two, to_many, "the recipients it took", "sent"},
      // Last: its row waits for the next flush.
      {answering_after_hold("554 5.7.1 Rejected\r\n"), message("locked-failed"), "its failure", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ScriptedPeer peer(c.script);
    write_accounts({account_at(peer)});
    const std::string id = enqueue("work", c.raw);
    LogCapture capture;
    auto flushing = std::async(std::launch::async, [&] { return flush("work"); });
    ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch();
    auto other = sqlite::Connection::open(dir_ / "wrenbox.sqlite3", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other) << other.error().chain_text();
    ASSERT_TRUE(other->execute("BEGIN EXCLUSIVE"));
    peer.release();
    const std::string refused_write = "Could not save " + c.written + " of queued message id=" + id;
    // Only a liveness guard: the first write waits out the busy time-out, then fails.
    EXPECT_TRUE(testing::eventually([&] { return capture.contains(refused_write, "outbox"); },
                                    std::chrono::minutes(2)));
    EXPECT_EQ(row(id).status, "sending");
    ASSERT_TRUE(other->execute("COMMIT"));
    auto report = flushing.get();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(report->attempted, 1u);
    EXPECT_EQ(row(id).status, c.status);
    EXPECT_EQ(row(id).attempts, 1u);
    EXPECT_TRUE(capture.contains("Saved " + c.written + " of queued message id=" + id + " at try ", "outbox"));
    EXPECT_EQ(peer.mismatch(), "");
  }
  // The accepted one is not sent again; the refused one waits for the next flush.
  auto next = flush("work");
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(next->attempted, 1u);
}

// A stop that comes while the store still refuses the acceptance's write: the flushing
// process goes on trying within the stop's grace, so once the store takes writes the row
// reads sent and the message is not queued again at the next start. The flush runs in a
// child process of its own (a stop is final for the process that makes it), stopped with
// SIGTERM as the daemon is; the answer comes from a scripted fake SMTP peer that holds it
// until the test has taken the lock.
TEST_F(OutboxFlushTest, AcceptanceTheStoreRefusedAtAStopIsWrittenWithinTheGrace) {
  using S = ScriptedPeer;
  ScriptedPeer peer({S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"},
                     S::Expect{"MAIL FROM:<wren@localhost>"}, S::Send{"250 ok\r\n"},
                     S::Expect{"RCPT TO:<robin@example.org>"}, S::Send{"250 ok\r\n"}, S::Expect{"DATA"},
                     S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Hold{}, S::Send{"250 accepted\r\n"}});
  write_accounts({account_at(peer)});
  const std::string id = enqueue("work", message("locked-at-stop"));
  testing::ChildProgram flusher("flush_outbox",
                                {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(), accounts_file()},
                                dir_ / "flush.log");
  ASSERT_TRUE(flusher.running());
  ASSERT_TRUE(peer.wait_until_held()) << peer.mismatch() << flusher.log();
  auto other = sqlite::Connection::open(dir_ / "wrenbox.sqlite3", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().chain_text();
  ASSERT_TRUE(other->execute("BEGIN EXCLUSIVE"));
  peer.release();
  const std::string refused_write = "Could not save its acceptance of queued message id=" + id;
  // Only liveness guards: each refused write first waits out the busy time-out.
  ASSERT_TRUE(testing::eventually([&] { return flusher.log().find(refused_write) != std::string::npos; },
                                  std::chrono::minutes(2)))
      << flusher.log();
  auto stopped = std::async(std::launch::async, [&] { return flusher.signal_and_wait(SIGTERM); });
  // A try made after the stop was refused too; the store takes writes from now on.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return flusher.log().find("(try 2)") != std::string::npos ||
               stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::minutes(2)));
  ASSERT_TRUE(other->execute("COMMIT"));
  EXPECT_EQ(stopped.get(), 0) << flusher.log();
  EXPECT_EQ(row(id).status, "sent") << flusher.log();
  EXPECT_NE(flusher.log().find("Saved its acceptance of queued message id=" + id), std::string::npos)
      << flusher.log();
  EXPECT_EQ(peer.mismatch(), "");
}

TEST_F(OutboxFlushTest, EmptyOutboxReportsZerosAndStillLogs) {
  LogCapture capture;
  auto report = flush();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (FlushReport{0, 0, 0}));
  EXPECT_TRUE(capture.contains("Flushing outbox account=* pending=0", "outbox"));
}

// --- choosing the Sent mailbox ------------------------------------------------------

imap::Mailbox mailbox(const std::string& path, imap::SpecialUse use = imap::SpecialUse::normal) {
  imap::Mailbox box;
  box.full_name = path;
  box.path = path;
  box.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  box.hash = imap::mailbox_hash(path);
  box.special_use = use;
  return box;
}

TEST(SelectSentMailboxTest, Table) {
  const auto sent_use = imap::SpecialUse::sent;
  struct Case {
    std::string name;
    std::optional<std::string> setting;
    std::vector<imap::Mailbox> mailboxes;
    std::optional<std::string> chosen_path;  // nothing: the error below
    std::string error;
  };
  const std::string hash_of_archive = std::to_string(imap::mailbox_hash("Archive"));
  const std::vector<Case> cases = {
      {"setting matches path ignoring case", "Sent", {mailbox("INBOX"), mailbox("SENT")}, "SENT", ""},
      {"setting matches a hash", hash_of_archive, {mailbox("INBOX"), mailbox("Archive")}, "Archive", ""},
      {"setting matches the last level's name", "outgoing", {mailbox("Work/Outgoing")}, "Work/Outgoing", ""},
      {"setting with a blank is used as stored", " Sent", {mailbox("Sent")}, std::nullopt,
       "Configured sent mailbox ` Sent` was not found"},
      {"a setting that matches nothing does not fall back", "Elsewhere", {mailbox("Sent", sent_use)}, std::nullopt,
       "Configured sent mailbox `Elsewhere` was not found"},
      {"blank setting behaves like none", "   ", {mailbox("INBOX"), mailbox("Gesendet", sent_use)}, "Gesendet", ""},
      {"special use Sent", std::nullopt, {mailbox("INBOX"), mailbox("Gesendet", sent_use)}, "Gesendet", ""},
      {"name Sent Items", std::nullopt, {mailbox("INBOX"), mailbox("Sent Items")}, "Sent Items", ""},
      {"path sent ignoring case", std::nullopt, {mailbox("INBOX"), mailbox("sent")}, "sent", ""},
      {"Sent Mail without the special use", std::nullopt, {mailbox("INBOX"), mailbox("Sent Mail")}, std::nullopt,
       "No sent mailbox found for account `work`"},
  };
  for (const auto& c : cases) {
    AccountConfig account;
    account.id = "work";
    account.smtp.sent_mailbox = c.setting;
    std::map<imap::MailboxHash, imap::Mailbox> boxes;
    for (const auto& box : c.mailboxes) boxes[box.hash] = box;
    auto chosen = select_sent_mailbox(account, boxes);
    if (c.chosen_path) {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
      EXPECT_EQ(boxes[*chosen].path, *c.chosen_path) << c.name;
    } else {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace wrenbox_core::send_queue
