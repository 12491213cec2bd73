// The SMTP client against the real aiosmtpd server of the harness, and against a scripted
// fake peer for the faults a real server will not produce on demand.

#include "wrenbox_core/smtp/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/processes.h"
#include "support/scripted_tls_front.h"
#include "support/temp_dir.h"

namespace wrenbox_core::smtp {
namespace {

using testing::captured_mail;
using testing::mail_servers;
using testing::ScriptedPeer;

ServerSettings settings_for(SecurityMode mode, uint16_t port) {
  ServerSettings settings;
  settings.host = "localhost";
  settings.port = port;
  settings.security = mode;
  settings.envelope_from = "wren@localhost";
  settings.authentication = Authentication{mail_servers().user, {PasswordSource::Kind::raw, mail_servers().password}};
  settings.timeout = std::chrono::seconds(20);
  return settings;
}

Status deliver(const ServerSettings& settings, std::string_view message) {
  auto session = SmtpConnection::open(settings);
  if (!session) return std::unexpected(session.error());
  if (auto sent = session->send_message(message); !sent) return std::unexpected(sent.error());
  return session->quit();
}

const std::string kMessage = "From: Wren <wren@localhost>\nTo: Robin <robin@example.org>\nSubject: hello\n\nHi.\n";

TEST(SmtpClientTest, EverySecurityModeDeliversWithAuthentication) {
  struct Case {
    std::string name;
    SecurityMode mode;
    uint16_t port;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", SecurityMode::tls, mail_servers().smtp_tls_port, true},
      {"STARTTLS", SecurityMode::starttls, mail_servers().smtp_starttls_port, true},
      {"cleartext", SecurityMode::none, mail_servers().smtp_plain_port, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto sent = deliver(settings_for(cases[i].mode, cases[i].port), kMessage);
    ASSERT_TRUE(sent) << sent.error().message();
    auto mail = captured_mail();
    ASSERT_EQ(mail.size(), i + 1);
    auto meta = nlohmann::json::parse(mail.back().meta_json);
    EXPECT_EQ(meta["auth_user"], "wren");
    EXPECT_EQ(meta["tls"], cases[i].tls);
    EXPECT_EQ(meta["mail_from"], "wren@localhost");
    EXPECT_EQ(meta["rcpt_tos"], nlohmann::json::array({"robin@example.org"}));
  }
}

TEST(SmtpClientTest, PasswordFromCommandAndWrongPasswordRefused) {
  auto settings = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  settings.authentication->password = {PasswordSource::Kind::command, "printf '%s\\n' wren-secret"};
  EXPECT_TRUE(deliver(settings, kMessage));

  settings.authentication->password = {PasswordSource::Kind::raw, "wrong"};
  auto refused = SmtpConnection::open(settings);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("535"), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos);
}

TEST(SmtpClientTest, LoneDotLinesAndBareLineFeedsArriveIntact) {
  const std::string message =
      "From: wren@localhost\nTo: robin@example.org\nSubject: dots\n\nfirst\n.\n..two dots\n.leading\nlast";
  ASSERT_TRUE(deliver(settings_for(SecurityMode::tls, mail_servers().smtp_tls_port), message));
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].data,
            "From: wren@localhost\r\nTo: robin@example.org\r\nSubject: dots\r\n\r\nfirst\r\n.\r\n..two dots\r\n"
            ".leading\r\nlast\r\n");
}

TEST(SmtpClientTest, RecipientsComeFromTheHeadersAndBccIsNotTransmitted) {
  const std::string message =
      "From: wren@localhost\nTo: \"Robin, R.\" <robin@example.org>, jay@example.org\n"
      "Cc: Team: kite@example.org, owl@example.org;\nBcc: secret@example.org\nSubject: many\n\nbody\n";
  auto settings = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  settings.envelope_from.clear();  // an empty identity: the sender is the From address
  ASSERT_TRUE(deliver(settings, message));
  auto mail = captured_mail();
  ASSERT_EQ(mail.size(), 1u);
  auto meta = nlohmann::json::parse(mail[0].meta_json);
  EXPECT_EQ(meta["mail_from"], "wren@localhost");
  EXPECT_EQ(meta["rcpt_tos"], nlohmann::json::array({"robin@example.org", "jay@example.org", "kite@example.org",
                                                      "owl@example.org", "secret@example.org"}));
  EXPECT_EQ(mail[0].data.find("secret@"), std::string::npos);
}

