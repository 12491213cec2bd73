#include "support/mail_store_fixture.h"

namespace wrenbox_core::mail_store::testing {
namespace {

class MailboxSelectorTest : public MailStoreTest {
 protected:
  Result<std::string> resolve(std::string_view account, std::string_view selector) {
    auto connection = open();
    return MessageCache::resolve_mailbox_hash_with_conn(connection, account, selector);
  }
  void cache(std::vector<MailboxRecord> mailboxes) { ASSERT_TRUE(store_.cache().upsert_mailboxes(mailboxes)); }
};

TEST_F(MailboxSelectorTest, SelectorsByHashPathAndName) {
  auto archive = mailbox("work", "200", "Lists/archive");
  auto clash = mailbox("work", "300", "Other");
  clash.name = "inbox";  // a name equal to another mailbox's path, lower-cased
  auto by_hash = mailbox("work", "400", "200");  // a path equal to another mailbox's hash
  cache({mailbox("work", "100", "INBOX"), archive, clash, by_hash, mailbox("home", "500", "Archive")});

  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "100"},  // path and name of 100 and name of 300: the lower hash wins
      {"inbox", "100"},
      {"Inbox", "100"},
      {"Archive", "200"},  // by name, within this account only
      {"lists/ARCHIVE", "200"},
      {"200", "200"},      // a hash wins over a path equal to it
      {"400", "400"},
  };
  for (const auto& [selector, hash] : cases) {
    auto resolved = resolve("work", selector);
    ASSERT_TRUE(resolved) << selector << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, hash) << selector;
  }
}

// Per-client and per-year folders share last levels: a path names its own folder, a last
// level only a folder that no other shares.
TEST_F(MailboxSelectorTest, APathNamesItsFolderAndASharedLastLevelNamesNone) {
  cache({mailbox("work", "9", "Archive"), mailbox("work", "1", "Clients/Archive"), mailbox("work", "2", "2024/Archive"),
         mailbox("work", "3", "Old mail/Archive"), mailbox("work", "4", "Clients/Invoices"),
         mailbox("work", "5", "2024/Invoices"), mailbox("work", "6", "Lists/news")});
  const std::pair<std::string, std::string> cases[] = {
      {"Archive", "9"}, {"archive", "9"}, {"Clients/Archive", "1"}, {"old MAIL/archive", "3"},
      {"news", "6"},    {"NEWS", "6"},    {"2", "2"},
  };
  for (const auto& [selector, hash] : cases) {
    auto resolved = resolve("work", selector);
    ASSERT_TRUE(resolved) << selector << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, hash) << selector;
  }
  auto shared = resolve("work", "invoices");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            "Mailbox `invoices` is ambiguous: 2024/Invoices, Clients/Invoices share that name; give the whole path");
}

// Where every folder lives under "INBOX." a name is also the path it has relative to that
// namespace, ranked right after an exact path: "Sent" is INBOX/Sent, not the other folder
// whose last level is Sent nor one whose path is SENT but for case.
TEST_F(MailboxSelectorTest, ANameIsAlsoAPathInThePersonalNamespace) {
  auto in_namespace = [](std::string hash, std::string path, std::string personal_path) {
    auto record = mailbox("work", std::move(hash), std::move(path));
    record.personal_path = std::move(personal_path);
    return record;
  };
  cache({mailbox("work", "1", "INBOX"), in_namespace("2", "INBOX/Sent", "Sent"),
         in_namespace("3", "INBOX/Archive", "Archive"), in_namespace("4", "INBOX/Archive/Sent", "Archive/Sent"),
         mailbox("work", "5", "Archive"), mailbox("work", "6", "SENT")});
  const std::pair<std::string, std::string> cases[] = {
      {"Sent", "2"},          // relative path, over a path equal but for case and a shared last level
      {"Archive/Sent", "4"},  // relative path
      {"Archive", "5"},       // an exact path ranks first
      {"INBOX/Archive", "3"},
      {"sent", "6"},          // the relative path is exact only; the path but for case comes next
  };
  for (const auto& [selector, hash] : cases) {
    auto resolved = resolve("work", selector);
    ASSERT_TRUE(resolved) << selector << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, hash) << selector;
  }
  auto listed = store_.list_mailboxes("work");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 6u);
  EXPECT_EQ((*listed)[3].path, "INBOX/Archive/Sent");
  EXPECT_EQ((*listed)[3].personal_path, "Archive/Sent");
  EXPECT_EQ((*listed)[0].personal_path, std::nullopt);
}

TEST_F(MailboxSelectorTest, SelectorsAreUsedAsPassed) {
  cache({mailbox("work", "100", "INBOX")});
  auto padded = resolve("work", " INBOX ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "No mailbox ` INBOX ` is cached for account `work`");
  EXPECT_EQ(resolve("home", "INBOX").error().message(), "No mailbox `INBOX` is cached for account `home`");
  // Only ASCII letters fold.
  cache({mailbox("work", "101", "Ärger")});
  EXPECT_FALSE(resolve("work", "äRGER"));
  EXPECT_EQ(resolve("work", "ÄRGER").value(), "101");
}

TEST_F(MailboxSelectorTest, ABlankSelectorPicksTheInbox) {
  struct Case {
    const char* name;
    std::vector<MailboxRecord> mailboxes;
    std::string expected;
  };
  auto special = mailbox("c", "2", "Posteingang");
  special.special_usage = "Inbox";
  const Case cases[] = {
      {"inbox path in any case", {mailbox("a", "1", "Archive"), mailbox("a", "2", "inbox")}, "2"},
      {"special use", {mailbox("c", "1", "Archive"), special, mailbox("c", "3", "B")}, "2"},
      {"first by lower-cased path", {mailbox("d", "1", "zeta"), mailbox("d", "2", "Alpha")}, "2"},
  };
  for (const auto& c : cases) {
    cache(c.mailboxes);
    for (const char* blank : {"", "   ", "\t\u00a0"}) {
      auto resolved = resolve(c.mailboxes.front().account_id, blank);
      ASSERT_TRUE(resolved) << c.name;
      EXPECT_EQ(*resolved, c.expected) << c.name;
    }
  }
  EXPECT_EQ(resolve("nobody", " ").error().message(), "No mailboxes cached for account `nobody`");
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
