/*
 * Checks the account store's TOML reader and writer from both sides: hand-written texts are parsed
 * and compared with models built in code, and models are written out and compared with an exact
 * layout or read back. Expected models start as a default AccountStoreFile and are then edited, so
 * a test states just what differs from the defaults. The error tables compare whole messages,
 * position included, except for syntax errors, where the position at the end is compared. The
 * tests share small helpers that build or parse a model, but no state passes from one test to the
 * next.
 */
#include "wrenbox_core/account_toml.h"

#include <gtest/gtest.h>

#include <functional>

namespace wrenbox_core::account_store {
namespace {

// Everything but the id keeps its default, so comparing the result with a parsed account also
// checks the keys that the text left out.
AccountConfig with_id(std::string id) {
  AccountConfig account;
  account.id = std::move(id);
  return account;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. The streamed text is evaluated only on failure, so error() is not
// asked of a file that parsed.
AccountStoreFile parsed(const std::string& text) {
  auto file = parse_accounts_toml(text);
  EXPECT_TRUE(file) << text << "\n" << file.error().message();
  // After a failed parse the caller goes on with a default file. The test is already marked as
  // failed by then, even if that default happens to equal what the caller expects.
  return file ? *file : AccountStoreFile{};
}

TEST(AccountTomlTest, MissingKeysTakeTheirDefaults) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(AccountStoreFile&)> expected_edit;  // applied to the default file
  };
  const Case cases[] = {
      {"empty file", "", [](AccountStoreFile&) {}},
      {"only a comment", "# nothing yet\n", [](AccountStoreFile&) {}},
      {"daemon with interval only", "[daemon]\nsync_interval = \"10m\"\n",
       [](AccountStoreFile& f) { f.daemon.sync_interval = Duration::from_seconds(600); }},
      {"empty accounts array", "accounts = []\n", [](AccountStoreFile&) {}},
      {"account with only an id", "[[accounts]]\nid = \"a\"\n",
       [](AccountStoreFile& f) { f.accounts.push_back(with_id("a")); }},
      {"inline tables",
       "daemon = { listen_addr = \"0.0.0.0:1\" }\n"
       "accounts = [{ id = \"a\", imap = { server_port = 143, server_password = { type = \"command\", value = \"pass\" "
       "} } }]\n",
       [](AccountStoreFile& f) {
         // Inline tables must give the same model as [daemon] and [[accounts]] headers. Keys they
         // do not name, such as sync_interval, stay at their defaults.
         f.daemon.listen_addr = "0.0.0.0:1";
         AccountConfig a = with_id("a");
         a.imap.server_port = 143;
         a.imap.server_password = PasswordSource::command("pass");
         f.accounts.push_back(a);
       }},
      {"unknown keys skipped at every level",
       "top = 1\n[daemon]\ncolour = \"red\"\n[[accounts]]\nid = \"a\"\nnickname = \"x\"\n"
       "[accounts.imap]\nserver_password_command = \"pass imap\"\nfancy = true\n"
       "[accounts.smtp.server_password]\ntype = \"raw\"\nvalue = \"s\"\nhint = \"h\"\n[extra]\nx = 1\n",
       [](AccountStoreFile& f) {
         // No imap password is expected: server_password_command is an unknown key and is skipped
         // like the others. The extra hint key does not stop the smtp password table from being
         // read.
         AccountConfig a = with_id("a");
         a.smtp.server_password = PasswordSource::raw("s");
         f.accounts.push_back(a);
       }},
      {"values are neither trimmed nor checked",
       "[[accounts]]\nid = \" a \"\nidentity = \"\"\ndisplay_name = \"\"\n[accounts.smtp]\nsecurity = \"start-tls\"\n"
       "sent_mailbox = \" Sent \"\nserver_port = 0\n[accounts.imap]\ntimeout_secs = 9223372036854775807\n"
       "server_port = 65535\n",
       [](AccountStoreFile& f) {
         // The blanks around the id stay. The empty identity needs no edit here, since empty is
         // also its default.
         AccountConfig a = with_id(" a ");
         a.display_name = "";
         a.smtp.security = SmtpSecurityConfig::start_tls;
         a.smtp.sent_mailbox = " Sent ";
         // 0 and 65535 are the two ends of the accepted port range, so neither may be refused.
         a.smtp.server_port = 0;
         // This is 2^63 - 1, the largest value a signed 64-bit TOML integer can hold.
         a.imap.timeout_secs = 9223372036854775807u;
         a.imap.server_port = 65535;
         f.accounts.push_back(a);
       }},
      {"accounts keep file order", "[[accounts]]\nid = \"b\"\n[[accounts]]\nid = \"a\"\n[[accounts]]\nid = \"b\"\n",
       [](AccountStoreFile& f) {
         // The id "b" occurs twice and both accounts are kept: reading does not sort, merge or
         // refuse duplicates.
         f.accounts = {with_id("b"), with_id("a"), with_id("b")};
       }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh default file, so nothing carries over from the case before.
    // Comparing whole files also catches a field that changed without being named in the case.
    AccountStoreFile expected;
    c.expected_edit(expected);
    EXPECT_EQ(parsed(c.text), expected) << c.name;
  }
}

// The table above compares against default-built models and would still pass if a default changed.
// This test pins the default values themselves.
TEST(AccountTomlTest, AccountWithOnlyAnIdReadsWithDefaults) {
  const auto file = parsed("[[accounts]]\nid = \"a\"\n");
  // Has to stop the test on a mismatch, because the next line indexes the first account.
  ASSERT_EQ(file.accounts.size(), 1u);
  const auto& a = file.accounts[0];
  EXPECT_EQ(a.identity, "");
  EXPECT_EQ(a.imap.server_port, 993);
  EXPECT_TRUE(a.imap.use_tls);
  EXPECT_EQ(a.smtp.server_port, 465);
  EXPECT_EQ(a.smtp.security, SmtpSecurityConfig::tls);
  EXPECT_TRUE(a.smtp.require_auth);
  EXPECT_TRUE(a.smtp.save_sent);
  // Without a password table the password is absent, which is not the same as an empty one.
  EXPECT_FALSE(a.imap.server_password);
  EXPECT_FALSE(a.smtp.server_password);
}

// Each spelling adds up to 5400 seconds: 3600 + 1800, 90 * 60 and 1.5 * 3600.
TEST(AccountTomlTest, IntervalTextsReadAsTheSameDuration) {
  for (const char* text : {"1h 30m", "1h30m", "90 min", "1.5h"}) {
    auto file = parsed(std::string("[daemon]\nsync_interval = \"") + text + "\"\n");
    EXPECT_EQ(file.daemon.sync_interval, Duration::from_seconds(5400)) << text;
  }
  // Zero is accepted without a unit. Another bare number, such as "90", is refused in the table of
  // rejected reads below.
  EXPECT_EQ(parsed("[daemon]\nsync_interval = \"0\"\n").daemon.sync_interval, Duration{});
}

// Messages give the dotted key path without an array index, then the position of the offending
// value. In `sync_interval = 300` the key takes columns 1 to 13 and the value begins at column 17.
TEST(AccountTomlTest, RejectedReadsNameTheProblemWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  // When a password table lacks `type` or `value` there is no value to point at, so the position
  // is that of the table header, column 1. For `accounts = [1]` it is the element at column 13
  // rather than the array at 12. In the last case the sent_mailbox directly under the account is
  // an unknown key and is skipped; the one under smtp is what fails.
  const Case cases[] = {
      {"[daemon]\nsync_interval = 300\n",
       "`daemon.sync_interval` must be a duration text such as \"5m\", found an integer at line 2, column 17"},
      {"[daemon]\nsync_interval = \"90\"\n",
       "`daemon.sync_interval` is not a valid duration: number `90` in duration text has no unit at line 2, column 17"},
      {"[daemon]\nlisten_addr = 4477\n",
       "`daemon.listen_addr` must be a string, found an integer at line 2, column 15"},
      {"daemon = 1\n", "`daemon` must be a table, found an integer at line 1, column 10"},
      {"accounts = 1\n", "`accounts` must be an array of tables, found an integer at line 1, column 12"},
      {"accounts = [1]\n", "`accounts` must be an array of tables, found an integer at line 1, column 13"},
      {"[[accounts]]\nid = 7\n", "`accounts.id` must be a string, found an integer at line 2, column 6"},
      {"[[accounts]]\nid = \"a\"\nimap = \"x\"\n",
       "`accounts.imap` must be a table, found a string at line 3, column 8"},
      {"[[accounts]]\n[accounts.imap]\nserver_port = 65536\n",
       "`accounts.imap.server_port` must be an integer from 0 to 65535, found 65536 at line 3, column 15"},
      {"[[accounts]]\n[accounts.smtp]\nserver_port = -1\n",
       "`accounts.smtp.server_port` must be an integer from 0 to 65535, found -1 at line 3, column 15"},
      {"[[accounts]]\n[accounts.imap]\ntimeout_secs = -5\n",
       "`accounts.imap.timeout_secs` must be an integer of 0 or more, found -5 at line 3, column 16"},
      {"[[accounts]]\n[accounts.imap]\nuse_tls = \"yes\"\n",
       "`accounts.imap.use_tls` must be a boolean, found a string at line 3, column 11"},
      {"[[accounts]]\n[accounts.smtp]\nsecurity = \"STARTTLS\"\n",
       "`accounts.smtp.security` must be one of \"auto\", \"start-tls\", \"tls\" or \"none\", found \"STARTTLS\" at "
       "line 3, column 12"},
      {"[[accounts]]\n[accounts.smtp]\nsecurity = \"ssl\"\n",
       "`accounts.smtp.security` must be one of \"auto\", \"start-tls\", \"tls\" or \"none\", found \"ssl\" at line 3, "
       "column 12"},
      {"[[accounts]]\n[accounts.imap]\nserver_password = \"secret\"\n",
       "`accounts.imap.server_password` must be a table, found a string at line 3, column 19"},
      {"[[accounts]]\n[accounts.imap.server_password]\nvalue = \"x\"\n",
       "`accounts.imap.server_password` needs a `type` at line 2, column 1"},
      {"[[accounts]]\n[accounts.smtp.server_password]\ntype = \"raw\"\n",
       "`accounts.smtp.server_password` needs a `value` at line 2, column 1"},
      {"[[accounts]]\n[accounts.smtp.server_password]\ntype = \"env\"\nvalue = \"x\"\n",
       "`accounts.smtp.server_password.type` must be \"raw\" or \"command\", found \"env\" at line 3, column 8"},
      {"[[accounts]]\n[accounts.smtp.server_password]\ntype = \"raw\"\nvalue = 5\n",
       "`accounts.smtp.server_password.value` must be a string, found an integer at line 4, column 9"},
      {"[[accounts]]\nsent_mailbox = 1\n[accounts.smtp]\nsent_mailbox = []\n",
       "`accounts.smtp.sent_mailbox` must be a string, found an array at line 4, column 16"},
  };
  for (const auto& c : cases) {
    auto file = parse_accounts_toml(c.text);
    // Must stop here if the text was accepted, since the next line reads the error.
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().message(), c.message) << c.text;
  }
}

// Compares just the end of the message, which leaves the parser free in its wording. An unclosed
// `[daemon` is reported at column 8, one past its seven characters; a repeated key is reported at
// its second value, not at the key.
TEST(AccountTomlTest, SyntaxErrorsCarryTheParsersPosition) {
  struct Case {
    std::string text;
    std::string position;
  };
  const Case cases[] = {
      {"[daemon\n", "at line 1, column 8"},
      {"[daemon]\nlisten_addr = \n", "at line 2, column 15"},
      {"[daemon]\nlisten_addr = \"a\"\nlisten_addr = \"b\"\n", "at line 3, column 15"},
  };
  for (const auto& c : cases) {
    auto file = parse_accounts_toml(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_TRUE(file.error().message().ends_with(c.position)) << file.error().message();
  }
}

// The two accounts are chosen to differ: work flips each boolean that home leaves at its default,
// and it has no display name, sent mailbox or smtp password. The golden text thus shows both
// values of each flag and both the written and the left-out form of the optional parts.
AccountStoreFile two_accounts() {
  AccountStoreFile file;
  file.daemon.listen_addr = "127.0.0.1:5000";
  // 86400 seconds must come out as "1day" in the golden text.
  file.daemon.sync_interval = Duration::from_seconds(86400);

  // The one host and user name go to both imap and smtp, as the golden text shows. The password
  // holds a quote, a backslash and a tab, which the writer has to escape.
  auto home = AccountConfig::new_imap_smtp("home", "Me <me@home.example>", "mail.home.example", "me",
                                           PasswordSource::raw("p\"w\\d\t"));
  // The golden text holds this dash as a plain character, so the writer must not turn non-ASCII
  // text into escapes.
  home.display_name = "Home \u2014 mail";
  home.smtp.server_password = PasswordSource::command("pass show mail/home");
  home.smtp.sent_mailbox = "Sent Items";
  home.smtp.security = SmtpSecurityConfig::start_tls;
  home.smtp.server_port = 587;

  AccountConfig work = AccountConfig::new_imap_smtp("work", "work@example.com", "imap.example.com", "w",
                                                    PasswordSource::command("secret-tool lookup a b"));
  work.smtp.server_hostname = "smtp.example.com";
  work.smtp.require_auth = false;
  // With the password gone, the writer must leave out the whole [accounts.smtp.server_password]
  // table, not write an empty one.
  work.smtp.server_password.reset();
  work.smtp.save_sent = false;
  // Changing the security does not move the port: the golden text has 465 next to "none".
  work.smtp.security = SmtpSecurityConfig::none;
  work.imap.use_tls = false;
  work.imap.use_starttls = true;
  work.imap.offline_cache = true;
  work.imap.use_idle = false;
  work.imap.use_condstore = false;
  work.imap.use_deflate = false;
  work.imap.timeout_secs = 120;
  work.imap.server_port = 143;
  file.accounts = {home, work};
  return file;
}

TEST(AccountTomlTest, WritesTheGoldenLayout) {
  // The text is compared byte for byte, so key order, blank lines and the final newline all count.
  // It is a raw string: the backslashes in the password are the ones that stand in the file.
  const std::string golden = R"([daemon]
listen_addr = "127.0.0.1:5000"
sync_interval = "1day"

[[accounts]]
id = "home"
display_name = "Home — mail"
identity = "Me <me@home.example>"

[accounts.imap]
server_hostname = "mail.home.example"
server_username = "me"
server_port = 993
use_tls = true
use_starttls = false
offline_cache = false
use_idle = true
use_condstore = true
use_deflate = true
timeout_secs = 30

[accounts.imap.server_password]
type = "raw"
value = "p\"w\\d\t"

[accounts.smtp]
server_hostname = "mail.home.example"
server_username = "me"
server_port = 587
security = "start-tls"
require_auth = true
save_sent = true
sent_mailbox = "Sent Items"

[accounts.smtp.server_password]
type = "command"
value = "pass show mail/home"

[[accounts]]
id = "work"
identity = "work@example.com"

[accounts.imap]
server_hostname = "imap.example.com"
server_username = "w"
server_port = 143
use_tls = false
use_starttls = true
offline_cache = true
use_idle = false
use_condstore = false
use_deflate = false
timeout_secs = 120

[accounts.imap.server_password]
type = "command"
value = "secret-tool lookup a b"

[accounts.smtp]
server_hostname = "smtp.example.com"
server_username = "w"
server_port = 465
security = "none"
require_auth = false
save_sent = false
)";
  auto text = write_accounts_toml(two_accounts());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, golden);
}