TEST(SmtpClientTest, SenderMustBeOneFromAddressWhenNoIdentityIsSet) {
  auto settings = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  settings.envelope_from.clear();
  auto session = SmtpConnection::open(settings);
  ASSERT_TRUE(session);
  auto sent = session->send_message("From: a@example.org, b@example.org\nTo: robin@example.org\n\nx\n");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("exactly one address"), std::string::npos);
  EXPECT_TRUE(captured_mail().empty());
}

TEST(SmtpClientTest, AnIdentityWithADisplayNameSendsItsAddressAsEnvelopeSender) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wren@localhost", "wren@localhost"},
      {"Wren Tester <wren@localhost>", "wren@localhost"},
      {"\"Tester, Wren\" <wren@localhost>", "wren@localhost"},
      {"a <a@x>, b <b@x>", "a <a@x>, b <b@x>"},  // not one address: left for the check to refuse
  };
  for (const auto& [identity, address] : cases) EXPECT_EQ(envelope_address(identity), address) << identity;

  auto settings = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  settings.envelope_from = "Wren Tester <wren@localhost>";
  ASSERT_TRUE(deliver(settings, kMessage));
  auto captured = captured_mail();
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(nlohmann::json::parse(captured.back().meta_json)["mail_from"], "wren@localhost");
}

TEST(SmtpClientTest, SecuritySettingsAreEnforced) {
  auto auto_mode = settings_for(SecurityMode::automatic, 25);
  auto refused = SmtpConnection::open(auto_mode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kAutoSecurityError);

  auto wrong_host = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  wrong_host.host = "127.0.0.1";  // the certificate names localhost only
  auto mismatch = SmtpConnection::open(wrong_host);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("certificate"), std::string::npos) << mismatch.error().message();

  auto no_starttls = settings_for(SecurityMode::starttls, mail_servers().smtp_plain_port);
  auto missing = SmtpConnection::open(no_starttls);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The SMTP server does not offer STARTTLS");

  auto chunking = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  chunking.extensions.chunking = true;
  EXPECT_FALSE(SmtpConnection::open(chunking));
}

TEST(SmtpClientTest, ExtensionSettingsAreReadFromToml) {
  auto extensions = parse_extensions_toml("chunking = false\nbinarymime = false\n");
  ASSERT_TRUE(extensions);
  EXPECT_FALSE(extensions->chunking);
  EXPECT_TRUE(extensions->eightbitmime);
  EXPECT_FALSE(parse_extensions_toml("chunking = 0\n"));
  EXPECT_FALSE(parse_extensions_toml("teleport = true\n"));
  EXPECT_FALSE(parse_extensions_toml("chunking = \n"));
}

