// The IMAP and SMTP clients against hostile peers that lie about sizes, flood, drip or go
// silent: whatever one server sends, it costs a bounded amount of memory and time, and
// the command fails with a text that says why. No real server misbehaves on demand, so
// every peer here is a scripted fake (ScriptedPeer) or a listener that never answers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>

#include "support/heap_growth.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/imap/connection.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/net/mail_stream.h"
#include "wrenbox_core/smtp/client.h"

namespace wrenbox_core {
namespace {

using testing::HeapGrowth;
using testing::ScriptedPeer;
using S = ScriptedPeer;

// What one hostile peer may make the client hold: 64 MiB, plus one message of the
// largest size allowed.
constexpr uint64_t kMemoryTarget = (uint64_t{64} << 20) + net::kMaxLiteralBytes;

imap::ConnectionOptions hostile_imap(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  imap::ConnectionOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.security = net::Security::none;
  options.timeout = timeout;
  options.username = "wren";
  options.password = "pw";
  return options;
}

// Greeting and LOGIN, then the peer waits for the test's NOOP (tag W2).
std::vector<ScriptedPeer::Step> logged_in_until_noop(const std::string& capabilities = "IMAP4rev1") {
  return {S::Send{"* OK [CAPABILITY " + capabilities + "] hostile fake ready\r\n"}, S::Expect{"W1 LOGIN"},
          S::Send{"W1 OK [CAPABILITY " + capabilities + "] logged in\r\n"}, S::Expect{"W2 NOOP"}};
}

// Opens, runs NOOP and collects its untagged responses; the error, or "" on success.
std::string noop_error(ScriptedPeer& peer, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto connection = imap::Connection::open(hostile_imap(peer.port(), timeout));
  if (!connection) return connection.error().message();
  auto done = connection->run(imap::Command("NOOP"));
  if (done) return "";
  EXPECT_FALSE(connection->usable()) << "a failed bound must drop the connection";
  return done.error().message();
}

// Raw deflate (window bits -15) of `copies` copies of the text, flushed as a server would.
std::string deflated(const std::string& text, size_t copies) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char buffer[65536];
  for (size_t i = 0; i < copies; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    int flush = i + 1 == copies ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

TEST(HostileImapPeerTest, AnnouncedLiteralSizesAreCappedAndTheGrowthStaysBounded) {
  struct Case {
    std::string name;
    uint64_t size;
    bool streamed;  // the peer then really sends that many bytes, as fast as it can
  };
  const std::vector<Case> cases = {
      {"largest 64-bit size", 18446744073709551615u, false},
      {"2^36", uint64_t{1} << 36, false},
      {"4 GiB streamed", uint64_t{1} << 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = logged_in_until_noop();
    script.push_back(S::Send{fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n", c.size)});
    if (c.streamed) script.push_back(S::Flood{std::string(65536, 'x'), c.size});
    ScriptedPeer peer(script);
    HeapGrowth growth;
    std::string error = noop_error(peer);
    EXPECT_EQ(error, fmt::format("The server announced a literal of {} bytes, more than the 268435456 bytes allowed "
                                 "for one message",
                                 c.size));
    std::cout << "[ memory ] " << c.name << ": grew by " << (growth.peak_bytes() >> 10) << " KiB\n";
    EXPECT_LE(growth.peak_bytes(), kMemoryTarget);
    EXPECT_EQ(peer.mismatch(), "");
  }
}

TEST(HostileImapPeerTest, ALiteralSizeInTheGreetingFailsTheGreeting) {
  ScriptedPeer peer({S::Send{"* OK [ALERT] {18446744073709551615}\r\n"}});
  auto connection = imap::Connection::open(hostile_imap(peer.port()));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(),
            "Reading the IMAP greeting failed: The server announced a literal of 18446744073709551615 bytes, more "
            "than the 268435456 bytes allowed for one message");
}

TEST(HostileImapPeerTest, FloodsFailTheCommandAndTheGrowthStaysBounded) {
  struct Case {
    std::string name;
    std::string capabilities;
    std::vector<ScriptedPeer::Step> tail;
    std::string error;
  };
  // 256 MiB of decompressed untagged lines from about 256 KiB on the wire.
  const std::string bomb_line = "* OK " + std::string(1000, 'b') + "\r\n";
  const std::string bomb = deflated(bomb_line, (size_t{256} << 20) / bomb_line.size());
  const std::vector<Case> cases = {
      {"endless untagged lines",
       "IMAP4rev1",
       {S::Flood{"* OK " + std::string(4000, 'u') + "\r\n", uint64_t{1} << 31}},
       "The server sent more than 64 MiB of responses to one command"},
      {"endless short untagged lines",
       "IMAP4rev1",
       {S::Flood{"* 1 EXISTS\r\n", uint64_t{1} << 31}},
       "The server sent more than 64 MiB of responses to one command"},
      {"one endless line", "IMAP4rev1", {S::Flood{std::string(65536, 'l'), uint64_t{1} << 31}},
       "Server sent a line that is too long"},
      {"literals past the per-command total",
       "IMAP4rev1",
       {S::Flood{"* 1 FETCH (UID 1 BODY[] {1048576}\r\n" + std::string(1048576, 'm') + ")\r\n", uint64_t{1} << 31}},
       "The server sent more than 256 MiB of literals to one command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = logged_in_until_noop(c.capabilities);
    script.insert(script.end(), c.tail.begin(), c.tail.end());
    ScriptedPeer peer(script);
    HeapGrowth growth;
    EXPECT_EQ(noop_error(peer), c.error);
    std::cout << "[ memory ] " << c.name << ": grew by " << (growth.peak_bytes() >> 10) << " KiB\n";
    EXPECT_LE(growth.peak_bytes(), kMemoryTarget);
  }

  // A COMPRESS=DEFLATE bomb: the compressed bytes follow the server's OK at once.
  ScriptedPeer peer({S::Send{"* OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] hostile fake ready\r\n"},
                     S::Expect{"W1 LOGIN"}, S::Send{"W1 OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] logged in\r\n"},
                     S::Expect{"W2 COMPRESS DEFLATE"}, S::Send{"W2 OK compressing\r\n" + bomb}, S::Hold{}});
  HeapGrowth growth;
  std::string error;
  if (auto connection = imap::Connection::open(hostile_imap(peer.port())); !connection) {
    error = connection.error().message();
  } else if (auto done = connection->run(imap::Command("NOOP")); !done) {
    error = done.error().message();
  }
  peer.release();
  EXPECT_NE(error.find("refusing it as a decompression bomb"), std::string::npos) << error;
  std::cout << "[ memory ] deflate bomb of " << (bomb.size() >> 10) << " KiB: grew by " << (growth.peak_bytes() >> 10)
            << " KiB\n";
  EXPECT_LE(growth.peak_bytes(), kMemoryTarget);
}

TEST(HostileImapPeerTest, ADripFailsTheCommandByItsDeadline) {
  // A byte every 100 ms keeps every single read alive; only the command's own deadline
  // (1 s here) ends it. The text is long enough that without a deadline the test fails
  // instead of passing late.
  const std::string endless = "* OK " + std::string(600, 'd') + "\r\n";
  {
    SCOPED_TRACE("a command");
    auto script = logged_in_until_noop();
    script.push_back(S::Drip{endless, std::chrono::milliseconds(100)});
    ScriptedPeer peer(script);
    EXPECT_EQ(noop_error(peer, std::chrono::seconds(1)), "Timed out after 1 s while reading");
  }
  {
    SCOPED_TRACE("the greeting");
    ScriptedPeer peer({S::Drip{endless, std::chrono::milliseconds(100)}});
    auto connection = imap::Connection::open(hostile_imap(peer.port(), std::chrono::seconds(1)));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "Reading the IMAP greeting failed: Timed out after 1 s while reading");
  }
}

TEST(HostileImapPeerTest, ASilentServerFailsTheGreetingWithTheTimeOutInTheText) {
  testing::LoopbackListener silent;
  auto connection = imap::Connection::open(hostile_imap(silent.port(), std::chrono::seconds(1)));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Reading the IMAP greeting failed: Timed out after 1 s while reading");
}

TEST(HostileImapPeerTest, AlertsAreShortenedAndRateLimited) {
  logging::LogCapture capture;
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "* OK [ALERT] " + std::string(2000, 'a') + "\r\n";
  auto script = logged_in_until_noop();
  script.push_back(S::Send{flood + "W2 OK done\r\n"});
  ScriptedPeer peer(script);
  EXPECT_EQ(noop_error(peer), "");
  size_t alerts = 0;
  for (const auto& record : capture.records()) {
    if (record.message.find("IMAP server alert:") == std::string::npos) continue;
    ++alerts;
    EXPECT_LT(record.message.size(), 600u);
    EXPECT_NE(record.message.find("more bytes cut]"), std::string::npos);
  }
  EXPECT_EQ(alerts, 10u);
  EXPECT_TRUE(capture.contains("IMAP server alerts: 190 more not logged")) << "the dropped ones are counted";
}

// A server that answers a header FETCH with one more message than it ever listed: only
// the messages asked for become envelopes.
TEST(HostileImapPeerTest, FetchDataForUidsNotAskedForIsIgnored) {
  auto script = testing::scripted_imap_login_list_select();
  script.insert(script.end(),
                {S::Expect{"W6 UID FETCH 1:2 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"},
                 S::Send{"* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {5}\r\na\r\n\r\n)\r\n"
                         "* 9 FETCH (UID 99 FLAGS () BODY[HEADER] {20}\r\nSubject: phantom\r\n\r\n)\r\n"
                         "* 2 FETCH (UID 2 FLAGS () BODY[HEADER] {5}\r\nb\r\n\r\n)\r\nW6 OK done\r\n"}});
  ScriptedPeer peer(script);
  imap::AccountSettings settings;
  settings.name = "hostile";
  settings.server_settings = {{"server_hostname", "127.0.0.1"}, {"server_port", std::to_string(peer.port())},
                              {"server_username", "wren"},      {"server_password", "pw"},
                              {"use_tls", "false"},             {"timeout", "10"}};
  auto backend = imap::ImapBackend::create(settings, imap::default_is_subscribed, {});
  ASSERT_TRUE(backend);
  auto listed = (*backend)->mailboxes();
  ASSERT_TRUE(listed);
  ASSERT_TRUE(std::move(*listed).wait());
  auto stream = (*backend)->fetch(imap::mailbox_hash("INBOX"));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<uint64_t> uids;
  for (;;) {
    auto batch = stream->next();
    ASSERT_TRUE(batch) << batch.error().message();
    if (!*batch) break;
    for (const auto& envelope : **batch) uids.push_back(envelope.uid);
  }
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(peer.mismatch(), "");
}

// Backend settings for the account "hostile" on a scripted peer, in cleartext.
imap::AccountSettings hostile_backend_settings(uint16_t port) {
  imap::AccountSettings settings;
  settings.name = "hostile";
  settings.server_settings = {{"server_hostname", "127.0.0.1"}, {"server_port", std::to_string(port)},
                              {"server_username", "wren"},      {"server_password", "pw"},
                              {"use_tls", "false"},             {"timeout", "10"}};
  return settings;
}

// A scripted server floods untagged lines the listing never reads (8 MiB of
// "* 1 EXISTS", under the bound on one command's responses, which kept as responses would
// cost well over 100 MiB) while answering the LIST of each kind of folder listing, or the
// NOOP that checks the connection before it. What the client keeps of them is whether
// any came: the listing still gives the folder with its counts, and memory stays far
// below what the lines would cost kept.
TEST(HostileImapPeerTest, AFloodOfUntaggedLinesDuringAFolderListingCostsAFlagNotItsLines) {
  using Listing = Result<imap::Operation<std::map<imap::MailboxHash, imap::Mailbox>>> (imap::ImapBackend::*)();
  struct Case {
    std::string name;
    Listing listing;
    bool flood_the_noop;  // the NOOP of online(), on a connection already open
  };
  const std::vector<Case> cases = {
      {"the listing with counts", &imap::ImapBackend::mailboxes, false},
      {"the listing that keeps the selection", &imap::ImapBackend::mailboxes_keeping_selection, false},
      {"the NOOP before a listing", &imap::ImapBackend::mailboxes_keeping_selection, true},
  };
  const std::string line = "* 1 EXISTS\r\n";
  const S::Flood flood{line, (uint64_t{8} << 20) / line.size() * line.size()};  // whole lines
  const std::string inbox = "* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 2 UNSEEN 1)\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = testing::scripted_imap_login("IMAP4rev1 LIST-STATUS");
    if (c.flood_the_noop) script.insert(script.end(), {S::Expect{"W2 NOOP"}, flood, S::Send{"W2 OK done\r\n"}});
    const std::string list_tag = c.flood_the_noop ? "W3" : "W2";
    script.insert(script.end(), {S::Expect{list_tag + " LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN UIDNEXT))"},
                                 S::Send{inbox}});
    if (!c.flood_the_noop) script.push_back(flood);
    script.push_back(S::Send{list_tag + " OK done\r\n"});
    ScriptedPeer peer(script);
    auto backend = imap::ImapBackend::create(hostile_backend_settings(peer.port()), imap::default_is_subscribed, {});
    ASSERT_TRUE(backend);
    ASSERT_TRUE(std::move(*(*backend)->online()).wait());  // logs in
    HeapGrowth growth;
    if (c.flood_the_noop) {
      auto checked = std::move(*(*backend)->online()).wait();
      ASSERT_TRUE(checked) << checked.error().chain_text();
    }
    auto listed = std::move(*((**backend).*c.listing)()).wait();
    std::cout << "[ memory ] " << c.name << ": grew by " << (growth.peak_bytes() >> 10) << " KiB\n";
    ASSERT_TRUE(listed) << listed.error().chain_text() << "; " << peer.mismatch();
    const auto found = listed->find(imap::mailbox_hash("INBOX"));
    ASSERT_NE(found, listed->end());
    auto counts = found->second.counts();
    ASSERT_TRUE(counts) << counts.error().chain_text();
    EXPECT_EQ(counts->total, 2u);
    EXPECT_EQ(counts->unseen, 1u);
    EXPECT_LT(growth.peak_bytes(), uint64_t{64} << 20);
    EXPECT_EQ(peer.mismatch(), "");
  }
}

TEST(ImapMailboxNameTest, DisplayNamesDecodeModifiedUtf7AndReplaceInvalidBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "INBOX"},
      {"Entw&APw-rfe", "Entw\u00fcrfe"},
      {"&ZeVnLIqe-", "\u65e5\u672c\u8a9e"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&2D3eAA-", "\U0001f600"},      // a surrogate pair
      {"Caf\xe9", "Caf\ufffd"},        // Latin-1 sent raw: not modified UTF-7, not UTF-8
      {"A&B", "A&B"},                  // an unterminated shift is left as it came
      {"&AGE-", "&AGE-"},              // "a" shifted is not well-formed modified UTF-7
      {"Caf\xc3\xa9", "Caf\u00e9"},    // UTF-8 from a server that sends it raw
  };
  for (const auto& [server, shown] : cases) EXPECT_EQ(imap::display_mailbox_name(server), shown) << server;
}

// The way back, for a mailbox the session never listed: the server's name of a name as
// people read it, which decodes to that name again.
TEST(ImapMailboxNameTest, NamesEncodeBackToModifiedUtf7) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "INBOX"},
      {"Entw\u00fcrfe", "Entw&APw-rfe"},
      {"Z\u00fcrich", "Z&APw-rich"},
      {"\u65e5\u672c\u8a9e", "&ZeVnLIqe-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"R&D/\u00c4nderungen", "R&-D/&AMQ-nderungen"},
      {"\U0001f600", "&2D3eAA-"},  // a surrogate pair
      {"\u00fc&", "&APw-&-"},
  };
  for (const auto& [shown, server] : cases) {
    EXPECT_EQ(imap::encode_modified_utf7(shown), server) << shown;
    EXPECT_EQ(imap::display_mailbox_name(server), shown) << server;
  }
  EXPECT_EQ(imap::encode_modified_utf7("Caf\xe9"), std::nullopt);  // not UTF-8
}

TEST(HostileImapPeerTest, ServerTextInErrorsIsShortened) {
  auto script = logged_in_until_noop();
  script.push_back(S::Send{"W2 NO [SERVERBUG " + std::string(100000, 'c') + "] " + std::string(100000, 'n') + "\r\n"});
  ScriptedPeer peer(script);
  auto connection = imap::Connection::open(hostile_imap(peer.port()));
  ASSERT_TRUE(connection) << connection.error().message();
  auto done = connection->run(imap::Command("NOOP"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("The server refused NOOP: NO [SERVERBUG ccc", 0), 0u);
  EXPECT_LT(done.error().message().size(), 600u);
  EXPECT_NE(done.error().message().find("more bytes cut]"), std::string::npos);
}

TEST(LogPeerTextTest, CutsLongTextAtACharacterBoundaryWithAMarker) {
  EXPECT_EQ(logging::peer_text("short"), "short");
  EXPECT_EQ(logging::peer_text(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(logging::peer_text(std::string(600, 'a')), std::string(512, 'a') + "… [88 more bytes cut]");
  // "é" is two bytes; the cut never lands between them.
  EXPECT_EQ(logging::peer_text("aé", 2), "a… [2 more bytes cut]");
}

// --- SMTP ---------------------------------------------------------------------------

smtp::ServerSettings hostile_smtp(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  smtp::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.security = smtp::SecurityMode::none;
  settings.envelope_from = "wren@localhost";
  settings.timeout = timeout;
  return settings;
}

TEST(HostileSmtpPeerTest, EndlessEhloContinuationLinesAreCutOff) {
  ScriptedPeer peer({S::Send{"220 hostile fake ESMTP\r\n"}, S::Expect{"EHLO"},
                     S::Flood{"250-" + std::string(1000, 'e') + "\r\n", uint64_t{1} << 31}});
  HeapGrowth growth;
  auto session = smtp::SmtpConnection::open(hostile_smtp(peer.port()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "EHLO failed: The server's reply is longer than 1024 KiB");
  std::cout << "[ memory ] endless EHLO reply: grew by " << (growth.peak_bytes() >> 10) << " KiB\n";
  EXPECT_LE(growth.peak_bytes(), kMemoryTarget);
}

TEST(HostileSmtpPeerTest, ADrippedReplyFailsByTheCommandsDeadline) {
  ScriptedPeer peer({S::Send{"220 hostile fake ESMTP\r\n"}, S::Expect{"EHLO"},
                     S::Drip{"250-" + std::string(600, 'd') + "\r\n", std::chrono::milliseconds(100)}});
  auto session = smtp::SmtpConnection::open(hostile_smtp(peer.port(), std::chrono::seconds(1)));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "EHLO failed: Timed out after 1 s while reading");
}

}  // namespace
}  // namespace wrenbox_core
