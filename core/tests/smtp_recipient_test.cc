// When two recipient addresses are one person, and what a delivery in several
// transactions counts as already dealt with.

#include "wrenbox_core/smtp/recipient.h"

#include <gtest/gtest.h>

#include "wrenbox_core/smtp/delivery_progress.h"

namespace wrenbox_core::smtp {
namespace {

struct Case {
  std::string a;
  std::string b;
  bool same;
};

const Case kCases[] = {
    {"dup9@example.net", "dup9@example.net", true},
    {"dup9@example.net", "dup9@EXAMPLE.NET", true},
    {"dup9@example.net", "dup9@Example.Net", true},
    // The part before the "@" is the receiving server's to read: kept as written.
    {"dup9@example.net", "Dup9@example.net", false},
    {"DUP9@example.net", "dup9@EXAMPLE.NET", false},
    {"dup9@example.net", "dup8@example.net", false},
    {"dup9@example.net", "dup9@example.org", false},
    {"dup9@example.net", "dup9@example.net.", false},
    // A quoted part may hold an "@"; the domain is what follows the last one.
    {"\"dup@9\"@example.net", "\"dup@9\"@EXAMPLE.net", true},
    {"\"dup@9\"@example.net", "\"dup@9\"@example.netx", false},
    // An A-label folds as the ASCII it is.
    {"dup9@xn--bcher-kva.example", "dup9@XN--BCHER-KVA.EXAMPLE", true},
    // A U-label folds only in its ASCII letters: "B" and "b" are one, "Ü" and "ü" are left
    // two, and so are a U-label and its A-label (a copy too many at worst).
    {"dup9@Bücher.example", "dup9@bücher.EXAMPLE", true},
    {"dup9@bücher.example", "dup9@BÜCHER.example", false},
    {"dup9@bücher.example", "dup9@xn--bcher-kva.example", false},
    {"dup9@Ärzte.example", "dup9@ärzte.example", false},
    // The part before the "@" outside ASCII is never folded either.
    {"jörg@example.net", "jörg@EXAMPLE.NET", true},
    {"jörg@example.net", "JÖRG@example.net", false},
    // Without an "@", only the same bytes are one.
    {"postmaster", "postmaster", true},
    {"postmaster", "POSTMASTER", false},
    {"postmaster", "postmaster@example.net", false},
};

TEST(SmtpRecipientTest, AddressesAreOneWhenTheirLocalPartsAreEqualAndTheirDomainsEqualIgnoringAsciiCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_recipient(c.a, c.b), c.same);
    EXPECT_EQ(same_recipient(c.b, c.a), c.same) << "the rule is symmetric";
  }
}

// What an accepted transaction covered is not sent again, under any spelling of the same
// person: a deferred recipient written twice is offered once at the next flush.
TEST(SmtpRecipientTest, ProgressCoversEverySpellingOfARecipientItDealtWith) {
  DeliveryProgress progress;
  progress.delivered = {"dup9@example.net"};
  progress.refused = {{"gone@Example.Org", "RCPT TO <gone@Example.Org> refused: 550 no such user"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    if (c.a != "dup9@example.net") continue;
    EXPECT_EQ(progress.covers(c.b), c.same);
  }
  EXPECT_TRUE(progress.covers("gone@example.org"));
  EXPECT_TRUE(progress.covers("gone@EXAMPLE.ORG"));
  EXPECT_FALSE(progress.covers("Gone@example.org"));
}

}  // namespace
}  // namespace wrenbox_core::smtp