TEST(SmtpClientTest, DataPayloadNormalisesLineEndsAndStuffsDots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\n.\r\n", "a\r\n..\r\n.\r\n"},
      {".x\n", "..x\r\n.\r\n"},
      {"lone\rcr\n", "lone\r\ncr\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(data_payload(input), expected) << input;
}

// The harness server refuses "refuse-permanently…" with 550 and "refuse-temporarily…"
// with 450 at RCPT.
TEST(SmtpClientTest, RecipientsRefusedForGoodAreReportedAndTheOthersGetTheMessage) {
  const std::string refused_text =
      "RCPT TO <refuse-permanently@example.org> refused: 550 5.1.1 <refuse-permanently@example.org>: Recipient "
      "address rejected: User unknown";
  const std::string other_refused_text =
      "RCPT TO <refuse-permanently-too@example.org> refused: 550 5.1.1 <refuse-permanently-too@example.org>: "
      "Recipient address rejected: User unknown";
  const std::string busy_text =
      "RCPT TO <refuse-temporarily@example.org> refused: 450 4.2.1 <refuse-temporarily@example.org>: Recipient "
      "address rejected: Mailbox busy, try again later";
  struct Case {
    std::vector<std::string> to;
    std::vector<std::string> refused;   // with the message sent to the others
    std::vector<std::string> deferred;  // the same, for a later try
    std::string error;                  // or nothing sent at all
  };
  const Case cases[] = {
      {{"robin@example.org", "refuse-permanently@example.org", "jay@example.org"}, {refused_text}, {}, ""},
      {{"refuse-permanently@example.org", "refuse-permanently-too@example.org"},
       {},
       {},
       refused_text + "; " + other_refused_text},
      {{"robin@example.org", "refuse-temporarily@example.org"}, {}, {busy_text}, ""},
      {{"refuse-temporarily@example.org", "refuse-permanently@example.org", "robin@example.org"},
       {refused_text},
       {busy_text},
       ""},
      {{"refuse-temporarily@example.org", "refuse-permanently@example.org"}, {}, {}, refused_text + "; " + busy_text},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    auto session = SmtpConnection::open(settings_for(SecurityMode::tls, mail_servers().smtp_tls_port));
    ASSERT_TRUE(session) << session.error().message();
    auto sent = session->send_message(kMessage, c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(sent->refused_recipients, c.refused);
      EXPECT_EQ(sent->deferred_recipients, c.deferred);
      ++delivered;
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().chain_text(), c.error);
    }
    auto mail = captured_mail();
    ASSERT_EQ(mail.size(), delivered);
  }
  auto meta = nlohmann::json::parse(captured_mail()[0].meta_json);
  EXPECT_EQ(meta["rcpt_tos"], nlohmann::json::array({"robin@example.org", "jay@example.org"}));
  for (size_t i = 1; i < delivered; ++i)
    EXPECT_EQ(nlohmann::json::parse(captured_mail()[i].meta_json)["rcpt_tos"],
              nlohmann::json::array({"robin@example.org"}));
}

// The limit leaves a busy machine time to start the sleeper the test must see killed.
TEST(SmtpClientTest, PasswordCommandThatNeverEndsFailsTheSessionAfterTheLimit) {
  testing::TempDir dir;
  const auto pid_file = dir / "sleep.pid";
  auto settings = settings_for(SecurityMode::tls, mail_servers().smtp_tls_port);
  settings.authentication->password = {PasswordSource::Kind::command,
                                       "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"};
  settings.password_command_timeout = std::chrono::seconds(3);
  auto session = SmtpConnection::open(settings);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().chain_text(), "The SMTP password command timed out after 3 s");
  const pid_t sleeper = testing::pid_written_to(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(sleeper); }));
  EXPECT_TRUE(captured_mail().empty());
}

// --- faults from a scripted fake SMTP peer ------------------------------------------

std::vector<ScriptedPeer::Step> session_until_data() {
  using S = ScriptedPeer;
  return {S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"},        S::Send{"250-fake\r\n250 8BITMIME\r\n"},
          S::Expect{"MAIL FROM:<wren@localhost>"}, S::Send{"250 ok\r\n"}, S::Expect{"RCPT TO:<robin@example.org>"},
          S::Send{"250 ok\r\n"},                   S::Expect{"DATA"}};
}

ServerSettings fake_peer_settings(uint16_t port) {
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.security = SecurityMode::none;
  settings.envelope_from = "wren@localhost";
  settings.timeout = std::chrono::seconds(10);
  return settings;
}

TEST(SmtpClientTest, FakePeerQuitFailureIsReportedAsItsOwnStep) {
  using S = ScriptedPeer;
  auto script = session_until_data();
  script.insert(script.end(), {S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Send{"250 queued\r\n"},
                               S::Expect{"QUIT"}, S::Send{"554 no quitting today\r\n"}});
  ScriptedPeer peer(script);
  auto session = SmtpConnection::open(fake_peer_settings(peer.port()));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(session->send_message(kMessage));
  auto quit = session->quit();
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "QUIT refused: 554 no quitting today");
  EXPECT_EQ(peer.mismatch(), "");
}

