// The synchronisation engine's remote operations on their own: hash texts, flag
// operations, what happens before the server is asked, the UID index priming and the
// full passes after a move, against a real Dovecot and a real mail store.

#include "wrenbox_core/sync/remote_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "support/mail_servers.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

using account_store::AccountStore;
using account_store::AccountStoreFile;
using logging::LogCapture;
using testing::append_message;
using testing::imapctl;
using testing::LoopbackListener;
using testing::mail_servers;
using testing::server_flags;

const std::string kInbox = std::to_string(imap::mailbox_hash("INBOX"));

TEST(RemoteOperationsTest, HashTextsParseAsUnsigned64BitDecimals) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"12345", 12345, ""},
      {"+7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto mailbox = parse_mailbox_hash(c.text);
    auto envelope = parse_envelope_hash(c.text);
    if (c.value) {
      ASSERT_TRUE(mailbox && envelope) << c.text;
      EXPECT_EQ(*mailbox, *c.value);
      EXPECT_EQ(*envelope, *c.value);
    } else {
      ASSERT_FALSE(mailbox) << c.text;
      ASSERT_FALSE(envelope) << c.text;
      EXPECT_EQ(mailbox.error().chain(), (std::vector<std::string>{"Invalid mailbox hash `" + c.text + "`", c.cause}));
      EXPECT_EQ(envelope.error().message(), "Invalid envelope hash `" + c.text + "`");
    }
  }
}

TEST(RemoteOperationsTest, FlagOperationsComeSeenFirstThenFlagged) {
  auto both = flag_operations({.seen = true, .flagged = false});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].set);
  EXPECT_EQ(both[0].bit, imap::flag_bits::seen);
  EXPECT_FALSE(both[1].set);
  EXPECT_EQ(both[1].bit, imap::flag_bits::flagged);
  EXPECT_EQ(describe_flag_operations(both), "[+seen, -flagged]");
  EXPECT_TRUE(flag_operations({}).empty());
  EXPECT_EQ(flag_operations({.seen = std::nullopt, .flagged = true}).front().bit, imap::flag_bits::flagged);
}

class RemoteOperationsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();
    ASSERT_TRUE(store_.initialize());
    write_account(mail_servers().imaps_port);
  }

  void write_account(uint16_t port) {
    auto config = testing::harness_account("work");
    config.imap.server_port = port;
    AccountStoreFile file;
    file.accounts = {config};
    ASSERT_TRUE(accounts_.save_file(file));
  }

  // subject -> envelope hash after a synchronisation of every mailbox.
  std::map<std::string, std::string> seed(const std::vector<std::string>& subjects) {
    for (const auto& subject : subjects)
      append_message("INBOX", "From: a@example.org\r\nTo: wren@localhost\r\nSubject: " + subject +
                                  "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHi.\r\n");
    auto synced = engine_.sync("work", "*");
    EXPECT_TRUE(synced) << synced.error().chain_text();
    std::map<std::string, std::string> envelopes;
    auto listed = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
    if (listed)
      for (const auto& record : *listed) envelopes[record.subject] = record.envelope_hash;
    return envelopes;
  }

  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
  SyncEngine engine_{store_, accounts_};
};

TEST_F(RemoteOperationsServerTest, NoFlagChangeOrAnInvalidHashNeverReachesTheServer) {
  LoopbackListener server;
  write_account(server.port());
  LogCapture capture;
  ASSERT_TRUE(engine_.set_flags("work", kInbox, "1", {}));
  EXPECT_TRUE(capture.contains("No flag operations requested", "sync"));
  auto invalid = engine_.set_flags("work", "abc", "1", {.seen = true, .flagged = std::nullopt});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid mailbox hash `abc`");
  auto unknown = engine_.delete_message("nobody", kInbox, "1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No account configured with id `nobody`");
  EXPECT_FALSE(server.connected());
}

