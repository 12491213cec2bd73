#include "wrenbox_core/account_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace wrenbox_core::account_store {
namespace {

AccountConfig valid_account() {
  return AccountConfig::new_imap_smtp("work", "Me <me@example.com>", "mail.example.com", "me",
                                      PasswordSource::raw("hunter2"));
}

TEST(AccountConfigTest, DefaultsMatchTheFileFormat) {
  const DaemonConfig daemon;
  EXPECT_EQ(daemon.listen_addr, "127.0.0.1:4477");
  EXPECT_EQ(daemon.sync_interval, Duration::from_seconds(300));

  const AccountStoreFile file;
  EXPECT_EQ(file.daemon, daemon);
  EXPECT_TRUE(file.accounts.empty());

  const AccountConfig account;
  EXPECT_EQ(account.id, "");
  EXPECT_EQ(account.display_name, std::nullopt);
  EXPECT_EQ(account.identity, "");

  const ImapConfig& imap = account.imap;
  EXPECT_EQ(imap.server_hostname, "");
  EXPECT_EQ(imap.server_username, "");
  EXPECT_EQ(imap.server_password, std::nullopt);
  EXPECT_EQ(imap.server_port, 993);
  EXPECT_TRUE(imap.use_tls);
  EXPECT_FALSE(imap.use_starttls);
  EXPECT_FALSE(imap.offline_cache);
  EXPECT_TRUE(imap.use_idle);
  EXPECT_TRUE(imap.use_condstore);
  EXPECT_TRUE(imap.use_deflate);
  EXPECT_EQ(imap.timeout_secs, 30u);

  const SmtpConfig& smtp = account.smtp;
  EXPECT_EQ(smtp.server_hostname, "");
  EXPECT_EQ(smtp.server_username, "");
  EXPECT_EQ(smtp.server_password, std::nullopt);
  EXPECT_EQ(smtp.server_port, 465);
  EXPECT_EQ(smtp.security, SmtpSecurityConfig::tls);
  EXPECT_TRUE(smtp.require_auth);
  EXPECT_TRUE(smtp.save_sent);
  EXPECT_EQ(smtp.sent_mailbox, std::nullopt);
}

TEST(AccountConfigTest, NewImapSmtpUsesOneHostAndLoginForBoth) {
  const auto account = AccountConfig::new_imap_smtp("id", "who", "host", "user", PasswordSource::command("pass x"));
  AccountConfig expected;
  expected.id = "id";
  expected.identity = "who";
  expected.imap.server_hostname = expected.smtp.server_hostname = "host";
  expected.imap.server_username = expected.smtp.server_username = "user";
  expected.imap.server_password = expected.smtp.server_password = PasswordSource::command("pass x");
  EXPECT_EQ(account, expected);
  EXPECT_EQ(account.imap.server_port, 993);
  EXPECT_EQ(account.smtp.server_port, 465);
}

TEST(AccountConfigTest, SecurityAndPasswordNamesAreExact) {
  EXPECT_EQ(parse_smtp_security_name("auto"), SmtpSecurityConfig::automatic);
  EXPECT_EQ(parse_smtp_security_name("start-tls"), SmtpSecurityConfig::start_tls);
  EXPECT_EQ(parse_smtp_security_name("tls"), SmtpSecurityConfig::tls);
  EXPECT_EQ(parse_smtp_security_name("none"), SmtpSecurityConfig::none);
  for (const char* wrong : {"STARTTLS", "ssl", "Tls", " tls", "starttls"}) {
    EXPECT_EQ(parse_smtp_security_name(wrong), std::nullopt) << wrong;
  }
  EXPECT_EQ(parse_password_source_kind("raw"), PasswordSource::Kind::raw);
  EXPECT_EQ(parse_password_source_kind("command"), PasswordSource::Kind::command);
  EXPECT_EQ(parse_password_source_kind("Raw"), std::nullopt);
}

// Each case breaks the account in one or more ways; the first failing check in the fixed
// order decides the text.
TEST(AccountConfigTest, ValidationReportsTheFirstFailureInOrder) {
  struct Case {
    std::string name;
    std::function<void(AccountConfig&)> edit;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"valid", [](AccountConfig&) {}, std::nullopt},
      {"blank id beats everything",
       [](AccountConfig& a) {
         a.id = " \t\u3000";
         a.identity = "";
         a.smtp.server_password.reset();
       },
       "Account id cannot be empty"},
      {"id with a leading space passes", [](AccountConfig& a) { a.id = " work"; }, std::nullopt},
      {"id with a slash", [](AccountConfig& a) { a.id = "a/b"; }, "unsafe id"},
      {"id of two dots", [](AccountConfig& a) { a.id = ".."; }, "unsafe id"},
      {"id with a control character", [](AccountConfig& a) { a.id = "a\nb"; }, "unsafe id"},
      {"id with NUL", [](AccountConfig& a) { a.id = std::string("a\0b", 3); }, "unsafe id"},
      {"blank identity", [](AccountConfig& a) { a.identity = "  "; }, "Account identity cannot be empty"},
      {"blank IMAP host before user",
       [](AccountConfig& a) {
         a.imap.server_hostname = "";
         a.imap.server_username = "";
       },
       "IMAP server hostname cannot be empty"},
      {"blank IMAP user", [](AccountConfig& a) { a.imap.server_username = "\u00a0"; }, "IMAP username cannot be empty"},
      {"no IMAP password before SMTP checks",
       [](AccountConfig& a) {
         a.imap.server_password.reset();
         a.smtp.server_hostname = "";
       },
       "IMAP requires server_password or server_password_command"},
      {"empty password source is still a source",
       [](AccountConfig& a) { a.imap.server_password = PasswordSource::raw(""); }, std::nullopt},
      {"blank SMTP host", [](AccountConfig& a) { a.smtp.server_hostname = "\n"; },
       "SMTP server hostname cannot be empty"},
      {"blank SMTP user even without auth",
       [](AccountConfig& a) {
         a.smtp.require_auth = false;
         a.smtp.server_username = "";
       },
       "SMTP username cannot be empty"},
      {"no SMTP password with auth", [](AccountConfig& a) { a.smtp.server_password.reset(); },
       "SMTP requires server_password or server_password_command"},
      {"no SMTP password without auth",
       [](AccountConfig& a) {
         a.smtp.require_auth = false;
         a.smtp.server_password.reset();
       },
       std::nullopt},
  };
  const std::string unsafe_id_text =
      "Account id cannot be used as a folder name: it must not be \".\" or \"..\" or contain \"/\", NUL or control "
      "characters";
  for (const auto& c : cases) {
    AccountConfig account = valid_account();
    c.edit(account);
    const AccountConfig before = account;
    auto result = account.validate();
    EXPECT_EQ(account, before) << c.name << ": validation must not change the account";
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain().size(), 1u) << c.name;
    EXPECT_EQ(result.error().message(), *c.error == "unsafe id" ? unsafe_id_text : *c.error) << c.name;
  }
}

TEST(AccountConfigTest, DaemonIntervalMustBeOneSecondToOneDay) {
  struct Case {
    Duration interval;
    std::optional<std::string> error;
  };
  const std::string too_short = "Inbox fetch interval must be at least 1 second";
  const std::string too_long = "Inbox fetch interval cannot exceed 86400 seconds";
  const Case cases[] = {
      {Duration{0, 0}, too_short},        {Duration{0, 999'999'999}, too_short},
      {Duration{1, 0}, std::nullopt},     {Duration{1, 500'000'000}, std::nullopt},
      {Duration{86400, 0}, std::nullopt}, {Duration{86400, 1}, too_long},
      {Duration{86401, 0}, too_long},
  };
  for (const auto& c : cases) {
    DaemonConfig daemon;
    daemon.listen_addr = "not even an address";
    daemon.sync_interval = c.interval;
    auto result = daemon.validate();
    if (c.error) {
      ASSERT_FALSE(result) << c.interval.seconds;
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << c.interval.seconds;
    }
  }
}

}  // namespace
}  // namespace wrenbox_core::account_store