// A server that scans the message before it answers the final dot (a scripted fake SMTP
// peer holding that reply) already has the message: the client waits for the answer well
// past its ordinary time-out, so the message counts as delivered and is not sent again.
TEST(SmtpClientTest, FakePeerAnsweringTheEndOfTheMessageLateStillDelivers) {
  using S = ScriptedPeer;
  auto script = session_until_data();
  script.insert(script.end(), {S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Hold{},
                               S::Send{"250 queued after scanning\r\n"}, S::Expect{"QUIT"}, S::Send{"221 bye\r\n"}});
  ScriptedPeer peer(script);
  ServerSettings settings = fake_peer_settings(peer.port());
  settings.timeout = std::chrono::seconds(1);  // ordinary commands; the final reply gets far longer
  auto session = SmtpConnection::open(settings);
  ASSERT_TRUE(session) << session.error().message();
  auto sending = std::async(std::launch::async, [&] { return session->send_message(kMessage); });
  ASSERT_TRUE(peer.wait_until_held());
  // The peer answers only once the client has waited longer than its ordinary time-out.
  std::this_thread::sleep_for(settings.timeout * 3);
  peer.release();
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->refused_recipients.empty());
  EXPECT_TRUE(session->quit());
  EXPECT_EQ(peer.mismatch(), "");
}

TEST(SmtpClientTest, FakePeerTemporaryFailureOnDataAndDroppedConnection) {
  using S = ScriptedPeer;
  {
    auto script = session_until_data();
    script.push_back(S::Send{"451 4.3.0 try again later\r\n"});
    ScriptedPeer peer(script);
    auto session = SmtpConnection::open(fake_peer_settings(peer.port()));
    ASSERT_TRUE(session);
    auto sent = session->send_message(kMessage);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "DATA refused: 451 4.3.0 try again later");
  }
  {
    auto script = session_until_data();
    script.insert(script.end(), {S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}, S::Send{"25"}, S::Close{}});
    ScriptedPeer peer(script);
    auto session = SmtpConnection::open(fake_peer_settings(peer.port()));
    ASSERT_TRUE(session);
    auto sent = session->send_message(kMessage);
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().message().find("Message delivery failed"), std::string::npos) << sent.error().message();
  }
}