// The third model, odd, gathers values at the edges of what can be written; the other two are the
// default file and the golden one.
TEST(AccountTomlTest, WrittenFilesReadBackToTheSameModel) {
  AccountStoreFile odd;
  // TOML does not allow the control characters U+0001 and U+007F, or a bare quote, inside a basic
  // string, so each needs an escape that reads back as the same character.
  AccountConfig a = with_id("\u00e9\u0001\x7f\"");
  a.display_name = "";
  a.smtp.sent_mailbox = "";
  a.imap.server_password = PasswordSource::raw("");
  a.smtp.security = SmtpSecurityConfig::automatic;
  a.imap.timeout_secs = 9223372036854775807u;
  odd.accounts.push_back(a);
  // This is 90.5 seconds; the interval text has to keep the part below a second.
  odd.daemon.sync_interval = Duration{90, 500'000'000};

  for (const auto& file : {AccountStoreFile{}, two_accounts(), odd}) {
    auto text = write_accounts_toml(file);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(parsed(*text), file) << *text;
  }
}

// The model has no place for keys the reader does not know, so reading a file and writing it again
// loses them. What the reader does know must survive, which the last comparison checks.
TEST(AccountTomlTest, RewriteDropsUnknownKeys) {
  const auto file = parsed("[daemon]\ncolour = \"red\"\n[[accounts]]\nid = \"a\"\nnickname = \"x\"\n");
  auto text = write_accounts_toml(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("colour"), std::string::npos);
  EXPECT_EQ(text->find("nickname"), std::string::npos);
  EXPECT_EQ(parsed(*text), file);
}

