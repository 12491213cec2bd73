// The ASCII forms of addresses for an SMTP server without SMTPUTF8, and a scripted fake
// SMTP peer that offers neither SMTPUTF8 nor 8BITMIME (the harness server always offers
// 8BITMIME), to show that no message the client cannot declare truthfully reaches one.

#include "wrenbox_core/smtp/ascii_addresses.h"

#include <gtest/gtest.h>

#include "support/mail_servers.h"
#include "wrenbox_core/smtp/client.h"

namespace wrenbox_core::smtp {
namespace {

using testing::ScriptedPeer;

const std::string kNoAsciiForm =
    "The SMTP server takes no address with characters outside ASCII before the @ (it does not offer SMTPUTF8): ";

TEST(AsciiAddressTest, DomainsBecomeALabelsAndLocalPartsOutsideAsciiAreRefusedWithTheReason) {
  struct Case {
    std::string name;
    std::string address;
    std::string ascii;  // empty: refused
    std::string error_start;
  };
  const Case cases[] = {
      {"ASCII stays as it is", "robin@example.org", "robin@example.org", ""},
      {"a domain outside ASCII", "info@b\u00fccher.example", "info@xn--bcher-kva.example", ""},
      {"upper case is mapped as resolvers do", "info@B\u00dcCHER.example", "info@xn--bcher-kva.example", ""},
      {"a domain of two such labels", "a@m\u00fcnchen.\u00e4.example", "a@xn--mnchen-3ya.xn--4ca.example", ""},
      {"a local part outside ASCII", "j\u00fcrgen@example.org", "", kNoAsciiForm + "j\u00fcrgen@example.org"},
      {"both outside ASCII", "j\u00fcrgen@b\u00fccher.example", "", kNoAsciiForm + "j\u00fcrgen@b\u00fccher.example"},
      {"a domain IDNA does not allow", "info@\u2603.example", "",
       "The SMTP server does not offer SMTPUTF8 and the domain of info@\u2603.example has no ASCII form: "
       "\u2603.example is no valid internationalised domain name ("},
  };
  for (const auto& c : cases) {
    auto ascii = ascii_address(c.address);
    if (c.ascii.empty()) {
      ASSERT_FALSE(ascii) << c.name << ": " << *ascii;
      EXPECT_TRUE(ascii.error().message().starts_with(c.error_start)) << c.name << ": " << ascii.error().message();
    } else {
      ASSERT_TRUE(ascii) << c.name << ": " << ascii.error().message();
      EXPECT_EQ(*ascii, c.ascii) << c.name;
    }
  }
}

// Only addresses change: display names (encoded words or quoted strings, an "@" in one
// included), comments, folding, other fields and the body stay byte for byte.
TEST(AsciiAddressTest, MessageAddressFieldsGetALabelsInPlace) {
  const std::string message =
      "From: =?UTF-8?Q?J=C3=BCrgen?= <wren@b\u00fccher.example>\r\n"
      "To: \"Shop @ b\u00fccher\" <info@b\u00fccher.example>, b@m\u00fcnchen.example (B\u00fc),\r\n"
      " c@\u00e4.example\r\n"
      "Cc: <\"jo doe\"@\u00e4.example>\r\n"
      "Subject: info@b\u00fccher.example\r\n"
      "Message-ID: <x@b\u00fccher.example>\r\n"
      "\r\n"
      "info@b\u00fccher.example\r\n";
  const std::string expected =
      "From: =?UTF-8?Q?J=C3=BCrgen?= <wren@xn--bcher-kva.example>\r\n"
      "To: \"Shop @ b\u00fccher\" <info@xn--bcher-kva.example>, b@xn--mnchen-3ya.example (B\u00fc),\r\n"
      " c@xn--4ca.example\r\n"
      "Cc: <\"jo doe\"@xn--4ca.example>\r\n"
      "Subject: info@b\u00fccher.example\r\n"
      "Message-ID: <x@b\u00fccher.example>\r\n"
      "\r\n"
      "info@b\u00fccher.example\r\n";
  auto ascii = with_ascii_addresses(message);
  ASSERT_TRUE(ascii) << ascii.error().message();
  EXPECT_EQ(*ascii, expected);

  auto refused = with_ascii_addresses(
      "From: wren@localhost\nTo: robin@example.org,\n J\u00fcrgen <j\u00fcrgen@example.org>\n\nHi.\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNoAsciiForm + "j\u00fcrgen@example.org");
}

// The scripted fake SMTP peer offers no extension at all: a message with bytes outside
// ASCII that are no address would go declared 7-bit, so it is refused before MAIL FROM,
// and the next thing the peer reads is QUIT.
TEST(AsciiAddressTest, FakePeerWithoutEightBitMimeGetsNoMessageWithBytesOutsideAscii) {
  using S = ScriptedPeer;
  ScriptedPeer peer({S::Send{"220 fake ESMTP\r\n"}, S::Expect{"EHLO"}, S::Send{"250 fake\r\n"}, S::Expect{"QUIT"},
                     S::Send{"221 bye\r\n"}});
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = peer.port();
  settings.security = SecurityMode::none;
  settings.envelope_from = "wren@localhost";
  settings.timeout = std::chrono::seconds(10);
  auto session = SmtpConnection::open(settings);
  ASSERT_TRUE(session) << session.error().message();
  auto sent = session->send_message("From: wren@localhost\nTo: robin@example.org\nSubject: Gr\u00fc\u00dfe\n\nHi.\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "The SMTP server takes only 7-bit messages (it does not offer 8BITMIME), and this message has characters "
            "outside ASCII");
  EXPECT_TRUE(session->quit());
  EXPECT_EQ(peer.mismatch(), "");
}

}  // namespace
}  // namespace wrenbox_core::smtp