TEST_F(RemoteOperationsServerTest, ColdIndexIsPrimedOnceThenReusedAndMissingMessagesAreNamed) {
  auto envelopes = seed({"note"});
  SyncEngine fresh(store_, accounts_);  // a new session knows no UIDs yet
  LogCapture capture;
  ASSERT_TRUE(fresh.set_flags("work", kInbox, envelopes["note"], {.seen = true, .flagged = std::nullopt}));
  ASSERT_TRUE(fresh.set_flags("work", kInbox, envelopes["note"], {.seen = std::nullopt, .flagged = true}));
  EXPECT_TRUE(capture.contains("Priming IMAP UID index account=work mailbox=" + kInbox, "sync"));
  EXPECT_TRUE(capture.contains("Reusing warm IMAP UID index account=work mailbox=" + kInbox, "sync"));
  EXPECT_EQ(server_flags("INBOX").begin()->second, "\\Flagged \\Seen");

  const std::string absent = std::to_string(imap::envelope_hash(999, "INBOX"));
  auto deleted = fresh.delete_message("work", kInbox, absent);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "IMAP delete failed: the message is no longer in `INBOX` on the server (deleted or moved by another client)");
  EXPECT_EQ(deleted.error().gone(), Error::Gone::kNotInFolder);
}

// A replayed change that fails by an exception poisons the account's session; the next
// change gets a new session and reaches the server.
TEST_F(RemoteOperationsServerTest, ChangeAfterASessionWasPoisonedUsesANewSession) {
  auto envelopes = seed({"note"});
  auto account = accounts_.account("work");
  ASSERT_TRUE(account);
  auto session = engine_.backend_session(*account);
  ASSERT_TRUE(session);
  try {
    auto locked = lock_session(*session);
    throw std::runtime_error("replay crashed while holding the session");
  } catch (const std::runtime_error&) {
  }
  auto changed = engine_.set_flags("work", kInbox, envelopes["note"], {.seen = std::nullopt, .flagged = true});
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(server_flags("INBOX").begin()->second, "\\Flagged");
}

TEST_F(RemoteOperationsServerTest, MoveByNameResolvesOnTheServerAndBothMailboxesGetAFullPassAfter) {
  auto envelopes = seed({"move me", "stay"});
  auto nowhere = engine_.move_message("work", kInbox, "Nowhere", envelopes["move me"]);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "No IMAP mailbox matched selector `Nowhere`");
  EXPECT_EQ(server_flags("INBOX").size(), 2u);

  ASSERT_TRUE(engine_.move_message("work", kInbox, "archive", envelopes["move me"]));
  EXPECT_EQ(server_flags("INBOX").size(), 1u);
  EXPECT_EQ(server_flags("Archive").size(), 1u);
  LogCapture capture;
  ASSERT_TRUE(engine_.sync("work", "*"));
  for (const char* name : {"INBOX", "Archive"})
    EXPECT_TRUE(capture.contains(std::string("Fetching mailbox account=work mailbox=") + name, "sync")) << name;
  EXPECT_FALSE(capture.contains("Fetching mailbox account=work mailbox=Trash", "sync"));
}

TEST_F(RemoteOperationsServerTest, MoveOfAnUncachedMessageHappensOnceAndIsReportedDone) {
  auto envelopes = seed({"uncached"});
  ASSERT_TRUE(store_.cache().delete_cached_message("work", kInbox, envelopes["uncached"]));
  LogCapture capture;
  ASSERT_TRUE(engine_.move_message("work", kInbox, "Trash", envelopes["uncached"]));
  EXPECT_TRUE(capture.contains("Moving succeeded on the server but the cache update failed", "sync"));
  EXPECT_EQ(server_flags("Trash").size(), 1u);
  EXPECT_TRUE(server_flags("INBOX").empty());
}

// A library error keeps its causes in the operation's error: a scripted fake IMAP peer
// that closes the connection before greeting, since a real server never does.
TEST_F(RemoteOperationsServerTest, ErrorsCarryTheWholeChainOfTheLibraryError) {
  using S = testing::ScriptedPeer;
  const std::string expected =
      "Connecting IMAP account `work` failed: Reading the IMAP greeting failed: Connection closed by the server";
  struct Case {
    std::string name;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"set flags", [&] { return engine_.set_flags("work", kInbox, "1", {.seen = true, .flagged = std::nullopt}); }},
      {"delete", [&] { return engine_.delete_message("work", kInbox, "1"); }},
      {"sync", [&]() -> Status {
         auto synced = engine_.sync("work", "INBOX");
         if (!synced) return std::unexpected(synced.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S peer({S::Close{}});
    auto config = testing::harness_account("work");
    config.imap.server_hostname = "127.0.0.1";
    config.imap.server_port = peer.port();
    config.imap.use_tls = false;
    AccountStoreFile file;
    file.accounts = {config};
    ASSERT_TRUE(accounts_.save_file(file));
    auto failed = c.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), expected);
  }
}