// Whether the server may hold the message is a fact of the failure, not of its text: a
// connection lost after the client gave the whole message and before the server answered
// (a close, a reset, TLS cut short, half a reply) fails with kAnswerLost; the server's
// refusal of the message, and a connection lost before the message went, do not. A
// scripted fake SMTP peer plays each case (no real server drops a connection on demand),
// behind a scripted fake TLS front for the TLS ones.
TEST(SmtpClientTest, FakePeerConnectionLostAfterTheWholeMessageIsAnAnswerLost) {
  using S = ScriptedPeer;
  using Ending = testing::ScriptedTlsFront::Ending;
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> after_data;
    std::optional<Ending> tls;
    Error::Kind kind;
    std::string outermost;
  };
  const std::vector<S::Step> message_then = {S::Send{"354 go ahead\r\n"}, S::ReadUntil{".\r\n"}};
  const auto with = [&](std::vector<S::Step> steps) {
    steps.insert(steps.begin(), message_then.begin(), message_then.end());
    return steps;
  };
  const std::vector<Case> cases = {
      {"closed after the final dot", with({S::Close{}}), std::nullopt, Error::Kind::kAnswerLost,
       "Message delivery failed"},
      {"half a reply after the final dot", with({S::Send{"25"}, S::Close{}}), std::nullopt, Error::Kind::kAnswerLost,
       "Message delivery failed"},
      {"TLS cut short after the final dot", with({S::Close{}}), Ending::kClose, Error::Kind::kAnswerLost,
       "Message delivery failed"},
      {"TLS connection reset after the final dot", with({S::Close{}}), Ending::kReset, Error::Kind::kAnswerLost,
       "Message delivery failed"},
      {"451 after the final dot", with({S::Send{"451 4.3.0 try again later\r\n"}}), std::nullopt, Error::Kind::kOther,
       "Message delivery refused: 451 4.3.0 try again later"},
      {"closed at DATA", {S::Close{}}, std::nullopt, Error::Kind::kUnreachable, "DATA failed: Connection closed by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = session_until_data();
    script.insert(script.end(), c.after_data.begin(), c.after_data.end());
    ScriptedPeer peer(script);
    std::optional<testing::ScriptedTlsFront> front;
    ServerSettings settings = fake_peer_settings(peer.port());
    if (c.tls) {
      front.emplace(mail_servers(), peer.port(), *c.tls);
      settings.host = "localhost";  // the name on the test servers' certificate
      settings.port = front->port();
      settings.security = SecurityMode::tls;
    }
    auto session = SmtpConnection::open(settings);
    ASSERT_TRUE(session) << session.error().chain_text();
    auto sent = session->send_message(kMessage);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), c.kind) << sent.error().chain_text();
    EXPECT_EQ(sent.error().message(), c.outermost) << sent.error().chain_text();
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// How the client reads a reply to RCPT TO, one case each, from a scripted fake SMTP peer
// (no real server gives these replies on demand): a 4xx defers its recipient alone, unless
// it is the server's limit (4.5.3 where the server offers ENHANCEDSTATUSCODES; without
// them a 452 after an accepted recipient) or a 421, which closes the session.
TEST(SmtpClientTest, FakePeerRecipientRepliesDeferOneRecipientOrEndTheTransactionOrTheAttempt) {
  using testing::joined_script;
  using testing::scripted_smtp_greeting;
  const auto rcpt = [](const std::string& who, const std::string& reply) {
    return testing::scripted_smtp_rcpt(who + "@example.org", reply);
  };
  const auto mail_from = testing::scripted_smtp_mail_from();
  const auto data = testing::scripted_smtp_data();
  const std::string full = "452 4.2.2 Mailbox full";
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> script;
    std::vector<std::string> deferred;  // with the message sent to the others
    std::string error;                  // or the attempt failed
  };
  const Case cases[] = {
      {"452 to the first recipient without the codes defers it alone",
       joined_script(
           {scripted_smtp_greeting(false), mail_from, rcpt("a", full), rcpt("b", "250 ok"), rcpt("c", "250 ok"), data}),
       {"RCPT TO <a@example.org> refused: " + full},
       ""},
      {"452 other than 4.5.3 with the codes defers it alone",
       joined_script(
           {scripted_smtp_greeting(true), mail_from, rcpt("a", "250 ok"), rcpt("b", full), rcpt("c", "250 ok"), data}),
       {"RCPT TO <b@example.org> refused: " + full},
       ""},
      {"4.5.3 with the codes is the limit",
       joined_script({scripted_smtp_greeting(true), mail_from, rcpt("a", "250 ok"),
                      rcpt("b", "452 4.5.3 Too many recipients"), data, mail_from, rcpt("b", "250 ok"),
                      rcpt("c", "250 ok"), data}),
       {},
       ""},
      {"every recipient deferred fails",
       joined_script({scripted_smtp_greeting(false), mail_from, rcpt("a", full), rcpt("b", "450 4.7.1 Greylisted"),
                      rcpt("c", "451 4.3.0 Try later")}),
       {},
       "RCPT TO <a@example.org> refused: " + full +
           "; RCPT TO <b@example.org> refused: 450 4.7.1 Greylisted; "
           "RCPT TO <c@example.org> refused: 451 4.3.0 Try later"},
      {"421 ends the attempt",
       joined_script({scripted_smtp_greeting(false), mail_from, rcpt("a", "250 ok"), rcpt("b", "421 4.3.2 Closing")}),
       {},
       "RCPT TO <b@example.org> refused: 421 4.3.2 Closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto session = SmtpConnection::open(fake_peer_settings(peer.port()));
    ASSERT_TRUE(session) << session.error().message();
    auto sent = session->send_message(kMessage, {"a@example.org", "b@example.org", "c@example.org"});
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(sent->refused_recipients.empty());
      EXPECT_EQ(sent->deferred_recipients, c.deferred);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().chain_text(), c.error);
    }
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// The addresses p<first>@example.org to p<last>@example.org.
std::vector<std::string> numbered_recipients(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(fmt::format("p{}@example.org", i));
  return out;
}