TEST(AccountTomlTest, WritingFailsOnlyForValuesTomlCannotHold) {
  struct Case {
    std::function<void(AccountStoreFile&)> edit;
    std::string message;
  };
  // 9223372036854775808 is 2^63, one more than the largest value that the read-back test writes.
  // The byte 0xE9 announces a longer UTF-8 sequence that never follows, and 0xFF cannot occur in
  // UTF-8 at all.
  const Case cases[] = {
      {[](AccountStoreFile& f) {
         // The account must be added first, because the next line indexes it.
         f.accounts.push_back(with_id("a"));
         f.accounts[0].imap.timeout_secs = 9223372036854775808u;
       },
       "Cannot write `accounts.imap.timeout_secs`: 9223372036854775808 is larger than a TOML integer can hold"},
      {[](AccountStoreFile& f) { f.accounts.push_back(with_id("caf\xe9")); },
       "Cannot write `accounts.id`: the text is not valid UTF-8"},
      {[](AccountStoreFile& f) { f.daemon.listen_addr = "\xff"; },
       "Cannot write `daemon.listen_addr`: the text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    AccountStoreFile file;
    c.edit(file);
    auto text = write_accounts_toml(file);
    // The case's message is printed on failure since there is no input text to show.
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error().message(), c.message);
  }
}

}  // namespace
}  // namespace wrenbox_core::account_store