// Deleted and created again, a mailbox numbers its messages afresh: the new message at
// UID 1 has the envelope hash of the cached message that was UID 1 before.
class RenumberedMailboxTest : public RemoteOperationsServerTest {
 protected:
  // Caches "old" in Projects, then recreates Projects on the server holding "new" at UID 1;
  // returns the cached envelope hash, which now also names "new".
  std::string recreate_projects() {
    imapctl({"create", "Projects"});
    append_message("Projects", "Subject: old\r\nMessage-ID: <old@example.org>\r\n\r\nold\r\n");
    auto synced = engine_.sync("work", "*");
    EXPECT_TRUE(synced) << synced.error().chain_text();
    auto cached = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
    EXPECT_TRUE(cached && cached->size() == 1u);
    imapctl({"delete", "Projects"});
    imapctl({"create", "Projects"});
    EXPECT_EQ(append_message("Projects", "Subject: new\r\nMessage-ID: <new@example.org>\r\n\r\nnew\r\n"), 1u);
    return cached && !cached->empty() ? cached->front().envelope_hash : "";
  }

  std::set<std::string> cached_subjects(const std::string& mailbox) {
    std::set<std::string> subjects;
    auto cached = store_.list_messages("work", mailbox, 500, 0, std::nullopt);
    EXPECT_TRUE(cached) << cached.error().chain_text();
    if (cached)
      for (const auto& record : *cached) subjects.insert(record.subject);
    return subjects;
  }

  const std::string projects_ = std::to_string(imap::mailbox_hash("Projects"));
};

TEST_F(RenumberedMailboxTest, NoChangeToACachedMessageReachesTheMessageThatNowHasItsUid) {
  const std::string renumbered = "the mailbox was renumbered on the server; the change was not applied";
  struct Case {
    std::string name;
    std::function<Status(SyncEngine&, const std::string&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"delete", [&](SyncEngine& e, const std::string& h) { return e.delete_message("work", projects_, h); },
       "IMAP delete failed: " + renumbered},
      {"set flags",
       [&](SyncEngine& e, const std::string& h) {
         return e.set_flags("work", projects_, h, {.seen = true, .flagged = true});
       },
       "Setting IMAP flags failed: " + renumbered},
      {"move", [&](SyncEngine& e, const std::string& h) { return e.move_message("work", projects_, "Trash", h); },
       "IMAP move failed: " + renumbered},
  };
  const std::string old = recreate_projects();
  for (bool warm : {true, false}) {
    SyncEngine cold(store_, accounts_);  // a session that never saw the mailbox
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (warm ? ", warm session" : ", new session"));
      LogCapture capture;
      auto changed = c.change(warm ? engine_ : cold, old);
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message(), c.error);
      EXPECT_TRUE(capture.contains("Mailbox was renumbered on the server; next sync is a full pass account=work "
                                   "mailbox=" + projects_,
                                   "sync"));
      EXPECT_EQ(server_flags("Projects"), (std::map<uint64_t, std::string>{{1, ""}}));
      EXPECT_TRUE(server_flags("Trash").empty());
    }
  }
  // The full pass that follows replaces the stale row.
  ASSERT_TRUE(engine_.sync("work", "*"));
  EXPECT_EQ(cached_subjects("Projects"), std::set<std::string>{"new"});
}

TEST_F(RenumberedMailboxTest, CopyAndMoveIntoARenumberedMailboxLeaveItsRowsToTheFullPass) {
  auto envelopes = seed({"copy me", "move me"});
  recreate_projects();
  LogCapture capture;
  ASSERT_TRUE(engine_.copy_message("work", kInbox, "Projects", envelopes["copy me"]));
  ASSERT_TRUE(engine_.move_message("work", kInbox, "Projects", envelopes["move me"]));
  EXPECT_EQ(capture.count("Mailbox was renumbered on the server; next sync is a full pass account=work mailbox=" +
                          projects_),
            2u);
  EXPECT_EQ(server_flags("Projects").size(), 3u);
  EXPECT_EQ(server_flags("INBOX").size(), 1u);
  // The cache adds nothing under the stale numbering; the moved row leaves INBOX.
  EXPECT_EQ(cached_subjects("Projects"), std::set<std::string>{"old"});
  EXPECT_EQ(cached_subjects("INBOX"), std::set<std::string>{"copy me"});

  ASSERT_TRUE(engine_.sync("work", "*"));
  EXPECT_EQ(cached_subjects("Projects"), (std::set<std::string>{"new", "copy me", "move me"}));
}

}  // namespace
}  // namespace wrenbox_core::sync