// A server that takes 100 recipients per transaction (a scripted fake SMTP peer: the
// harness's server has no such limit) gets the message in as many transactions as it
// needs, each recipient in exactly one of them; what each accepted transaction covered is
// handed over before the next one starts.
TEST(SmtpClientTest, FakePeerTakingAHundredRecipientsPerTransactionGetsTheRestInFurtherOnes) {
  using S = ScriptedPeer;
  const auto everyone = numbered_recipients(1, 250);
  const std::set<std::string> refused = {"p7@example.org", "p150@example.org", "p220@example.org"};
  const std::vector<std::string> refusals = {testing::scripted_smtp_refusal("p7@example.org"),
                                             testing::scripted_smtp_refusal("p150@example.org"),
                                             testing::scripted_smtp_refusal("p220@example.org")};
  // After the first transaction, a server that takes no recipient at all for now: its
  // limit (4.5.3, which it can say as it offers ENHANCEDSTATUSCODES) before any recipient.
  auto then_busy = testing::scripted_smtp_recipient_limit(everyone, refused, 100, 1);
  then_busy[2] = S::Send{"250-fake\r\n250 ENHANCEDSTATUSCODES\r\n"};
  then_busy.back() = S::Send{"250 ok\r\n"};
  then_busy.insert(then_busy.end(),
                   {S::Expect{"RCPT TO:<p102@example.org>"}, S::Send{"452 4.5.3 Too many recipients\r\n"}});
  // What the first transaction covered, as it was handed over.
  DeliveryProgress first;
  first.delivered = numbered_recipients(1, 101);
  std::erase(first.delivered, "p7@example.org");
  first.refused = {{"p7@example.org", refusals[0]}};
  struct Case {
    std::string name;
    std::vector<std::string> to;
    DeliveryProgress before;
    std::vector<S::Step> script;
    size_t records;     // progress handed over between transactions
    std::string error;  // or the message sent with the refusals
  };
  auto named_twice = everyone;
  named_twice.push_back("p5@example.org");
  const Case cases[] = {
      {"three transactions", named_twice, {}, testing::scripted_smtp_recipient_limit(everyone, refused, 100), 2, ""},
      {"after the first one", everyone, first,
       testing::scripted_smtp_recipient_limit(numbered_recipients(102, 250), refused, 100), 1, ""},
      {"the limit at the first recipient of the next", everyone, {}, then_busy, 1,
       "RCPT TO <p102@example.org> refused: 452 4.5.3 Too many recipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto session = SmtpConnection::open(fake_peer_settings(peer.port()));
    ASSERT_TRUE(session) << session.error().message();
    DeliveryProgress progress = c.before;
    std::vector<DeliveryProgress> records;
    auto sent = session->send_message(kMessage, c.to, progress, [&](const DeliveryProgress& so_far) -> Status {
      records.push_back(so_far);
      return {};
    });
    ASSERT_EQ(records.size(), c.records);
    if (c.before.empty()) {
      EXPECT_EQ(records.front(), first);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(sent->refused_recipients, refusals);
      EXPECT_EQ(progress.delivered.size(), 247u);
      EXPECT_EQ(progress.refusals(), refusals);
      EXPECT_TRUE(session->quit());
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().chain_text(), c.error);
      EXPECT_EQ(progress, first);  // what the server took before
    }
    EXPECT_EQ(peer.mismatch(), "");
  }
}

}  // namespace
}  // namespace wrenbox_core::smtp

namespace wrenbox_core::smtp {
namespace {

TEST(SmtpClientTest, FakePeerOfferingOnlyAuthLoginGetsLogin) {
  using S = ScriptedPeer;
  ScriptedPeer peer({S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250-fake\r\n250 AUTH LOGIN\r\n"},
                     S::Expect{"AUTH LOGIN\r\n"}, S::Send{"334 VXNlcm5hbWU6\r\n"}, S::Expect{"d3Jlbg==\r\n"},
                     S::Send{"334 UGFzc3dvcmQ6\r\n"}, S::Expect{"cHc=\r\n"}, S::Send{"235 ok\r\n"}});
  auto settings = fake_peer_settings(peer.port());
  settings.authentication = Authentication{"wren", {PasswordSource::Kind::raw, "pw"}};
  auto session = SmtpConnection::open(settings);
  EXPECT_TRUE(session) << session.error().message();
  EXPECT_EQ(peer.mismatch(), "");
}

}  // namespace
}  // namespace wrenbox_core::smtp
