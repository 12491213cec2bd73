// Synchronisation against a real Dovecot on loopback into a real mail store, checked
// through the store's reads and an independent IMAP client (Python's imaplib). Every test
// runs in its own process and so gets a fresh server.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_program.h"
#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sqlite.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

using account_store::AccountStore;
using account_store::AccountStoreFile;
using logging::LogCapture;
using testing::append_as;
using testing::append_message;
using testing::imapctl;
using testing::mail_servers;
using testing::server_flags;
using testing::users_with_one_uidvalidity;

std::string message(const std::string& subject, const std::string& body = "Hello there.") {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + body +
         "\r\n";
}

// The Subject field of a message's bytes.
std::string subject_of(const std::string& bytes) {
  const size_t at = bytes.find("Subject: ");
  if (at == std::string::npos) return "";
  return bytes.substr(at + 9, bytes.find_first_of("\r\n", at) - at - 9);
}

// Flag bits of a server's flag text, for the flags these tests change.
uint32_t flag_bits_of(const std::string& flags) {
  return (flags.find("\\Seen") != std::string::npos ? mail_store::kFlagSeen : 0u) |
         (flags.find("\\Flagged") != std::string::npos ? mail_store::kFlagFlagged : 0u);
}

class SyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();  // starts the servers and trusts their CA
    ASSERT_TRUE(store_.initialize());
    write_accounts({account("work")});
  }

  static AccountConfig account(const std::string& id, const std::string& password = "") {
    return testing::harness_account(id, password);
  }

  // The "work" account, logging in as another user of the same server.
  static AccountConfig work_account_as(const std::string& user) {
    auto config = account("work");
    config.imap.server_username = user;
    return config;
  }

  void write_accounts(std::vector<AccountConfig> accounts) {
    AccountStoreFile file;
    file.accounts = std::move(accounts);
    ASSERT_TRUE(accounts_.save_file(file));
  }

  Result<SyncReport> sync(const std::optional<std::string>& account_id = std::nullopt,
                          const std::optional<std::string>& mailbox = std::nullopt) {
    return engine_->sync(account_id, mailbox);
  }

  std::vector<mail_store::MessageRecord> messages(const std::string& mailbox, const std::string& account_id = "work") {
    auto listed = store_.list_messages(account_id, mailbox, 500, 0, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    return listed ? *listed : std::vector<mail_store::MessageRecord>{};
  }

  std::set<std::string> subjects(const std::string& mailbox, const std::string& account_id = "work") {
    std::set<std::string> out;
    for (const auto& record : messages(mailbox, account_id)) out.insert(record.subject);
    return out;
  }

  // The queued change as the store holds it now; nothing when it cannot be read.
  std::optional<mail_store::PendingOperation> pending_operation(const std::string& id) {
    auto connection = store_.connect();
    if (!connection) return std::nullopt;
    auto found = mail_store::ChangeQueue::pending_operation_with_conn(*connection, id);
    if (!found) return std::nullopt;
    return *found;
  }

  // A new mailbox with messages "a", "b" and "c", synced, and a copy of its folder.
  void synced_with_a_backup(const std::string& mailbox, const std::filesystem::path& backup);

  std::string mailbox_hash(const std::string& path) {
    auto listed = store_.list_mailboxes("work");
    EXPECT_TRUE(listed);
    for (const auto& mailbox : listed ? *listed : std::vector<mail_store::MailboxRecord>{})
      if (mailbox.path == path) return mailbox.hash;
    ADD_FAILURE() << "no cached mailbox " << path;
    return "";
  }

  // The files of the mailbox's raw-mail folder whose names end with the suffix.
  size_t raw_files(const std::string& path, const std::string& suffix = ".eml") {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "mail" / "work" / mailbox_hash(path), error))
      if (entry.path().filename().string().ends_with(suffix)) ++count;
    return count;
  }

  // The server's bytes of every message of the mailbox (fetched in one command), by subject.
  void server_bytes_by_subject(const std::string& mailbox, std::map<std::string, std::string>* by_subject) {
    for (auto& [uid, bytes] : testing::server_messages(mailbox)) {
      ASSERT_NE(bytes.find("Subject: "), std::string::npos);
      (*by_subject)[subject_of(bytes)] = std::move(bytes);
    }
  }

  // The cached messages of the mailbox are the server's, by subject, with the server's flags.
  void expect_cached_as_on_the_server(const std::string& mailbox) {
    auto flags = server_flags(mailbox);
    std::map<std::string, uint32_t> server;
    for (const auto& [uid, bytes] : testing::server_messages(mailbox))
      server[subject_of(bytes)] = flag_bits_of(flags[uid]);
    std::map<std::string, uint32_t> cached;
    for (const auto& record : messages(mailbox)) cached[record.subject] = record.flags;
    EXPECT_EQ(cached, server);
  }

  // Every cached message of the mailbox pairs with exactly the server's bytes of the
  // message with its subject.
  void expect_raw_bytes_as_on_the_server(const std::string& mailbox) {
    std::map<std::string, std::string> by_subject;
    ASSERT_NO_FATAL_FAILURE(server_bytes_by_subject(mailbox, &by_subject));
    const auto cached = messages(mailbox);
    EXPECT_EQ(cached.size(), by_subject.size());
    for (const auto& record : cached) {
      auto detail = store_.get_message("work", record.envelope_hash);
      ASSERT_TRUE(detail) << detail.error().chain_text();
      EXPECT_EQ(detail->raw, by_subject[record.subject]) << record.subject;
    }
  }

  // A sync of the mailbox in a child process, killed by the test right after the child
  // renamed `renames` raw files into place, before the rows naming them were committed.
  void sync_killed_after_renames(const std::string& mailbox, int renames) {
    sync_killed_at(mailbox, std::to_string(renames));
  }
  // The same, killed when the child is about to make its Nth flush of raw files.
  void sync_killed_before_flush(const std::string& mailbox, int flush) {
    sync_killed_at(mailbox, "flushes:" + std::to_string(flush));
  }
  void sync_killed_at(const std::string& mailbox, const std::string& stop_at) {
    testing::ChildProgram child("sync_until_renamed",
                                {(dir_ / "wrenbox.sqlite3").string(), (dir_ / "mail").string(),
                                 (dir_ / "accounts.toml").string(), "work", mailbox, stop_at},
                                dir_ / "child.log");
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(testing::eventually([&] { return child.log().find("stopped ") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << child.log();
    EXPECT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
    EXPECT_EQ(child.log().find("before flushing"), std::string::npos) << child.log();
  }

  void seed_and_kill_in_the_second_batch();

  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
  std::unique_ptr<SyncEngine> engine_ = std::make_unique<SyncEngine>(store_, accounts_);
};

TEST_F(SyncEngineTest, TwoAccountsSyncInParallelWithSummedReportAndMailStaysUnseen) {
  for (const char* subject : {"one", "two", "three"}) append_message("INBOX", message(subject));
  write_accounts({account("work"), account("home")});
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(*report, (SyncReport{2, 2, 6, 6}));
  EXPECT_EQ(subjects("INBOX", "work"), (std::set<std::string>{"one", "two", "three"}));
  EXPECT_EQ(subjects("INBOX", "home"), (std::set<std::string>{"one", "two", "three"}));
  for (const char* id : {"work", "home"}) {
    EXPECT_TRUE(capture.contains(std::string("Starting sync account=") + id + " mailbox=INBOX", "sync"));
    EXPECT_TRUE(capture.contains(std::string("Finished sync account=") + id + " mailboxes=1 messages_seen=3 "
                                                                               "messages_stored=3 elapsed_ms=",
                                 "sync"));
  }
  auto stored = messages("INBOX");
  ASSERT_EQ(stored.size(), 3u);
  auto detail = store_.get_message("work", stored.front().envelope_hash);
  ASSERT_TRUE(detail) << detail.error().chain_text();
  EXPECT_EQ(detail->message.from_addr, "Ann <ann@example.org>");
  // Synchronising read nothing on the server's behalf: the mail is still unseen there.
  for (const auto& [uid, flags] : server_flags("INBOX")) EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << uid;
}

// Mail whose multipart boundary is missing, or never occurs, arrives with no parts: its
// body is shown as plain text and found by its words, beside a sound multipart.
TEST_F(SyncEngineTest, AMultipartWithoutItsBoundaryIsShownAndFoundByItsWords) {
  const std::string head = "From: Ann <ann@example.org>\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
  append_message("INBOX", head + "Subject: none\r\nMessage-ID: <none@example.org>\r\n"
                                 "Content-Type: multipart/mixed\r\n\r\nThe gazpacho recipe, as promised.\r\n");
  append_message("INBOX", head + "Subject: never\r\nMessage-ID: <never@example.org>\r\n"
                                 "Content-Type: multipart/mixed; boundary=\"gone\"\r\n\r\n"
                                 "--other\r\n\r\nThe paella recipe, as promised.\r\n--other--\r\n");
  append_message("INBOX", head + "Subject: sound\r\nMessage-ID: <sound@example.org>\r\n"
                                 "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\nprologue\r\n--b\r\n"
                                 "Content-Type: text/plain\r\n\r\nThe risotto recipe.\r\n--b--\r\n");
  write_accounts({account("work")});
  ASSERT_TRUE(sync("work", "INBOX"));
  const std::pair<const char*, const char*> searches[] = {
      {"gazpacho", "none"}, {"paella", "never"}, {"risotto", "sound"}, {"prologue", nullptr}};
  for (const auto& [word, subject] : searches) {
    auto found = store_.list_messages("work", std::nullopt, 50, 0, std::string(word));
    ASSERT_TRUE(found) << found.error().chain_text();
    if (subject == nullptr) {
      EXPECT_TRUE(found->empty()) << word;
      continue;
    }
    ASSERT_EQ(found->size(), 1u) << word;
    EXPECT_EQ(found->front().subject, subject);
    auto detail = store_.get_message("work", found->front().envelope_hash);
    ASSERT_TRUE(detail) << detail.error().chain_text();
    EXPECT_NE(detail->message.body_text.find(word), std::string::npos) << word;
    EXPECT_NE(detail->html_body.find(word), std::string::npos) << word;
  }
}

TEST_F(SyncEngineTest, InboxWithoutSelectorEveryMailboxWithStar) {
  imapctl({"create", "Projects"});
  append_message("Projects", message("plan"));
  append_message("INBOX", message("hello"));
  auto inbox_only = sync();
  ASSERT_TRUE(inbox_only) << inbox_only.error().chain_text();
  EXPECT_EQ(inbox_only->mailboxes_synced, 1u);
  EXPECT_EQ(subjects("INBOX"), std::set<std::string>{"hello"});
  EXPECT_TRUE(subjects("Projects").empty());
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes);
  EXPECT_EQ(mailboxes->size(), 7u);  // every listed mailbox is recorded, synchronised or not

  auto everything = sync("work", "*");
  ASSERT_TRUE(everything) << everything.error().chain_text();
  EXPECT_EQ(everything->mailboxes_synced, 7u);
  EXPECT_EQ(subjects("Projects"), std::set<std::string>{"plan"});
  EXPECT_EQ(everything->messages_stored, 1u);  // INBOX's message was cached already
}

// Creating only Parent/Child leaves Parent a level of the hierarchy that holds no mail
// (\NonExistent or \Noselect): every mailbox is still listed, and all the others synced.
TEST_F(SyncEngineTest, StarSkipsLevelsThatCannotBeSelectedAndListsThem) {
  imapctl({"create", "Parent/Child"});
  append_message("Parent/Child", message("nested"));
  // The case itself: Dovecot lists the parent as a level that cannot be selected.
  const std::string listed = imapctl({"list"});
  EXPECT_TRUE(std::regex_search(listed, std::regex(R"(\((\\Noselect|\\NonExistent)[^)]*\) "/" "?Parent"?\r?\n)")))
      << listed;
  auto everything = sync("work", "*");
  ASSERT_TRUE(everything) << everything.error().chain_text();
  EXPECT_EQ(everything->mailboxes_synced, 7u);  // INBOX, the five special ones and Parent/Child
  EXPECT_EQ(subjects("Parent/Child"), std::set<std::string>{"nested"});
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes);
  std::map<std::string, bool> selectable;
  for (const auto& mailbox : *mailboxes) selectable[mailbox.path] = mailbox.selectable;
  ASSERT_TRUE(selectable.contains("Parent")) << listed;
  ASSERT_TRUE(selectable.contains("Parent/Child"));
  // The level is recorded as one that cannot be opened; its child and the rest can.
  EXPECT_FALSE(selectable["Parent"]);
  EXPECT_TRUE(selectable["Parent/Child"]);
  EXPECT_TRUE(selectable["INBOX"]);
}

// A Dovecot whose mailboxes announce no special use: the names decide, one mailbox per
// use, the usual name first.
TEST_F(SyncEngineTest, WithoutSpecialUseOnTheServerNamesGiveOneMailboxPerUse) {
  const auto& plain = testing::mail_servers_without_special_use();
  for (const char* name : {"Sent Mail", "Sent Items", "Deleted Items", "Spam", "Starred", "Flagged"})
    testing::imapctl_on(plain, {"create", name});
  auto config = account("work");
  config.imap.server_port = plain.imap_port;
  config.imap.use_tls = false;
  write_accounts({config});
  auto synced = sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes) << mailboxes.error().chain_text();
  std::map<std::string, std::string> uses;
  for (const auto& mailbox : *mailboxes) uses[mailbox.path] = mailbox.special_usage;
  EXPECT_EQ(uses, (std::map<std::string, std::string>{{"INBOX", "Inbox"},
                                                     {"Drafts", "Drafts"},
                                                     {"Sent", "Sent"},
                                                     {"Sent Mail", "Normal"},
                                                     {"Sent Items", "Normal"},
                                                     {"Trash", "Trash"},
                                                     {"Deleted Items", "Normal"},
                                                     {"Junk", "Junk"},
                                                     {"Spam", "Normal"},
                                                     {"Archive", "Archive"},
                                                     {"Flagged", "Flagged"},
                                                     {"Starred", "Normal"}}));
}

// A server that offers neither UIDPLUS nor MOVE has only a plain EXPUNGE, which removes
// every message marked \Deleted. Archive and delete work there all the same: ours leave
// the lists at once and for good, another client's \Deleted message stays on the server
// (ours then stays too, marked), and the client never sends the UID EXPUNGE or UID MOVE
// the server did not offer (Dovecot would still run them).
TEST_F(SyncEngineTest, WithoutUidplusArchiveAndDeleteNeverExpungeAnotherClientsDeletedMessage) {
  const auto& bare = testing::mail_servers_without_uidplus();
  auto config = account("work");
  config.imap.server_port = bare.imap_port;
  config.imap.use_tls = false;
  write_accounts({config});
  auto append = [&](const std::string& mailbox, const std::string& subject, const std::string& flags) {
    const std::string file = bare.root + "/append.eml";
    std::ofstream(file, std::ios::binary) << message(subject);
    return std::stoull(testing::imapctl_on(bare, {"append", mailbox, flags, file}));
  };
  auto on_server = [&](const std::string& mailbox) {  // UID -> flags
    std::map<uint64_t, std::string> flags;
    std::istringstream lines(testing::imapctl_on(bare, {"uids", mailbox}));
    for (std::string line; std::getline(lines, line);) {
      const size_t space = std::min(line.find(' '), line.size());
      flags[std::stoull(line.substr(0, space))] = line.substr(std::min(space + 1, line.size()));
    }
    return flags;
  };
  struct Case {
    std::string mailbox;
    bool move;
    bool bystander;  // another client's message marked \Deleted in the folder
  };
  for (const Case& test : {Case{"Delete", false, false}, Case{"DeleteBeside", false, true},
                           Case{"Move", true, false}, Case{"MoveBeside", true, true}}) {
    SCOPED_TRACE(test.mailbox);
    testing::imapctl_on(bare, {"create", test.mailbox});
    const uint64_t keep = append(test.mailbox, "keep", "");
    const uint64_t ours = append(test.mailbox, "ours " + test.mailbox, "");
    const uint64_t theirs = test.bystander ? append(test.mailbox, "theirs", "\\Deleted") : 0;
    ASSERT_TRUE(sync("work", "*"));
    std::string envelope;
    for (const auto& record : messages(test.mailbox))
      if (record.subject.starts_with("ours")) envelope = record.envelope_hash;
    ASSERT_FALSE(envelope.empty());

    const std::string box = mailbox_hash(test.mailbox);
    auto done = test.move ? engine_->move_message("work", box, "Archive", envelope)
                          : engine_->delete_message("work", box, envelope);
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_EQ(subjects(test.mailbox), std::set<std::string>{"keep"});
    auto left = on_server(test.mailbox);
    EXPECT_TRUE(left.contains(keep));
    if (test.bystander) {
      EXPECT_EQ(left[theirs], "\\Deleted");
      EXPECT_EQ(left[ours], "\\Deleted");
    } else {
      EXPECT_FALSE(left.contains(ours));
    }
    // Later passes, and a new session's full one, keep ours out of the lists.
    ASSERT_TRUE(sync("work", test.mailbox));
    EXPECT_EQ(subjects(test.mailbox), std::set<std::string>{"keep"});
    engine_ = std::make_unique<SyncEngine>(store_, accounts_);
    ASSERT_TRUE(sync("work", "*"));
    EXPECT_EQ(subjects(test.mailbox), std::set<std::string>{"keep"});
    if (test.move) {
      EXPECT_TRUE(subjects("Archive").contains("ours " + test.mailbox));
    }
  }

  // Messages left out of the lists do not hide a real expunge from the next pass, even
  // when another of them changed meanwhile and the counts happen to agree.
  testing::imapctl_on(bare, {"create", "Count"});
  append("Count", "a", "");
  const uint64_t b = append("Count", "b", "");
  const uint64_t marked = append("Count", "theirs 1", "\\Deleted");
  append("Count", "theirs 2", "\\Deleted");
  ASSERT_TRUE(sync("work", "Count"));
  EXPECT_EQ(subjects("Count"), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(sync("work", "Count"));  // settled: the next pass goes by the changes
  testing::imapctl_on(bare, {"store", "Count", std::to_string(marked), "+", "\\Flagged"});
  testing::imapctl_on(bare, {"expunge", "Count", std::to_string(b)});
  ASSERT_TRUE(sync("work", "Count"));
  EXPECT_EQ(subjects("Count"), std::set<std::string>{"a"});

  engine_.reset();  // its sessions log out, so the server's record of them is complete
  // Our client's tags are W and a number (the independent client's are not).
  const std::string sent = testing::imap_input_recorded(bare);
  EXPECT_TRUE(std::regex_search(sent, std::regex(R"(W[0-9]+ UID COPY )")));
  EXPECT_FALSE(std::regex_search(sent, std::regex(R"(W[0-9]+ UID (EXPUNGE|MOVE))")));
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
}

TEST_F(SyncEngineTest, SecondSyncIsIncrementalAndAppliesAppendExpungeAndFlags) {
  const uint64_t gone = append_message("INBOX", message("gone"));
  const uint64_t flagged = append_message("INBOX", message("flagged"));
  append_message("INBOX", message("stays"));
  ASSERT_TRUE(sync());

  append_message("INBOX", message("new"));
  imapctl({"expunge", "INBOX", std::to_string(gone)});
  imapctl({"store", "INBOX", std::to_string(flagged), "+", "\\Flagged"});
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("mode=incremental changes=3 messages_stored=1 flags_updated=1 removed=1", "sync"));
  EXPECT_FALSE(capture.contains("mode=full"));
  EXPECT_EQ(report->messages_seen, 3u);
  EXPECT_EQ(report->messages_stored, 1u);
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"flagged", "stays", "new"}));
  for (const auto& record : messages("INBOX"))
    EXPECT_EQ(record.flags, record.subject == "flagged" ? mail_store::kFlagFlagged : 0u) << record.subject;
  auto inbox = store_.list_mailboxes("work");
  ASSERT_TRUE(inbox);
  for (const auto& box : *inbox) {
    if (box.path == "INBOX") {
      EXPECT_EQ(box.total, 3u);
    }
  }
}

TEST_F(SyncEngineTest, ThirteenthPassIsFullAgain) {
  append_message("INBOX", message("one"));
  LogCapture capture;
  for (int pass = 1; pass <= 15; ++pass) ASSERT_TRUE(sync()) << pass;
  // Full, 12 incremental, full, incremental.
  EXPECT_EQ(capture.count("mode=full"), 2u);
  EXPECT_EQ(capture.count("mode=incremental"), 13u);
  auto records = capture.records();
  std::vector<bool> full;
  for (const auto& record : records)
    if (record.message.starts_with("Mailbox sync complete")) full.push_back(record.message.find("mode=") == std::string::npos);
  ASSERT_EQ(full.size(), 15u);
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], i == 0 || i == 13) << i;
}

TEST_F(SyncEngineTest, ChangedSettingRebuildsSessionWhoseFirstPassStartsFromTheRecordedPoint) {
  append_message("INBOX", message("one"));
  auto first = engine_->backend_session(account("work"));
  auto same = engine_->backend_session(account("work"));
  ASSERT_TRUE(first && same);
  EXPECT_EQ(first->get(), same->get());
  LogCapture capture;
  ASSERT_TRUE(sync());
  ASSERT_TRUE(sync());
  EXPECT_FALSE(capture.contains("rebuilding IMAP session"));
  EXPECT_EQ(capture.count("mode=full"), 1u);

  auto changed = account("work");
  changed.display_name = "Work mail";
  write_accounts({changed});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(capture.contains("Account configuration changed; rebuilding IMAP session account=work", "sync"));
  // The new session knows nothing of the mailbox, but the store recorded where the last
  // pass left it, and the server shows nothing changed since.
  EXPECT_EQ(capture.count("mode=full"), 1u);
  EXPECT_EQ(capture.count("mode=incremental changes=0"), 2u);
  auto rebuilt = engine_->backend_session(changed);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
}

TEST_F(SyncEngineTest, WrongPasswordFailsWithTheConnectionText) {
  write_accounts({account("work", "not-the-password")});
  auto report = sync();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("Connecting IMAP account `work` failed: "))
      << report.error().message();
  EXPECT_EQ(report.error().message().find("not-the-password"), std::string::npos);
}

TEST_F(SyncEngineTest, UnknownAccountUnmatchedSelectorAndNoAccounts) {
  auto unknown = sync("Work");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No account configured with id `Work`");

  auto unmatched = sync("work", "Nope");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(), "No IMAP mailbox matched selector `Nope`");
  auto recorded = store_.list_mailboxes("work");
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->empty());  // written before the selection failed

  write_accounts({});
  LogCapture capture;
  auto none = sync();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SyncReport{});
  EXPECT_TRUE(capture.contains("Sync requested with no configured accounts", "sync"));
}

TEST_F(SyncEngineTest, LaterOfTwoAccountsWithOneIdIsSynchronised) {
  append_message("INBOX", message("one"));
  write_accounts({account("work", "wrong"), account("work")});
  auto report = sync("work");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->accounts_synced, 1u);
}

TEST_F(SyncEngineTest, FirstFailureInAccountOrderWhileOthersRunOn) {
  append_message("INBOX", message("one"));
  auto no_password = account("beta");
  no_password.imap.server_password.reset();
  write_accounts({account("alpha"), no_password, account("gamma")});
  LogCapture capture;
  auto report = sync();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("Creating IMAP backend failed for account `beta`: "))
      << report.error().message();
  // Every account's session is built in its own task, so one account's failure to build
  // one holds back no other account: gamma started and runs on, unreported.
  EXPECT_TRUE(capture.contains("Starting sync account=gamma"));
  EXPECT_FALSE(capture.contains("Finished sync account=gamma"));
  // The next run of gamma waits for the one left behind, which completed its full pass:
  // this one is incremental. Only this run's end is logged.
  auto again = sync("gamma");
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(subjects("INBOX", "gamma"), std::set<std::string>{"one"});
  EXPECT_EQ(capture.count("Finished sync account=gamma"), 1u);
  EXPECT_EQ(capture.count("account=gamma mailbox=INBOX hash="), 1u);  // one full pass
  EXPECT_TRUE(capture.contains("account=gamma mailbox=INBOX mode=incremental"));
}

// An exception inside a session poisons its lock; the failure ends that call only, and
// the next call builds a new session and works against the server.
TEST_F(SyncEngineTest, SessionPoisonedByAFailedOperationIsRebuiltByTheNextCall) {
  append_message("INBOX", message("one"));
  auto session = engine_->backend_session(account("work"));
  ASSERT_TRUE(session);
  try {
    auto locked = lock_session(*session);
    throw std::runtime_error("operation crashed while holding the session");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE((*session)->poisoned());
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, 1u);
  EXPECT_TRUE(capture.contains("Discarding IMAP session left by a failed operation account=work", "sync"));
  auto rebuilt = engine_->backend_session(account("work"));
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(*rebuilt, *session);
  EXPECT_FALSE((*rebuilt)->poisoned());
}

// The account's first connection meets a scripted fake IMAP peer whose greeting announces
// a literal of 2^64-1 bytes, which no client can hold; its later connections go through
// to the real Dovecot. Whatever the client makes of that greeting, it ends the first
// call only, and the next call on the same account setting works.
TEST_F(SyncEngineTest, FailureInsideASessionEndsOnlyItsOwnCall) {
  append_message("INBOX", message("one"));
  using S = testing::ScriptedPeer;
  testing::ScriptedPeer peer({S::Send{"* OK [CAPABILITY IMAP4rev1 STARTTLS] {18446744073709551615}\r\n"}, S::Close{}},
                             mail_servers().imap_port);
  auto work = account("work");
  work.imap.server_port = peer.port();
  work.imap.use_tls = false;
  work.imap.use_starttls = true;
  write_accounts({work});
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(peer.mismatch(), "");
  for (int call = 0; call < 2; ++call) {
    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(report->accounts_synced, 1u);
  }
  EXPECT_EQ(subjects("INBOX"), std::set<std::string>{"one"});
}

// A call waiting for the session while the holder fails by an exception gets a new one.
TEST_F(SyncEngineTest, CallWaitingForASessionThatGetsPoisonedUsesANewOne) {
  append_message("INBOX", message("one"));
  auto session = engine_->backend_session(account("work"));
  ASSERT_TRUE(session);
  LogCapture capture;
  std::optional<Result<SyncReport>> report;
  {
    std::optional<LockedSession> locked;
    locked.emplace(std::move(*lock_session(*session)));
    std::jthread waiter([&] { report = sync(); });
    ASSERT_TRUE(testing::eventually([&] { return capture.contains("Starting sync account=work"); }));
    try {
      auto holder = std::move(locked);
      locked.reset();
      throw std::runtime_error("operation crashed while holding the session");
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(*report) << report->error().chain_text();
  EXPECT_EQ((*report)->messages_stored, 1u);
  EXPECT_FALSE(capture.contains("poisoned"));
}

// An account whose password command waits (here on a fifo the test writes to, as a person
// would answer a passphrase prompt) holds back no other account: neither in the same
// sync of all accounts, nor in a sync of the other account alone.
TEST_F(SyncEngineTest, WaitingPasswordCommandHoldsBackOnlyItsOwnAccount) {
  append_message("INBOX", message("one"));
  const auto started = dir_ / "started";
  const auto fifo = dir_ / "password.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto waiting = account("waiting");
  waiting.imap.server_password = account_store::PasswordSource::command(
      fmt::format("touch '{}' && cat '{}'", started.string(), fifo.string()));
  write_accounts({waiting, account("work")});
  // The limit only unblocks a failing run of this test.
  engine_ = std::make_unique<SyncEngine>(store_, accounts_, SyncEngine::kDefaultBlockingThreads,
                                         std::chrono::seconds(60));
  LogCapture capture;
  auto all = std::async(std::launch::async, [&] { return sync(); });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));

  // The sync of all accounts awaits "waiting" first, but "work" ran all the same.
  EXPECT_TRUE(testing::eventually([&] { return capture.contains("Mailbox sync complete account=work"); }));
  auto alone = std::async(std::launch::async, [&] { return sync("work"); });
  const bool alone_finished = alone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(alone_finished) << "the sync of another account waits for the password command";
  EXPECT_EQ(subjects("INBOX", "work"), std::set<std::string>{"one"});
  // All of that happened while the command was still waiting for its answer.
  EXPECT_EQ(all.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(capture.contains("Fetching mailbox account=waiting"));

  std::ofstream(fifo) << mail_servers().password << "\n";
  auto alone_report = alone.get();
  EXPECT_TRUE(alone_report) << alone_report.error().chain_text();
  auto report = all.get();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->accounts_synced, 2u);
  EXPECT_EQ(subjects("INBOX", "waiting"), std::set<std::string>{"one"});
}

// A password command that never ends is killed with everything it started, and the
// account fails with the limit in the text; the account's next call runs it again. The
// limit leaves a busy machine time to start the sleeper the test must see killed.
TEST_F(SyncEngineTest, PasswordCommandThatNeverEndsFailsAfterTheLimit) {
  const auto pid_file = dir_ / "sleep.pid";
  auto stuck = account("stuck");
  stuck.imap.server_password = account_store::PasswordSource::command(
      fmt::format("sleep 1000 & echo $! > '{}'; wait", pid_file.string()));
  write_accounts({stuck, account("work")});
  engine_ = std::make_unique<SyncEngine>(store_, accounts_, SyncEngine::kDefaultBlockingThreads,
                                         std::chrono::seconds(3));
  auto report = sync("stuck");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "Creating IMAP backend failed for account `stuck`: The IMAP password command timed out after 3 s");
  const pid_t sleeper = testing::pid_written_to(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(sleeper); }));

  std::filesystem::remove(pid_file);
  auto again = sync();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), report.error().message());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(testing::pid_written_to(pid_file)); }));
  EXPECT_TRUE(sync("work"));
}

TEST_F(SyncEngineTest, RecreatedMailboxReplacesTheCachedMessages) {
  imapctl({"create", "Lists"});
  append_message("Lists", message("old-one", "Old body one"));
  append_message("Lists", message("old-two", "Old body two"));
  ASSERT_TRUE(sync("work", "Lists"));
  ASSERT_EQ(subjects("Lists"), (std::set<std::string>{"old-one", "old-two"}));
  const auto old_hashes = messages("Lists");

  // Deleted and created again: the new messages get UIDs 1 and 2 again, and so the same
  // envelope hashes as the old ones.
  auto recreate = [&](const std::string& a, const std::string& b) {
    imapctl({"delete", "Lists"});
    imapctl({"create", "Lists"});
    append_message("Lists", message(a, "New body of " + a));
    append_message("Lists", message(b, "New body of " + b));
  };
  recreate("new-one", "new-two");
  LogCapture capture;
  auto report = sync("work", "Lists");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("Incremental refresh requested a full rescan account=work mailbox=Lists", "sync"));
  EXPECT_TRUE(capture.contains("Mailbox UIDVALIDITY changed; dropping cached messages account=work mailbox=Lists",
                               "sync"));
  EXPECT_EQ(report->messages_stored, 2u);
  EXPECT_EQ(subjects("Lists"), (std::set<std::string>{"new-one", "new-two"}));
  std::set<std::string> old_set, new_set;
  for (const auto& record : old_hashes) old_set.insert(record.envelope_hash);
  for (const auto& record : messages("Lists")) {
    new_set.insert(record.envelope_hash);
    auto detail = store_.get_message("work", record.envelope_hash);
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->raw.find("New body of " + record.subject), std::string::npos);
    EXPECT_NE(detail->message.body_text.find("New body"), std::string::npos);
  }
  EXPECT_EQ(old_set, new_set);  // the reused hashes that made this dangerous
  auto search = store_.list_messages("work", std::string("Lists"), 50, 0, std::string("Old"));
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->empty());

  // The same after a restart: a new engine has no session memory, only the store's.
  recreate("third-one", "third-two");
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  ASSERT_TRUE(sync("work", "Lists"));
  EXPECT_EQ(subjects("Lists"), (std::set<std::string>{"third-one", "third-two"}));
}

TEST_F(SyncEngineTest, MissingRawFileIsFetchedAgainByTheNextFullPassOnly) {
  append_message("INBOX", message("one"));
  ASSERT_TRUE(sync());
  auto stored = messages("INBOX");
  ASSERT_EQ(stored.size(), 1u);
  auto path = store_.cache().raw_path("work", stored[0].mailbox_hash, stored[0].envelope_hash);
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::filesystem::remove(*path));
  auto incremental = sync();
  ASSERT_TRUE(incremental);
  EXPECT_EQ(incremental->messages_stored, 0u);
  EXPECT_FALSE(std::filesystem::exists(*path));

  {
    auto held = engine_->hold_session(account("work"));
    ASSERT_TRUE(held) << held.error().chain_text();
    (**held).require_full_pass(std::stoull(stored[0].mailbox_hash));
  }
  auto full = sync();
  ASSERT_TRUE(full) << full.error().chain_text();
  EXPECT_EQ(full->messages_stored, 1u);
  EXPECT_TRUE(std::filesystem::exists(*path));
}

// --- fetching in batches -------------------------------------------------------------

// The number after "name=" in each captured record containing the text.
std::vector<uint64_t> logged_numbers(const LogCapture& capture, std::string_view text, const std::string& name) {
  std::vector<uint64_t> numbers;
  const std::regex pattern(name + "=(\\d+)");
  for (const auto& record : capture.records()) {
    std::smatch match;
    if (record.message.find(text) != std::string::npos && std::regex_search(record.message, match, pattern))
      numbers.push_back(std::stoull(match[1]));
  }
  return numbers;
}

TEST_F(SyncEngineTest, MailboxOfSeveralBatchesStoresEveryMessageOnceWithTheServersBytes) {
  std::vector<std::string> seeded;
  for (int i = 0; i < 600; ++i) seeded.push_back(testing::sample_message(i));
  // Batches are bounded by bytes too: no two of these share one.
  // (Lines of random hex: repeated text would compress beyond what the stream accepts.)
  std::mt19937_64 random(7);
  for (int i = 600; i < 603; ++i) {
    std::string body;
    while (body.size() < (size_t{5} << 20)) body += fmt::format("{:016x}{:016x}\n", random(), random());
    seeded.push_back(testing::sample_message(i, 0) + body);
  }
  testing::seed_maildir("INBOX", seeded);
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, 603u);
  for (const auto& record : capture.records())
    if (record.level <= logging::Level::warn) ADD_FAILURE() << "logged: " << record.message;

  const auto requested = logged_numbers(capture, "Requested IMAP message bodies", "messages");
  EXPECT_GE(requested.size(), 3u);
  EXPECT_LE(requested.size(), 8u);
  for (uint64_t count : requested) EXPECT_LE(count, imap::kBodyBatchMessages);
  EXPECT_EQ(std::accumulate(requested.begin(), requested.end(), uint64_t{0}), 603u);

  std::map<std::string, std::string> by_subject;
  ASSERT_NO_FATAL_FAILURE(server_bytes_by_subject("INBOX", &by_subject));
  ASSERT_EQ(by_subject.size(), 603u);
  auto cached = store_.list_messages("work", "INBOX", 5000, 0, std::nullopt);
  ASSERT_TRUE(cached) << cached.error().chain_text();
  ASSERT_EQ(cached->size(), 603u);
  std::set<std::string> subjects_seen;
  for (const auto& record : *cached) {
    EXPECT_TRUE(subjects_seen.insert(record.subject).second) << "stored twice: " << record.subject;
    auto detail = store_.get_message("work", record.envelope_hash);
    ASSERT_TRUE(detail) << detail.error().chain_text();
    EXPECT_TRUE(detail->raw == by_subject[record.subject]) << record.subject;
  }
}

// New mail is stored newest first by the server's arrival time, and of two that arrived
// in the same second the later UID first; the store's row order is the order of storing.
TEST_F(SyncEngineTest, FullPassStoresTheNewestArrivalFirstAndOfATieTheLaterUid) {
  const std::pair<std::string, std::string> arrivals[] = {{"y2020", "01-Jan-2020 10:00:00 +0000"},
                                                          {"y2024", "01-Jan-2024 10:00:00 +0000"},
                                                          {"y2022a", "01-Jan-2022 10:00:00 +0000"},
                                                          {"y2022b", "01-Jan-2022 10:00:00 +0000"}};
  for (const auto& [subject, arrival] : arrivals) append_message("INBOX", message(subject), "", arrival);
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  auto db = sqlite::Connection::open(dir_ / "wrenbox.sqlite3", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db) << db.error().chain_text();
  auto rows = db->prepare("SELECT subject FROM messages ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().chain_text();
  std::vector<std::string> stored;
  while (rows->step().value_or(false)) stored.push_back(rows->column_text(0).value_or("?"));
  EXPECT_EQ(stored, (std::vector<std::string>{"y2024", "y2022b", "y2022a", "y2020"}));
}

TEST_F(SyncEngineTest, MessageExpungedBetweenListingAndFetchIsSkippedAndTheRestStored) {
  for (int i = 1; i <= 4; ++i) append_message("INBOX", message("kept" + std::to_string(i)));
  const uint64_t gone = append_message("INBOX", message("gone"));
  auto handle = engine_->backend_session(account("work"));
  ASSERT_TRUE(handle) << handle.error().chain_text();
  {
    auto session = lock_session(*handle);
    ASSERT_TRUE(session);
    // The test hook between the listing and the fetch: another client expunges one message.
    (*session)->before_fetching_messages = [gone](MailboxHash) { imapctl({"expunge", "INBOX", std::to_string(gone)}); };
  }
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, 4u);
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"kept1", "kept2", "kept3", "kept4"}));
  EXPECT_EQ(capture.count("Unable to fetch raw message account=work mailbox=INBOX", "sync"), 1u);
}

// A first sync ends with the session's view of the folder current, so the next pass asks
// the server no more than a NOOP; a change another client makes while the first sync
// fetches the messages must still reach the cache by the next pass.
TEST_F(SyncEngineTest, ChangesByAnotherClientDuringAFirstSyncAreFoundByTheNextPass) {
  struct Case {
    std::string folder;
    std::function<void(const std::string&)> change;
  };
  const auto first_uid = [](const std::string& folder) { return std::to_string(server_flags(folder).begin()->first); };
  const std::vector<Case> cases = {
      {"Arrivals", [&](const std::string& folder) { append_message(folder, message("late-" + folder)); }},
      {"Stars", [&](const std::string& folder) { imapctl({"store", folder, first_uid(folder), "+", "\\Flagged"}); }},
      {"Leavers", [&](const std::string& folder) { imapctl({"expunge", folder, first_uid(folder)}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    imapctl({"create", c.folder});
    for (int i = 1; i <= 3; ++i) append_message(c.folder, message(c.folder + std::to_string(i)));
    auto done = std::make_shared<bool>(false);
    {
      auto held = engine_->hold_session(account("work"));
      ASSERT_TRUE(held) << held.error().chain_text();
      (**held).before_fetching_messages = [&c, done](MailboxHash) {
        if (!*done) c.change(c.folder);
        *done = true;
      };
    }
    ASSERT_TRUE(sync("work", c.folder));
    ASSERT_TRUE(*done);
    ASSERT_TRUE(sync("work", c.folder));
    expect_cached_as_on_the_server(c.folder);
  }
}

// A message the pass could not fetch is tried again by the next full pass, also the first
// one after a restart: the pass leaves no sync point that would settle the mailbox without it.
TEST_F(SyncEngineTest, APassThatSkippedAMessageLeavesNoSyncPoint) {
  append_message("INBOX", message("kept1"));
  ASSERT_TRUE(sync());
  const std::string inbox = mailbox_hash("INBOX");
  ASSERT_TRUE(store_.cache().mailbox_sync_point("work", inbox).value());

  append_message("INBOX", message("kept2"));
  const uint64_t gone = append_message("INBOX", message("gone"));
  {
    auto held = engine_->hold_session(account("work"));
    ASSERT_TRUE(held) << held.error().chain_text();
    (**held).require_full_pass(std::stoull(inbox));
    (**held).before_fetching_messages = [gone](MailboxHash) { imapctl({"expunge", "INBOX", std::to_string(gone)}); };
  }
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(capture.count("Unable to fetch raw message account=work mailbox=INBOX", "sync"), 1u);
  EXPECT_FALSE(store_.cache().mailbox_sync_point("work", inbox).value());

  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  LogCapture restarted;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(restarted.contains("mode=full", "sync"));
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"kept1", "kept2"}));
  EXPECT_TRUE(store_.cache().mailbox_sync_point("work", inbox).value());
}

TEST_F(SyncEngineTest, IncrementalPassFetchesAndStoresNewMessagesInBatches) {
  append_message("INBOX", message("first"));
  ASSERT_TRUE(sync());
  std::vector<std::string> seeded;
  for (int i = 0; i < 100; ++i) seeded.push_back(testing::sample_message(i));
  testing::seed_maildir("INBOX", seeded);
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("mode=incremental changes=100 messages_stored=100", "sync"));
  EXPECT_EQ(logged_numbers(capture, "Requested IMAP message bodies", "messages"), (std::vector<uint64_t>{32, 64, 4}));
  // The store's write batches (32, 32, 32 and 4) in growing groups whose files are made
  // durable together, each group's rows in one transaction while no user's write waits.
  EXPECT_EQ(logged_numbers(capture, "Stored message batches", "batches"), (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(logged_numbers(capture, "Stored message batches", "messages"), (std::vector<uint64_t>{32, 64, 4}));
  EXPECT_EQ(messages("INBOX").size(), 101u);
}

// The IMAP commands sent while the capture ran, by their verbs, in order.
std::vector<std::string> command_verbs(const LogCapture& capture) {
  std::vector<std::string> verbs;
  const std::regex sending("Sending IMAP command W\\d+ (.*)");
  for (const auto& record : capture.records()) {
    std::smatch match;
    if (std::regex_search(record.message, match, sending)) verbs.push_back(match[1]);
  }
  return verbs;
}

// Tells whether anything committed to the store: PRAGMA data_version on a connection of
// its own changes with every commit of another.
class StoreCommits {
 public:
  explicit StoreCommits(const std::filesystem::path& database)
      : watcher_(sqlite::Connection::open(database, SQLITE_OPEN_READWRITE)) {
    EXPECT_TRUE(watcher_) << watcher_.error().chain_text();
  }
  int64_t version() {
    if (!watcher_) return -1;
    auto query = watcher_->prepare("PRAGMA data_version");
    return query && query->step().value_or(false) ? query->column_int64(0).value_or(-1) : -1;
  }

 private:
  Result<sqlite::Connection> watcher_;
};

TEST_F(SyncEngineTest, UnchangedMailboxWithCondstoreIsSettledByTheListingAlone) {
  for (int i = 1; i <= 3; ++i) append_message("INBOX", message("m" + std::to_string(i)));
  ASSERT_TRUE(sync("work", "*"));
  LogCapture capture;
  auto report = sync("work", "*");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("mode=incremental changes=0 messages_stored=0", "sync"));
  // The account's connection check and the mailbox listing, whose state of the mailbox
  // settles it: nothing more for an unchanged mailbox, not even its SELECT. The first pass
  // left the mailbox selected, whose state the server would answer from that stale view:
  // the listing leaves it first, in the same round trip.
  EXPECT_EQ(command_verbs(capture), (std::vector<std::string>{"NOOP", "UNSELECT", "LIST"}));

  LogCapture later;
  ASSERT_TRUE(sync("work", "*"));
  EXPECT_TRUE(later.contains("mode=incremental changes=0 messages_stored=0", "sync"));
  EXPECT_EQ(command_verbs(later), (std::vector<std::string>{"NOOP", "LIST"}));
}

// A first sync waits on the server only where an answer decides what to send next: the
// login, the listing (with the COMPRESS this server offers only after the login behind
// it, in the same round trip), the mailbox's SELECT with its message listing, then the
// bodies. Those are asked for in batches that grow from
// kBodyFirstBatchMessages, the next two always on the wire before an answer is read, so
// the first messages are stored while the rest still stream in. Every message is stored
// once, with the server's bytes and flags.
TEST_F(SyncEngineTest, FirstSyncSendsEachCommandOnceAndAsksForBodiesInGrowingPipelinedBatches) {
  std::vector<std::string> seeded;
  for (int i = 0; i < 300; ++i) seeded.push_back(testing::sample_message(i));
  testing::seed_maildir("INBOX", seeded);
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, 300u);
  EXPECT_EQ(command_verbs(capture),
            (std::vector<std::string>{"AUTHENTICATE PLAIN", "LIST", "COMPRESS DEFLATE", "NAMESPACE", "SELECT",
                                      "UID FETCH", "UID FETCH", "UID FETCH", "UID FETCH", "UID FETCH"}));
  EXPECT_EQ(logged_numbers(capture, "Requested IMAP message bodies", "messages"),
            (std::vector<uint64_t>{32, 64, 128, 76}));
  // The first three body commands were on the wire before a single body was stored.
  size_t requested = 0;
  std::optional<size_t> third_requested, first_stored;
  const auto records = capture.records();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& message = records[i].message;
    if (message.find("Requested IMAP message bodies") != std::string::npos && ++requested == 3) third_requested = i;
    if (message.find("Stored message batches") != std::string::npos && !first_stored) first_stored = i;
  }
  ASSERT_TRUE(third_requested && first_stored);
  EXPECT_LT(*third_requested, *first_stored);
  expect_cached_as_on_the_server("INBOX");
  expect_raw_bytes_as_on_the_server("INBOX");
}

// A pass over the INBOX lists the account's folders with their counts, and once a SELECT
// left the INBOX selected with nothing sent since, the NOOP that goes with that listing
// settles it without a SELECT: under CONDSTORE the server must announce any change to the
// selected mailbox in its answer. Nothing is written and no read connection is opened.
// Every change another client makes is still learned: its announcement sends the pass
// to the server.
TEST_F(SyncEngineTest, UnchangedInboxIsSettledByItsNoopWithoutASelectOrAWrite) {
  for (int i = 1; i <= 3; ++i) append_message("INBOX", message("m" + std::to_string(i)));
  ASSERT_TRUE(sync());
  {
    // The first sync's full pass ended with the session's view current: already the first
    // pass after it costs the listing and its NOOP alone, as every later one does.
    LogCapture capture;
    ASSERT_TRUE(sync());
    EXPECT_EQ(command_verbs(capture), (std::vector<std::string>{"NOOP", "LIST", "NOOP"}));
  }
  StoreCommits commits(dir_ / "wrenbox.sqlite3");
  const auto data_version = [&] { return commits.version(); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t version_before = data_version();
    const uint64_t opened_before = store_.connections_opened();
    LogCapture capture;
    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_TRUE(capture.contains("mode=incremental changes=0 messages_stored=0", "sync"));
    EXPECT_EQ(command_verbs(capture), (std::vector<std::string>{"NOOP", "LIST", "NOOP"}));
    EXPECT_EQ(data_version(), version_before) << "the pass wrote";
    EXPECT_EQ(store_.connections_opened(), opened_before);
    EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"m1", "m2", "m3"}));
  }

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  int added = 3;
  const auto first_uid = [] { return std::to_string(server_flags("INBOX").begin()->first); };
  const std::vector<Case> cases = {
      {"new message", [&] { append_message("INBOX", message("m" + std::to_string(++added))); }},
      {"flag change", [&] { imapctl({"store", "INBOX", first_uid(), "+", "\\Flagged"}); }},
      {"expunge", [&] { imapctl({"expunge", "INBOX", first_uid()}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    LogCapture changed;
    ASSERT_TRUE(sync());
    EXPECT_TRUE(changed.contains("mode=incremental changes=1 ", "sync"));
    const auto verbs = command_verbs(changed);
    ASSERT_GE(verbs.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + 3),
              (std::vector<std::string>{"NOOP", "LIST", "SELECT"}));
    expect_cached_as_on_the_server("INBOX");
    // Once a pass has settled the INBOX by its SELECT again (commands the pass sent after
    // it may have brought announcements it did not read), the NOOP alone settles it.
    ASSERT_TRUE(sync());
    LogCapture quiet;
    ASSERT_TRUE(sync());
    EXPECT_EQ(command_verbs(quiet), (std::vector<std::string>{"NOOP", "LIST", "NOOP"}));
  }
}

// The user's Refresh lists the account's folders, so that one made or deleted on the
// server since shows at once. With nothing new that costs one LIST that carries every
// folder's counts (no STATUS of each folder, no UNSELECT), with a NOOP that keeps the
// INBOX's refresh current beside the one that checks the connection, and writes nothing;
// a folder made on the server shows, its counts from the same LIST.
TEST_F(SyncEngineTest, ARefreshWithNothingNewListsTheFoldersWithTheirCountsInOneCommandAndWritesNothing) {
  for (const std::string mailbox : {"Projects", "Lists"}) imapctl({"create", mailbox});
  for (int i = 1; i <= 3; ++i) append_message("INBOX", message("m" + std::to_string(i)));
  ASSERT_TRUE(sync("work", "*"));
  const auto refresh = [&] { return engine_->sync(std::string("work"), std::string("INBOX")); };
  ASSERT_TRUE(refresh());
  StoreCommits commits(dir_ / "wrenbox.sqlite3");
  const auto data_version = [&] { return commits.version(); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t version_before = data_version();
    LogCapture capture;
    auto report = refresh();
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(command_verbs(capture), (std::vector<std::string>{"NOOP", "LIST", "NOOP"}));
    EXPECT_EQ(data_version(), version_before) << "the Refresh wrote";
    EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"m1", "m2", "m3"}));
  }

  imapctl({"create", "Fresh"});
  LogCapture capture;
  ASSERT_TRUE(refresh());
  const auto verbs = command_verbs(capture);
  EXPECT_EQ(std::count_if(verbs.begin(), verbs.end(), [](const std::string& verb) { return verb.starts_with("STATUS"); }),
            0) << fmt::format("{}", fmt::join(verbs, "; "));
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes) << mailboxes.error().chain_text();
  EXPECT_TRUE(std::any_of(mailboxes->begin(), mailboxes->end(),
                          [](const mail_store::MailboxRecord& mailbox) { return mailbox.path == "Fresh"; }));
}

size_t selects_in(const LogCapture& capture) {
  auto verbs = command_verbs(capture);
  return static_cast<size_t>(std::count_if(verbs.begin(), verbs.end(), [](const std::string& verb) {
    return verb == "SELECT" || verb == "EXAMINE";
  }));
}

// Another client puts three unread messages into one folder and reads every message of
// another; the user refreshes a third (the desktop's Refresh is a Sync of the open
// folder). After that one Sync every folder's total and unread count is the server's,
// and the first folder's new mail lists once the user opens it. The same after a
// periodic pass, which syncs the INBOX alone. A Refresh that finds nothing new sends no
// SELECT and writes nothing. Where the server offers no LIST-STATUS the counts come from
// STATUS commands, and the client never sends the LIST that asks for them.
TEST_F(SyncEngineTest, OneSyncOfAnyFolderLeavesEveryFoldersCountsAsTheServerHasThem) {
  struct Case {
    std::string name;
    const testing::MailServers& servers;
    AccountConfig account;
  };
  auto plain = account("plain");
  plain.imap.server_port = testing::mail_servers_recording_without_list_status().imap_port;
  plain.imap.use_tls = false;
  const std::vector<Case> cases = {
      {"with LIST-STATUS", mail_servers(), account("work")},
      {"without LIST-STATUS", testing::mail_servers_recording_without_list_status(), plain},
  };
  write_accounts({cases[0].account, cases[1].account});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.account.id;
    int appended = 0;
    const auto append = [&](const std::string& mailbox) {
      const std::string file = c.servers.root + "/append.eml";
      std::ofstream(file, std::ios::binary) << message(id + "-" + mailbox + std::to_string(++appended));
      return std::stoull(testing::imapctl_on(c.servers, {"append", mailbox, "", file}));
    };
    const auto read_all = [&](const std::string& mailbox) {
      std::istringstream lines(testing::imapctl_on(c.servers, {"uids", mailbox}));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty())
          testing::imapctl_on(c.servers, {"store", mailbox, line.substr(0, line.find(' ')), "+", "\\Seen"});
    };
    // (total, unseen) as the server and as the store have them.
    const auto on_server = [&](const std::string& mailbox) {
      const std::string status = testing::imapctl_on(c.servers, {"status", mailbox});
      const auto item = [&](const std::string& name) -> int64_t {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(status, match, std::regex(name + " (\\d+)"))) << status;
        return match.empty() ? -1 : std::stoll(match[1]);
      };
      return std::pair<int64_t, int64_t>(item("MESSAGES"), item("UNSEEN"));
    };
    const auto in_store = [&](const std::string& path) {
      auto listed = store_.list_mailboxes(id);
      EXPECT_TRUE(listed) << listed.error().chain_text();
      for (const auto& mailbox : listed ? *listed : std::vector<mail_store::MailboxRecord>{})
        if (mailbox.path == path) return std::pair<int64_t, int64_t>(mailbox.total, mailbox.unseen);
      return std::pair<int64_t, int64_t>(-1, -1);
    };
    const auto expect_counts_as_on_the_server = [&] {
      for (const std::string mailbox : {"INBOX", "Alpha", "Beta", "Gamma"})
        EXPECT_EQ(in_store(mailbox), on_server(mailbox)) << mailbox;
    };

    for (const std::string mailbox : {"Alpha", "Beta", "Gamma"}) testing::imapctl_on(c.servers, {"create", mailbox});
    for (int i = 0; i < 2; ++i) append("Alpha");
    for (int i = 0; i < 3; ++i) append("Beta");
    append("Gamma");
    append("INBOX");
    ASSERT_TRUE(sync(id, "*"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync(id, "Gamma"));
    {
      StoreCommits commits(dir_ / "wrenbox.sqlite3");
      const int64_t version_before = commits.version();
      LogCapture quiet;
      ASSERT_TRUE(sync(id, "Gamma"));
      EXPECT_EQ(selects_in(quiet), 0u) << fmt::format("{}", fmt::join(command_verbs(quiet), "; "));
      EXPECT_EQ(commits.version(), version_before) << "the Refresh wrote";
    }

    for (int i = 0; i < 3; ++i) append("Alpha");
    read_all("Beta");
    ASSERT_TRUE(sync(id, "Gamma"));
    EXPECT_EQ(in_store("Alpha"), (std::pair<int64_t, int64_t>(5, 5)));
    EXPECT_EQ(in_store("Beta"), (std::pair<int64_t, int64_t>(3, 0)));
    expect_counts_as_on_the_server();
    ASSERT_TRUE(sync(id, "Alpha"));
    EXPECT_EQ(subjects("Alpha", id).size(), 5u);

    // The periodic pass: every account, each with its INBOX.
    append("Beta");
    read_all("Alpha");
    append("Gamma");
    ASSERT_TRUE(sync(id));
    EXPECT_EQ(in_store("Alpha"), (std::pair<int64_t, int64_t>(5, 0)));
    EXPECT_EQ(in_store("Beta"), (std::pair<int64_t, int64_t>(4, 1)));
    expect_counts_as_on_the_server();
  }

  engine_.reset();  // its sessions log out, so the server's record of them is complete
  const std::string sent = testing::imap_input_recorded(testing::mail_servers_recording_without_list_status());
  EXPECT_EQ(sent.find("RETURN (SPECIAL-USE STATUS"), std::string::npos);
  EXPECT_NE(sent.find("STATUS \"Alpha\" (MESSAGES UNSEEN"), std::string::npos);
}

// Several mailboxes synchronised once; then one of them changes on the server in each of
// the ways another client can change it. The changed one is selected and brought up to
// date, every other is left alone without a SELECT.
TEST_F(SyncEngineTest, OnlyTheMailboxThatChangedIsSelectedWhenEveryMailboxIsSynced) {
  for (const std::string mailbox : {"Projects", "Lists"}) {
    imapctl({"create", mailbox});
    for (int i = 1; i <= 2; ++i) append_message(mailbox, message(mailbox + std::to_string(i)));
  }
  append_message("INBOX", message("hello"));
  ASSERT_TRUE(sync("work", "*"));
  {
    LogCapture unchanged;
    auto report = sync("work", "*");
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(report->mailboxes_synced, 8u);
    EXPECT_EQ(selects_in(unchanged), 0u);
  }

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  int added = 0;
  auto append = [&] { append_message("Projects", message("added" + std::to_string(++added))); };
  auto first_uid = [] { return std::to_string(server_flags("Projects").begin()->first); };
  const std::vector<Case> cases = {
      {"new message", append},
      {"flag change", [&] { imapctl({"store", "Projects", first_uid(), "+", "\\Flagged"}); }},
      {"expunge", [&] { imapctl({"expunge", "Projects", first_uid()}); }},
      // The same number of messages as before: only UIDNEXT and the mod-sequence tell.
      {"expunge and append",
       [&] {
         imapctl({"expunge", "Projects", first_uid()});
         append();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    LogCapture capture;
    auto report = sync("work", "*");
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_EQ(report->mailboxes_synced, 8u);
    EXPECT_EQ(selects_in(capture), 1u);
    EXPECT_TRUE(capture.contains("mailbox=Projects mode=incremental changes=", "sync"));
    EXPECT_EQ(capture.count("changes=0 "), 7u);
    EXPECT_FALSE(capture.contains("mode=full"));
    expect_cached_as_on_the_server("Projects");
  }
  expect_cached_as_on_the_server("Lists");
  expect_cached_as_on_the_server("INBOX");
}

// The listing that tells each mailbox's state also tells the mailboxes: one created on
// the server is fetched, one deleted there leaves the cache, the others are left alone.
TEST_F(SyncEngineTest, MailboxesAddedAndRemovedOnTheServerAreNoticedWhileTheOthersAreSkipped) {
  imapctl({"create", "Lists"});
  append_message("Lists", message("list-mail"));
  append_message("INBOX", message("hello"));
  ASSERT_TRUE(sync("work", "*"));
  ASSERT_EQ(subjects("Lists"), std::set<std::string>{"list-mail"});

  imapctl({"delete", "Lists"});
  imapctl({"create", "Fresh"});
  append_message("Fresh", message("fresh-mail"));
  LogCapture capture;
  auto report = sync("work", "*");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->mailboxes_synced, 7u);  // INBOX, the five special ones and Fresh
  EXPECT_EQ(selects_in(capture), 1u);       // Fresh's, for its first pass
  EXPECT_TRUE(capture.contains("mailbox=Fresh hash=", "sync"));
  EXPECT_EQ(subjects("Fresh"), std::set<std::string>{"fresh-mail"});
  // The server does not say Lists does not exist, so it goes once a second listing lacks it.
  ASSERT_TRUE(sync("work", "*"));
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes);
  std::set<std::string> paths;
  for (const auto& mailbox : *mailboxes) paths.insert(mailbox.path);
  EXPECT_TRUE(paths.contains("Fresh"));
  EXPECT_FALSE(paths.contains("Lists"));
}

// The mailbox a pass left selected is deleted and created again by another client. The
// server would answer its state from the session's stale view of it, so the listing
// leaves it first: its new numbering is noticed and its messages replaced, while every
// other mailbox is still settled without a SELECT.
TEST_F(SyncEngineTest, SelectedMailboxCreatedAgainElsewhereIsReplacedWhileTheOthersAreSkipped) {
  imapctl({"create", "Lists"});
  append_message("Lists", message("old-one"));
  append_message("INBOX", message("hello"));
  ASSERT_TRUE(sync("work", "*"));
  append_message("Lists", message("old-two"));
  ASSERT_TRUE(sync("work", "Lists"));  // a catch-up, which leaves Lists selected
  ASSERT_EQ(subjects("Lists"), (std::set<std::string>{"old-one", "old-two"}));

  imapctl({"delete", "Lists"});
  imapctl({"create", "Lists"});
  append_message("Lists", message("new-one"));
  append_message("Lists", message("new-two"));
  LogCapture capture;
  auto report = sync("work", "*");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->mailboxes_synced, 7u);
  const auto verbs = command_verbs(capture);
  EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + std::min<size_t>(verbs.size(), 3)),
            (std::vector<std::string>{"NOOP", "UNSELECT", "LIST"}));
  EXPECT_TRUE(capture.contains("Mailbox UIDVALIDITY changed; dropping cached messages account=work mailbox=Lists",
                               "sync"));
  EXPECT_EQ(capture.count("changes=0 "), 6u);  // INBOX and the five special ones
  EXPECT_EQ(subjects("Lists"), (std::set<std::string>{"new-one", "new-two"}));
  expect_raw_bytes_as_on_the_server("Lists");
}

// --- the first pass after a restart -------------------------------------------------

TEST_F(SyncEngineTest, UnchangedMailboxAfterARestartIsSettledByTheListingAlone) {
  for (int i = 1; i <= 3; ++i) append_message("INBOX", message("m" + std::to_string(i)));
  ASSERT_TRUE(sync());
  const auto point = store_.cache().mailbox_sync_point("work", mailbox_hash("INBOX"));
  ASSERT_TRUE(point && *point) << "no sync point recorded";
  EXPECT_EQ((*point)->exists, 3u);
  EXPECT_EQ((*point)->uidnext, 4u);
  EXPECT_GT((*point)->highest_modseq, 0u);

  engine_ = std::make_unique<SyncEngine>(store_, accounts_);  // a restart: only the store remembers
  LogCapture capture;
  auto report = sync();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("mode=incremental changes=0 messages_stored=0", "sync"));
  EXPECT_FALSE(capture.contains("mode=full"));
  EXPECT_EQ(report->messages_seen, 0u);
  // After logging in: the mailbox listing alone (with the COMPRESS behind it, and the
  // namespace query a new session asks once), no SELECT and no listing of its messages.
  auto verbs = command_verbs(capture);
  auto list = std::find(verbs.begin(), verbs.end(), "LIST");
  ASSERT_NE(list, verbs.end());
  EXPECT_EQ(std::vector<std::string>(list, verbs.end()),
            (std::vector<std::string>{"LIST", "COMPRESS DEFLATE", "NAMESPACE"}));
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"m1", "m2", "m3"}));

  // The next pass's listing, which carries every folder's counts and state, settles it
  // again without a SELECT.
  LogCapture later;
  ASSERT_TRUE(sync());
  EXPECT_EQ(command_verbs(later), (std::vector<std::string>{"NOOP", "LIST"}));
}

// Every change another client makes is picked up, whether it was made while the daemon
// was stopped or after the restarted daemon settled the mailbox by its SELECT.
TEST_F(SyncEngineTest, ChangesAroundARestartAreAllPickedUp) {
  struct Case {
    std::string name;
    std::function<void(const std::string& mailbox, const std::vector<uint64_t>& uids)> change;
    std::set<std::string> subjects;
    bool full_pass;  // only a listing can name an expunged message
  };
  const std::vector<Case> cases = {
      {"flags",
       [](const std::string& mailbox, const std::vector<uint64_t>& uids) {
         imapctl({"store", mailbox, std::to_string(uids[0]), "+", "\\Flagged \\Seen"});
         imapctl({"store", mailbox, std::to_string(uids[2]), "+", "\\Seen"});
       },
       {"a", "b", "c"}, false},
      {"new", [](const std::string& mailbox, const auto&) { append_message(mailbox, message("d")); },
       {"a", "b", "c", "d"}, false},
      {"expunged", [](const std::string& mailbox, const auto& uids) {
         imapctl({"expunge", mailbox, std::to_string(uids[1])});
       },
       {"a", "c"}, true},
      {"all-at-once",
       [](const std::string& mailbox, const auto& uids) {
         append_message(mailbox, message("d"), "\\Seen");
         imapctl({"expunge", mailbox, std::to_string(uids[0])});
         imapctl({"store", mailbox, std::to_string(uids[1]), "+", "\\Flagged"});
       },
       {"b", "c", "d"}, true},
      {"renumbered",
       [](const std::string& mailbox, const auto&) {
         imapctl({"delete", mailbox});
         imapctl({"create", mailbox});
         append_message(mailbox, message("x"));
         append_message(mailbox, message("y"));
       },
       {"x", "y"}, true},
  };
  for (const auto& test : cases) {
    for (const bool settled_first : {false, true}) {
      const std::string mailbox = test.name + (settled_first ? "-settled" : "-stopped");
      SCOPED_TRACE(mailbox);
      imapctl({"create", mailbox});
      std::vector<uint64_t> uids;
      for (const char* subject : {"a", "b", "c"}) uids.push_back(append_message(mailbox, message(subject)));
      ASSERT_TRUE(sync("work", mailbox));
      engine_ = std::make_unique<SyncEngine>(store_, accounts_);
      if (settled_first) {
        ASSERT_TRUE(sync("work", mailbox));
      }
      test.change(mailbox, uids);
      LogCapture capture;
      auto report = sync("work", mailbox);
      ASSERT_TRUE(report) << report.error().chain_text();
      EXPECT_EQ(capture.contains("mode=full"), test.full_pass);
      EXPECT_EQ(subjects(mailbox), test.subjects);
      ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server(mailbox));
      // And the restarted session goes on from there.
      append_message(mailbox, message("later"));
      ASSERT_TRUE(sync("work", mailbox));
      ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server(mailbox));
    }
  }
}

TEST_F(SyncEngineTest, QueuedChangesWorkOnAMailboxSettledAfterARestart) {
  std::map<std::string, uint64_t> uids;
  for (const char* subject : {"a", "b", "c", "d"}) uids[subject] = append_message("INBOX", message(subject));
  ASSERT_TRUE(sync());
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  LogCapture capture;
  ASSERT_TRUE(sync());
  ASSERT_FALSE(capture.contains("mode=full"));

  std::map<std::string, std::string> envelopes;
  for (const auto& record : messages("INBOX")) envelopes[record.subject] = record.envelope_hash;
  const std::string inbox = mailbox_hash("INBOX");
  mail_store::FlagChanges seen;
  seen.seen = true;
  auto flagged = engine_->set_flags("work", inbox, envelopes["a"], seen);
  ASSERT_TRUE(flagged) << flagged.error().chain_text();
  EXPECT_EQ(flag_bits_of(server_flags("INBOX")[uids["a"]]), mail_store::kFlagSeen);
  auto deleted = engine_->delete_message("work", inbox, envelopes["d"]);
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  EXPECT_FALSE(server_flags("INBOX").contains(uids["d"]));
  ASSERT_TRUE(sync());
  EXPECT_FALSE(capture.contains("mode=full"));
  ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server("INBOX"));

  auto moved = engine_->move_message("work", inbox, "Archive", envelopes["b"]);
  ASSERT_TRUE(moved) << moved.error().chain_text();
  EXPECT_FALSE(server_flags("INBOX").contains(uids["b"]));

  imapctl({"store", "INBOX", std::to_string(uids["c"]), "+", "\\Flagged"});
  ASSERT_TRUE(sync("work", "*"));
  ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server("INBOX"));
  ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server("Archive"));
  EXPECT_EQ(subjects("Archive"), (std::set<std::string>{"b"}));
}

TEST_F(SyncEngineTest, WithoutCondstoreTheFirstPassAfterARestartIsFull) {
  auto account = this->account("work");
  account.imap.use_condstore = false;
  write_accounts({account});
  append_message("INBOX", message("one"));
  ASSERT_TRUE(sync());
  auto point = store_.cache().mailbox_sync_point("work", mailbox_hash("INBOX"));
  ASSERT_TRUE(point && *point);
  EXPECT_EQ((*point)->highest_modseq, 0u);  // without a mod-sequence nothing can be settled by it

  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  LogCapture capture;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(capture.contains("mode=full", "sync"));
  auto verbs = command_verbs(capture);
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "UID FETCH"), verbs.end());
}

TEST_F(SyncEngineTest, ASyncKilledHalfWayLeavesNoPointToCatchUpFrom) {
  imapctl({"create", "Lists"});
  append_message("Lists", message("first"));
  append_message("Lists", message("second"));
  ASSERT_TRUE(sync("work", "Lists"));
  const auto before = store_.cache().mailbox_sync_point("work", mailbox_hash("Lists"));
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->exists, 2u);

  std::vector<std::string> seeded;
  for (int i = 1; i <= 40; ++i) seeded.push_back(testing::sample_message(i));
  testing::seed_maildir("Lists", seeded);
  sync_killed_after_renames("Lists", 35);
  EXPECT_FALSE(store_.cache().mailbox_sync_point("work", mailbox_hash("Lists")).value());

  ASSERT_TRUE(sync("work", "Lists"));
  EXPECT_EQ(messages("Lists").size(), 42u);
  expect_raw_bytes_as_on_the_server("Lists");
  EXPECT_EQ(store_.cache().mailbox_sync_point("work", mailbox_hash("Lists")).value()->exists, 42u);
}

// A catch-up from the recorded point, killed after it stored part of 200 new messages;
// another client then expunges all of them. The killed pass must not have left a point
// from which the next pass would catch up and, seeing no change, skip every check.
TEST_F(SyncEngineTest, MessagesACutOffCatchUpStoredAndAnotherClientExpungedLeaveTheCache) {
  imapctl({"create", "Lists"});
  append_message("Lists", message("first"));
  append_message("Lists", message("second"));
  ASSERT_TRUE(sync("work", "Lists"));
  ASSERT_TRUE(store_.cache().mailbox_sync_point("work", mailbox_hash("Lists")).value());

  std::vector<std::string> seeded;
  for (int i = 1; i <= 200; ++i) seeded.push_back(testing::sample_message(i));
  testing::seed_maildir("Lists", seeded);
  sync_killed_after_renames("Lists", 130);
  EXPECT_GE(messages("Lists").size(), 2u + 64u);  // whole batches of 32 committed before the kill
  EXPECT_FALSE(store_.cache().mailbox_sync_point("work", mailbox_hash("Lists")).value());

  imapctl({"expunge", "Lists", "3:*"});
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);  // the restarted daemon
  ASSERT_TRUE(sync("work", "Lists"));
  EXPECT_EQ(subjects("Lists"), (std::set<std::string>{"first", "second"}));
  expect_raw_bytes_as_on_the_server("Lists");
  // And the session goes on from the point this pass recorded.
  append_message("Lists", message("third"));
  ASSERT_TRUE(sync("work", "Lists"));
  EXPECT_EQ(subjects("Lists"), (std::set<std::string>{"first", "second", "third"}));
}

// --- a server that went back -------------------------------------------------------

// The maildir folder of a mailbox on the test Dovecot.
std::filesystem::path maildir_folder(const std::string& mailbox) {
  return std::filesystem::path(mail_servers().maildir) / ("." + mailbox);
}

// Files put back into the maildir are given to Dovecot's mail user.
void give_to_mail_user(const std::filesystem::path& root) {
  const passwd* mail = getpwnam("mail");
  ASSERT_NE(mail, nullptr);
  ASSERT_EQ(lchown(root.c_str(), mail->pw_uid, mail->pw_gid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(entry.path().c_str(), mail->pw_uid, mail->pw_gid), 0);
}

// A copy of the mailbox's folder as it is now, taken while the server is stopped.
void back_up(const std::string& mailbox, const std::filesystem::path& backup) {
  testing::stop_imap_server();
  std::filesystem::copy(maildir_folder(mailbox), backup, std::filesystem::copy_options::recursive);
  testing::start_imap_server();
}

void SyncEngineTest::synced_with_a_backup(const std::string& mailbox, const std::filesystem::path& backup) {
  imapctl({"create", mailbox});
  for (const char* subject : {"a", "b", "c"}) append_message(mailbox, message(subject));
  ASSERT_TRUE(sync("work", mailbox));
  back_up(mailbox, backup);
}

// The mailbox's folder put back as the backup holds it, while the server is stopped.
void restore(const std::string& mailbox, const std::filesystem::path& backup) {
  testing::stop_imap_server();
  std::filesystem::remove_all(maildir_folder(mailbox));
  std::filesystem::copy(backup, maildir_folder(mailbox), std::filesystem::copy_options::recursive);
  give_to_mail_user(maildir_folder(mailbox));
  testing::start_imap_server();
}

// A folder restored from a backup keeps its UIDVALIDITY and numbers new mail from the
// backup's UIDNEXT again, so a UID the cache holds for one message now holds another (of
// the same size here: only its Message-ID tells). Whether the daemon followed the server
// all along or starts after the restore, the cache ends up showing the server's messages.
TEST_F(SyncEngineTest, AFolderRestoredFromABackupIsCheckedMessageByMessage) {
  for (const bool restarted : {false, true}) {
    const std::string mailbox = restarted ? "restored-while-stopped" : "restored-while-running";
    SCOPED_TRACE(mailbox);
    const auto backup = dir_ / ("backup-" + mailbox);
    ASSERT_NO_FATAL_FAILURE(synced_with_a_backup(mailbox, backup));
    for (const char* subject : {"d", "e"}) append_message(mailbox, message(subject));
    ASSERT_TRUE(sync("work", mailbox));
    const auto ahead = store_.cache().mailbox_sync_point("work", mailbox_hash(mailbox)).value();
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->uidnext, 6u);

    ASSERT_NO_FATAL_FAILURE(restore(mailbox, backup));
    EXPECT_EQ(append_message(mailbox, message("f")), 4u);  // d's UID
    imapctl({"store", mailbox, "1", "+", "\\Flagged"});
    if (restarted) engine_ = std::make_unique<SyncEngine>(store_, accounts_);

    LogCapture capture;
    auto report = sync("work", mailbox);
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_TRUE(capture.contains("Mailbox went back on the server", "sync"));
    EXPECT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "f"}));
    ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server(mailbox));
    ASSERT_NO_FATAL_FAILURE(expect_raw_bytes_as_on_the_server(mailbox));
    // Checked message by message, the cache is at the server's state now.
    EXPECT_EQ(store_.cache().mailbox_sync_point("work", mailbox_hash(mailbox)).value()->uidnext, 5u);

    // A restart goes on from there.
    engine_ = std::make_unique<SyncEngine>(store_, accounts_);
    append_message(mailbox, message("g"));
    ASSERT_TRUE(sync("work", mailbox));
    EXPECT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "f", "g"}));
    ASSERT_NO_FATAL_FAILURE(expect_raw_bytes_as_on_the_server(mailbox));
  }
}

// A folder restored from a backup gives the UID of a cached message to another message.
// The verifying pass that replaces the row fails, with it, the changes queued for the old
// message; a retry is refused, and even put back in the queue the delete never takes the
// new message at that UID.
TEST_F(SyncEngineTest, ChangesQueuedForAMessageARestoredFolderReplacedFailWithItsRow) {
  const std::string mailbox = "restored-with-changes";
  const auto backup = dir_ / "backup";
  ASSERT_NO_FATAL_FAILURE(synced_with_a_backup(mailbox, backup));
  for (const char* subject : {"d", "e"}) append_message(mailbox, message(subject));
  ASSERT_TRUE(sync("work", mailbox));
  const std::string box = mailbox_hash(mailbox);
  const std::string d = std::to_string(imap::envelope_hash(4, mailbox));
  auto deleted = store_.changes().enqueue_delete_operation("work", box, d);
  auto starred = store_.changes().enqueue_set_flags_operation("work", box, d, std::nullopt, true);
  ASSERT_TRUE(deleted && starred);

  ASSERT_NO_FATAL_FAILURE(restore(mailbox, backup));
  ASSERT_EQ(append_message(mailbox, message("f")), 4u);  // d's UID
  auto report = sync("work", mailbox);
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "f"}));

  const std::string replaced = "the message was replaced on the server; the change was not applied";
  for (const auto& id : {deleted->id, starred->id}) {
    auto failed = pending_operation(id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "failed");
    EXPECT_EQ(failed->last_error, replaced);
    EXPECT_EQ(failed->attempts, 0u);
  }
  auto retried = store_.changes().retry_pending_operation(deleted->id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "Pending operation `" + deleted->id + "` cannot be retried: " + replaced);

  // Put back in the queue the way nothing but a retry should.
  {
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->run("UPDATE pending_operations SET status = 'queued', attempts = 0, last_error = NULL, "
                                "completed_at = NULL, next_attempt_at = 0 WHERE id = ?1",
                                deleted->id));
  }
  {
    mutation_queue::MutationQueue queue(store_, *engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(testing::eventually([&] { return pending_operation(deleted->id)->status == "failed"; }));
    EXPECT_EQ(pending_operation(deleted->id)->last_error, "IMAP delete failed: " + replaced);
  }
  EXPECT_NE(testing::server_message(mailbox, 4).find("Subject: f"), std::string::npos);
}

// A restore that leaves the folder's counters where the cache had them (one message
// after the backup, one after the restore) cannot be told from no change at all by the
// folder's state: only the message at the UID tells. The changes queued for the old
// message fail in the open, the new one is left as it is, and the next pass shows it.
TEST_F(SyncEngineTest, AChangeIsNotMadeOnAMessageGivenItsUidByARestoreNoCounterShows) {
  const std::string mailbox = "restored-level";
  const auto backup = dir_ / "backup-level";
  ASSERT_NO_FATAL_FAILURE(synced_with_a_backup(mailbox, backup));
  ASSERT_EQ(append_message(mailbox, message("d")), 4u);
  ASSERT_TRUE(sync("work", mailbox));
  const std::string box = mailbox_hash(mailbox);
  const std::string d = std::to_string(imap::envelope_hash(4, mailbox));

  ASSERT_NO_FATAL_FAILURE(restore(mailbox, backup));
  ASSERT_EQ(append_message(mailbox, message("f")), 4u);  // d's UID
  // The case itself: a pass sees nothing to do.
  ASSERT_TRUE(sync("work", mailbox));
  ASSERT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "d"}));

  auto starred = store_.changes().enqueue_set_flags_operation("work", box, d, std::nullopt, true);
  auto deleted = store_.changes().enqueue_delete_operation("work", box, d);
  ASSERT_TRUE(starred && deleted);
  {
    mutation_queue::MutationQueue queue(store_, *engine_);
    ASSERT_TRUE(queue.start());
    for (const auto& id : {starred->id, deleted->id})
      ASSERT_TRUE(testing::eventually([&] { return pending_operation(id)->status == "failed"; }))
          << pending_operation(id)->status;
  }
  const std::string replaced = "the message was replaced on the server; the change was not applied";
  for (const auto& id : {starred->id, deleted->id})
    EXPECT_TRUE(pending_operation(id)->last_error.value_or("").ends_with(replaced))
        << pending_operation(id)->last_error.value_or("");
  EXPECT_NE(testing::server_message(mailbox, 4).find("Subject: f"), std::string::npos);
  EXPECT_EQ(server_flags(mailbox).at(4), "");

  ASSERT_TRUE(sync("work", mailbox));
  EXPECT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "f"}));
  ASSERT_NO_FATAL_FAILURE(expect_raw_bytes_as_on_the_server(mailbox));
  // The new message now holds the old one's name in the cache too: Retry refuses.
  for (const auto& id : {starred->id, deleted->id}) {
    auto retried = store_.changes().retry_pending_operation(id);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message(), "Pending operation `" + id + "` cannot be retried: " + replaced);
  }
}

// Two messages without a Message-ID, the one queued for and the one a restore put at its
// UID, differ in size: the server's size tells them apart where no Message-ID can. The
// delete queued while the server was away is refused and the new message stays.
TEST_F(SyncEngineTest, ADeleteForAMessageWithoutAMessageIdNeverTakesTheOneARestorePutAtItsUid) {
  const std::string mailbox = "restored-without-ids";
  const auto without_id = [](const std::string& subject, const std::string& body) {
    return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\n" + body + "\r\n";
  };
  imapctl({"create", mailbox});
  for (const char* subject : {"a", "b", "c"}) append_message(mailbox, without_id(subject, "Hello."));
  ASSERT_TRUE(sync("work", mailbox));
  const auto backup = dir_ / "backup-without-ids";
  back_up(mailbox, backup);
  ASSERT_EQ(append_message(mailbox, without_id("d", "Hello.")), 4u);
  ASSERT_TRUE(sync("work", mailbox));
  const std::string d = std::to_string(imap::envelope_hash(4, mailbox));
  auto deleted = store_.changes().enqueue_delete_operation("work", mailbox_hash(mailbox), d);
  ASSERT_TRUE(deleted) << deleted.error().chain_text();

  ASSERT_NO_FATAL_FAILURE(restore(mailbox, backup));
  ASSERT_EQ(append_message(mailbox, without_id("y", "A message the user never saw, longer than d.")), 4u);
  {
    mutation_queue::MutationQueue queue(store_, *engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(testing::eventually([&] { return pending_operation(deleted->id)->status == "failed"; }))
        << pending_operation(deleted->id)->status;
  }
  EXPECT_EQ(pending_operation(deleted->id)->last_error,
            "IMAP delete failed: the message was replaced on the server; the change was not applied");
  EXPECT_NE(testing::server_message(mailbox, 4).find("Subject: y"), std::string::npos);
  ASSERT_TRUE(sync("work", mailbox));
  EXPECT_EQ(subjects(mailbox), (std::set<std::string>{"a", "b", "c", "y"}));
}

// Every kind of change, given a message a restore put at its UID, is refused the same way:
// it fails for good with the kind's own words and the one reason, the server is asked to
// change nothing, and the row of the old message leaves the cache. A batch of flag
// changes leaves that message out, to fail alone, and changes the others.
TEST_F(SyncEngineTest, EveryKindOfChangeRefusesAMessageARestorePutAtItsUidTheSameWay) {
  const std::string mailbox = "restored-for-every-kind";
  const auto backup = dir_ / "backup-for-every-kind";
  ASSERT_NO_FATAL_FAILURE(synced_with_a_backup(mailbox, backup));
  const std::vector<std::string> old_subjects = {"flag", "copy", "move", "delete", "batch"};
  for (const auto& subject : old_subjects) append_message(mailbox, message(subject));
  ASSERT_TRUE(sync("work", "*"));
  const std::string box = mailbox_hash(mailbox);
  const auto at = [&](uint64_t uid) { return std::to_string(imap::envelope_hash(uid, mailbox)); };

  ASSERT_NO_FATAL_FAILURE(restore(mailbox, backup));
  for (const auto& subject : old_subjects) append_message(mailbox, message("new " + subject));
  const auto server_before = server_flags(mailbox);

  struct Case {
    std::string name;
    uint64_t uid;
    std::string failed_text;
    std::function<Status()> replay;
  };
  const std::vector<Case> cases = {
      {"flags", 4, "Setting IMAP flags failed",
       [&] { return engine_->set_flags("work", box, at(4), {.seen = true, .flagged = true}); }},
      {"copy", 5, "IMAP copy failed", [&] { return engine_->copy_message("work", box, "Archive", at(5)); }},
      {"move", 6, "IMAP move failed", [&] { return engine_->move_message("work", box, "Archive", at(6)); }},
      {"delete", 7, "IMAP delete failed", [&] { return engine_->delete_message("work", box, at(7)); }},
  };
  const std::string replaced = "the message was replaced on the server; the change was not applied";
  const std::set<std::string> changing = {"UID STORE", "UID COPY", "UID MOVE", "UID EXPUNGE", "EXPUNGE", "STORE"};
  for (const auto& c : cases) {
    LogCapture capture;
    auto replayed = c.replay();
    ASSERT_FALSE(replayed) << c.name;
    EXPECT_EQ(replayed.error().message(), c.failed_text + ": " + replaced) << c.name;
    EXPECT_EQ(replayed.error().kind(), Error::Kind::kNeverRetry) << c.name;
    const auto verbs = command_verbs(capture);
    for (const auto& verb : verbs) EXPECT_FALSE(changing.contains(verb)) << c.name << ": " << verb;
    // The UIDs are known from the pass: the one fetch is the question about the message.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "UID FETCH"), 1) << c.name;
    EXPECT_FALSE(subjects(mailbox).contains(c.name)) << c.name;
  }

  LogCapture capture;
  auto batch = engine_->set_flags_many("work", box, {at(1), at(8)}, {.seen = std::nullopt, .flagged = true});
  ASSERT_TRUE(batch) << batch.error().chain_text();
  EXPECT_EQ(*batch, std::vector<std::string>{at(8)});
  auto after = server_flags(mailbox);
  EXPECT_EQ(after.at(1), "\\Flagged");
  for (uint64_t uid = 4; uid <= 8; ++uid) EXPECT_EQ(after.at(uid), server_before.at(uid)) << uid;
  for (uint64_t uid = 4; uid <= 8; ++uid)
    EXPECT_NE(testing::server_message(mailbox, uid).find("Subject: new "), std::string::npos) << uid;
  EXPECT_TRUE(server_flags("Archive").empty());
}

// An index the server rebuilt (here: Dovecot's index files removed while it was stopped)
// starts its mod-sequences again from 1 under the same UIDVALIDITY; a flag changed after
// that has a mod-sequence below the recorded one and is still seen.
TEST_F(SyncEngineTest, FlagChangesAfterTheServerRebuiltItsIndexAreFollowed) {
  for (const bool restarted : {false, true}) {
    const std::string mailbox = restarted ? "rebuilt-while-stopped" : "rebuilt-while-running";
    SCOPED_TRACE(mailbox);
    imapctl({"create", mailbox});
    for (const char* subject : {"a", "b", "c"}) append_message(mailbox, message(subject));
    for (int i = 0; i < 8; ++i) imapctl({"store", mailbox, "1", i % 2 == 0 ? "+" : "-", "\\Seen"});
    ASSERT_TRUE(sync("work", mailbox));
    const auto before = store_.cache().mailbox_sync_point("work", mailbox_hash(mailbox)).value();
    ASSERT_TRUE(before);

    testing::stop_imap_server();
    for (const auto& entry : std::filesystem::directory_iterator(maildir_folder(mailbox)))
      if (entry.path().filename().string().starts_with("dovecot.index")) std::filesystem::remove(entry.path());
    testing::start_imap_server();
    imapctl({"store", mailbox, "2", "+", "\\Flagged"});
    if (restarted) engine_ = std::make_unique<SyncEngine>(store_, accounts_);

    LogCapture capture;
    ASSERT_TRUE(sync("work", mailbox));
    EXPECT_TRUE(capture.contains("Mailbox went back on the server", "sync"));
    ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server(mailbox));
    const auto after = store_.cache().mailbox_sync_point("work", mailbox_hash(mailbox)).value();
    ASSERT_TRUE(after);
    EXPECT_LT(after->highest_modseq, before->highest_modseq);
    EXPECT_EQ(after->uidvalidity, before->uidvalidity);

    // Later changes are caught up from the server's new mod-sequences.
    imapctl({"store", mailbox, "3", "+", "\\Seen"});
    LogCapture later;
    ASSERT_TRUE(sync("work", mailbox));
    EXPECT_FALSE(later.contains("mode=full"));
    ASSERT_NO_FATAL_FAILURE(expect_cached_as_on_the_server(mailbox));
  }
}

// --- a sync killed between a batch's raw files and its rows --------------------------

TEST_F(SyncEngineTest, FilesOfAKilledSyncNeverStandForTheMessagesOfTheRecreatedFolder) {
  imapctl({"create", "Lists"});
  for (int i = 1; i <= 5; ++i)
    append_message("Lists", message("old-" + std::to_string(i), "Old body " + std::to_string(i)));
  sync_killed_after_renames("Lists", 5);
  EXPECT_TRUE(messages("Lists").empty());
  EXPECT_EQ(raw_files("Lists"), 5u);  // named by no row

  // The new messages get UIDs 1 to 5 again, and so the names of the files left behind.
  imapctl({"delete", "Lists"});
  imapctl({"create", "Lists"});
  for (int i = 1; i <= 5; ++i)
    append_message("Lists", message("new-" + std::to_string(i), "A much longer new body " + std::to_string(i)));
  auto report = sync("work", "Lists");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, 5u);
  expect_raw_bytes_as_on_the_server("Lists");
  EXPECT_EQ(raw_files("Lists"), 5u);
}

// 40 messages in "Lists", whose first sync is killed when the first batch of 32 is
// committed and 3 files of the second batch of 8 are in place.
void SyncEngineTest::seed_and_kill_in_the_second_batch() {
  imapctl({"create", "Lists"});
  std::vector<std::string> seeded;
  for (int i = 1; i <= 40; ++i) seeded.push_back(testing::sample_message(i));
  testing::seed_maildir("Lists", seeded);
  sync_killed_after_renames("Lists", 35);
}

TEST_F(SyncEngineTest, ASyncResumedAfterAKillStoresAndCountsEveryMessageTheKillLost) {
  seed_and_kill_in_the_second_batch();
  EXPECT_EQ(messages("Lists").size(), 32u);
  EXPECT_EQ(raw_files("Lists"), 35u);

  auto report = sync("work", "Lists");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_seen, 40u);
  EXPECT_EQ(report->messages_stored, 8u);
  expect_raw_bytes_as_on_the_server("Lists");
  EXPECT_EQ(raw_files("Lists"), 40u);
  EXPECT_EQ(raw_files("Lists", ".tmp"), 0u);
}

TEST_F(SyncEngineTest, StartUpRemovesTheFilesAKilledSyncLeftUnnamed) {
  seed_and_kill_in_the_second_batch();
  EXPECT_EQ(raw_files("Lists", ".tmp"), 5u);  // the second batch's files not yet renamed

  LogCapture capture;
  ASSERT_TRUE(store_.initialize());
  EXPECT_EQ(raw_files("Lists"), 32u);
  EXPECT_EQ(raw_files("Lists", ".tmp"), 0u);
  EXPECT_TRUE(capture.contains("Removed orphaned raw message files account=work mailbox=* count=8", "db"));
  for (const auto& record : messages("Lists")) {
    auto detail = store_.get_message("work", record.envelope_hash);
    ASSERT_TRUE(detail) << detail.error().chain_text();
  }
}

// --- a first sync of many messages ----------------------------------------------------

// Messages enough for the pass to parse and store them on its threads and to flush their
// raw files in groups: each has a word of its own in its body, and every fifth replies to
// the one before it.
std::vector<std::string> many_messages(int count) {
  std::vector<std::string> seeded;
  for (int i = 1; i <= count; ++i) {
    std::string headers = fmt::format(
        "From: Sender {0} <sender{0}@example.org>\nTo: wren@localhost\nSubject: Many {0}\n"
        "Date: Mon, 1 Jan 2024 {1:02}:{2:02}:00 +0000\nMessage-ID: <many{0}@example.org>\n",
        i, i / 60 % 24, i % 60);
    if (i % 5 == 0) headers += fmt::format("In-Reply-To: <many{0}@example.org>\nReferences: <many{0}@example.org>\n", i - 1);
    seeded.push_back(headers + fmt::format("\nThe body of message {0} holds manyword{0} once.\n", i));
  }
  return seeded;
}

// Every row of the mailbox names a raw file that is in place and holds exactly the
// server's bytes of the message the row describes.
void expect_rows_name_their_own_bytes(sqlite::Connection& connection, const std::string& mailbox_hash,
                                      std::map<std::string, std::string>& server_by_subject) {
  auto rows = connection.prepare("SELECT subject, raw_path FROM messages WHERE mailbox_hash = ?1");
  ASSERT_TRUE(rows);
  rows->bind_all(mailbox_hash);
  while (rows->step().value()) {
    const std::string subject = rows->column_text(0).value();
    const std::string path = rows->column_text(1).value();
    ASSERT_TRUE(path.ends_with(".eml")) << path;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << subject << " names the missing file " << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, server_by_subject[subject]) << subject;
  }
}

TEST_F(SyncEngineTest, AFirstSyncOfManyMessagesStoresEachWithItsOwnBytesThreadAndWords) {
  constexpr int kMessages = 400;
  imapctl({"create", "Lists"});
  testing::seed_maildir("Lists", many_messages(kMessages));
  auto report = sync("work", "Lists");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, static_cast<uint32_t>(kMessages));
  ASSERT_NO_FATAL_FAILURE(expect_raw_bytes_as_on_the_server("Lists"));
  EXPECT_EQ(raw_files("Lists"), static_cast<size_t>(kMessages));
  EXPECT_EQ(raw_files("Lists", ".tmp"), 0u);

  std::map<std::string, mail_store::MessageRecord> by_subject;
  for (auto& record : messages("Lists")) by_subject[record.subject] = record;
  ASSERT_EQ(by_subject.size(), static_cast<size_t>(kMessages));
  for (int i = 1; i <= kMessages; ++i) {
    const auto& record = by_subject["Many " + std::to_string(i)];
    EXPECT_EQ(record.message_id, fmt::format("many{}@example.org", i));
    // A reply joins the thread of the message it answers, stored before or after it.
    const int root = i % 5 == 0 ? i - 1 : i;
    EXPECT_EQ(record.thread_id, by_subject["Many " + std::to_string(root)].thread_id) << i;
    if (i % 5 == 4) {
      EXPECT_NE(record.thread_id, by_subject["Many " + std::to_string(i - 1)].thread_id) << i;
    }
  }
  for (int i : {1, 97, 128, 129, 250, kMessages}) {
    auto found = store_.list_messages("work", "Lists", 10, 0, fmt::format("manyword{}", i));
    ASSERT_TRUE(found) << found.error().chain_text();
    ASSERT_EQ(found->size(), 1u) << i;
    EXPECT_EQ(found->front().subject, "Many " + std::to_string(i));
  }
}

// Raw files are made durable a group of batches at a time. Stopped where the power could
// go, before a flush: no row names a file of the group not yet flushed (only flushed
// groups have rows), and every row names its message's bytes. The next sync stores the
// rest and leaves no temporary file. The groups are of 32, 64 and 128 messages: the stop
// comes before the third group's flush.
TEST_F(SyncEngineTest, AFirstSyncStoppedBeforeAFlushLeavesNoRowNamingAnUnflushedFile) {
  constexpr int kMessages = 400;
  imapctl({"create", "Lists"});
  testing::seed_maildir("Lists", many_messages(kMessages));
  sync_killed_before_flush("Lists", 3);
  std::map<std::string, std::string> server;
  ASSERT_NO_FATAL_FAILURE(server_bytes_by_subject("Lists", &server));
  auto connection = store_.connect();
  ASSERT_TRUE(connection);
  const std::string hash = mailbox_hash("Lists");
  ASSERT_NO_FATAL_FAILURE(expect_rows_name_their_own_bytes(*connection, hash, server));
  const size_t stored = messages("Lists").size();
  EXPECT_LT(stored, static_cast<size_t>(kMessages));
  // Files of the unflushed group wait under their temporary names; no row names them.
  EXPECT_GT(raw_files("Lists", ".tmp"), 0u);

  auto report = sync("work", "Lists");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->messages_stored, kMessages - stored);
  ASSERT_NO_FATAL_FAILURE(expect_raw_bytes_as_on_the_server("Lists"));
  EXPECT_EQ(raw_files("Lists"), static_cast<size_t>(kMessages));
  EXPECT_EQ(raw_files("Lists", ".tmp"), 0u);
}

// --- a scripted IMAP peer's first sync ----------------------------------------------------

// A scripted IMAP peer's part of a full pass of its INBOX after scripted_imap_login_list:
// the SELECT and the listing of both messages without headers, answered only once both
// commands are there (a client that waited for the SELECT's answer would stall here until
// its time-out). UID 1 arrived a day after UID 2 and is unread; UID 2 is read.
std::vector<testing::ScriptedPeer::Step> scripted_full_pass_listing() {
  using S = testing::ScriptedPeer;
  return {
      S::Expect{"W4 SELECT \"INBOX\""},
      S::Expect{"W5 UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)"},
      S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nW4 OK [READ-WRITE] selected\r\n"
              "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 21 INTERNALDATE \"02-Jan-2024 10:00:00 +0000\")\r\n"
              "* 2 FETCH (UID 2 FLAGS (\\Seen) RFC822.SIZE 21 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
              "W5 OK done\r\n"},
  };
}

// The harness account pointed at a scripted peer: cleartext, no compression, no CONDSTORE.
AccountConfig scripted_peer_account(uint16_t port) {
  auto account = testing::harness_account("work", "pw");
  account.imap.server_username = "wren";
  account.imap.server_hostname = "127.0.0.1";
  account.imap.server_port = port;
  account.imap.use_tls = false;
  account.imap.use_deflate = false;
  account.imap.use_condstore = false;
  account.imap.use_idle = false;
  return account;
}

// A first sync costs one command per step: login, the mailbox listing with its counts, the
// SELECT with the mailbox's listing (no header bytes) sent together, and the bodies.
TEST_F(SyncEngineTest, FirstSyncListsTheMailboxWithItsSelectAndAsksNoHeaders) {
  using S = testing::ScriptedPeer;
  auto script = testing::scripted_imap_login_list();
  auto listing = scripted_full_pass_listing();
  script.insert(script.end(), listing.begin(), listing.end());
  script.insert(script.end(), {
      S::Expect{"W6 UID FETCH 1:2 (UID BODY.PEEK[])"},
      S::Send{"* 1 FETCH (UID 1 BODY[] {21}\r\nSubject: new\r\n\r\nhello)\r\n"
              "* 2 FETCH (UID 2 BODY[] {21}\r\nSubject: old\r\n\r\nhello)\r\nW6 OK done\r\n"},
  });
  S peer(script);
  write_accounts({scripted_peer_account(peer.port())});

  auto report = sync("work");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(peer.mismatch(), "");
  EXPECT_EQ(peer.received().size(), 6u);
  EXPECT_EQ(report->messages_stored, 2u);
  std::map<std::string, std::pair<std::string, uint32_t>> stored;  // subject -> (envelope hash, flags)
  for (const auto& record : messages("INBOX")) stored[record.subject] = {record.envelope_hash, record.flags};
  EXPECT_EQ(stored, (std::map<std::string, std::pair<std::string, uint32_t>>{
                        {"new", {std::to_string(imap::envelope_hash(1, "INBOX")), 0}},
                        {"old", {std::to_string(imap::envelope_hash(2, "INBOX")), imap::flag_bits::seen}}}));
}

// --- the server going away in the middle of a pass ---------------------------------------

// A scripted IMAP peer lists two messages and then goes away in the middle of the first
// message's bytes, or falls silent there. The pass fails and its answer, whose outermost
// text alone reaches a client of the daemon, names the cause.
TEST_F(SyncEngineTest, ASyncCutOffByTheServerGoingAwayNamesTheCause) {
  using S = testing::ScriptedPeer;
  struct Case {
    std::string name;
    S::Step ending;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"closed", S::Close{}, "Connection closed by the server"},
      {"silent", S::Hold{}, "Timed out after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = testing::scripted_imap_login_list();
    auto listing = scripted_full_pass_listing();
    script.insert(script.end(), listing.begin(), listing.end());
    script.insert(script.end(), {
        S::Expect{"W6 UID FETCH"},
        S::Send{"* 1 FETCH (UID 1 BODY[] {40}\r\nSubject: a\r\n"},
        c.ending,
    });
    S peer(script);
    auto account = scripted_peer_account(peer.port());
    account.imap.timeout_secs = 1;
    write_accounts({account});
    engine_ = std::make_unique<SyncEngine>(store_, accounts_);

    auto report = sync("work");
    if (std::holds_alternative<S::Hold>(c.ending)) peer.release();
    EXPECT_EQ(peer.mismatch(), "");
    ASSERT_FALSE(report) << "stored=" << report->messages_stored << " seen=" << report->messages_seen;
    const std::string expected = "Fetching messages of mailbox `INBOX` failed: " + c.cause;
    EXPECT_EQ(report.error().message().substr(0, expected.size()), expected) << report.error().chain_text();
    EXPECT_TRUE(messages("INBOX").empty());
  }
}

TEST_F(SyncEngineTest, AccountPointedAtAnotherLoginShowsOnlyThatLoginsMailAlsoAfterARestart) {
  const auto users = users_with_one_uidvalidity();
  ASSERT_EQ(users.size(), 2u) << "no two users with one UIDVALIDITY";
  const std::string& ann = users[0];
  const std::string& bob = users[1];
  for (const char* subject : {"ann-one", "ann-two"}) append_as(ann, "INBOX", message(subject, "Ann's apples"));
  for (const char* subject : {"bob-one", "bob-two"}) append_as(bob, "INBOX", message(subject, "Bob's berries"));

  write_accounts({work_account_as(ann)});
  ASSERT_TRUE(sync("work"));
  ASSERT_EQ(subjects("INBOX"), (std::set<std::string>{"ann-one", "ann-two"}));
  const auto ann_rows = messages("INBOX");
  auto queued = store_.changes().enqueue_set_flags_operation("work", ann_rows.front().mailbox_hash,
                                                             ann_rows.front().envelope_hash, std::nullopt, true);
  ASSERT_TRUE(queued) << queued.error().chain_text();

  // Re-pointed: the same mailbox names and numbers, another user's mail.
  write_accounts({work_account_as(bob)});
  auto report = sync("work");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"bob-one", "bob-two"}));
  for (const auto& row : messages("INBOX")) {
    auto detail = store_.get_message("work", row.envelope_hash);
    ASSERT_TRUE(detail) << detail.error().chain_text();
    EXPECT_NE(detail->raw.find("Bob's berries"), std::string::npos) << row.subject;
  }
  auto search = store_.list_messages("work", std::nullopt, 50, 0, std::string("apples"));
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->empty());
  auto operations = store_.changes().list_pending_operations("work", true, 50);
  ASSERT_TRUE(operations);
  ASSERT_EQ(operations->size(), 1u);
  EXPECT_EQ(operations->front().status, mail_store::kPendingFailed);
  EXPECT_NE(operations->front().last_error.value_or("").find("now reads mail from " + bob + "@localhost"),
            std::string::npos)
      << operations->front().last_error.value_or("");
  // The flag change never reached bob's message with the same number.
  for (const auto& [uid, flags] : server_flags("INBOX")) EXPECT_EQ(flags.find("\\Flagged"), std::string::npos);

  // Back to the first login after a restart: the recorded sync points are bob's.
  write_accounts({work_account_as(ann)});
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  ASSERT_TRUE(sync("work"));
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"ann-one", "ann-two"}));
  for (const auto& row : messages("INBOX")) {
    auto detail = store_.get_message("work", row.envelope_hash);
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->raw.find("Ann's apples"), std::string::npos) << row.subject;
  }
}

// Two logins of one server whose INBOXes have one UIDVALIDITY and share a message: the
// second INBOX holds other messages at the cached UIDs, so it is not the cached mail. The
// account shows only the second login's mail and the change queued for the first login's
// message fails in the open, reaching nothing on the second login's side.
TEST_F(SyncEngineTest, AnotherLoginSharingAMessageAndTheNumberingIsNotTakenForTheCachedMail) {
  const auto users = users_with_one_uidvalidity();
  ASSERT_EQ(users.size(), 2u) << "no two users with one UIDVALIDITY";
  const std::string& ann = users[0];
  const std::string& bob = users[1];
  append_as(ann, "INBOX", message("ann-private", "Ann's apples"));
  for (const char* subject : {"bob-one", "bob-two", "bob-three"}) append_as(bob, "INBOX", message(subject));
  for (const auto& user : users) append_as(user, "INBOX", message("shared", "For both of you"));
  write_accounts({work_account_as(ann)});
  ASSERT_TRUE(sync("work"));
  ASSERT_EQ(subjects("INBOX"), (std::set<std::string>{"ann-private", "shared"}));
  std::vector<std::string> queued;
  for (const auto& row : messages("INBOX")) {
    auto deleted = store_.changes().enqueue_delete_operation("work", row.mailbox_hash, row.envelope_hash);
    ASSERT_TRUE(deleted) << deleted.error().chain_text();
    queued.push_back(deleted->id);
  }

  write_accounts({work_account_as(bob)});
  LogCapture capture;
  auto report = sync("work");
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_TRUE(capture.contains("dropped its cached mail", "sync"));
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"bob-one", "bob-two", "bob-three", "shared"}));
  auto search = store_.list_messages("work", std::nullopt, 50, 0, std::string("apples"));
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->empty());
  for (const auto& id : queued) {
    auto failed = pending_operation(id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, mail_store::kPendingFailed);
    EXPECT_NE(failed->last_error.value_or("").find("now reads mail from " + bob + "@localhost"), std::string::npos)
        << failed->last_error.value_or("");
  }
  {
    mutation_queue::MutationQueue queue(store_, *engine_);
    ASSERT_TRUE(queue.start());
    for (const auto& id : queued) EXPECT_EQ(pending_operation(id)->status, mail_store::kPendingFailed);
  }
  EXPECT_EQ(server_flags("INBOX", bob).size(), 4u);
}

TEST_F(SyncEngineTest, CacheWithoutARecordedOriginKeepsItsMailAndAdoptsTheAccounts) {
  append_message("INBOX", message("kept"));
  ASSERT_TRUE(sync("work"));
  // A file from before origins were recorded.
  auto connection = store_.connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute("DELETE FROM account_origins"));
  engine_ = std::make_unique<SyncEngine>(store_, accounts_);
  LogCapture capture;
  ASSERT_TRUE(sync("work"));
  EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"kept"}));
  EXPECT_EQ(capture.count("mode=full"), 0u);
  EXPECT_FALSE(capture.contains("dropped its cached mail"));
}

TEST_F(SyncEngineTest, FoldersRenamedOrDeletedOnTheServerLeaveTheCacheWithTheirMail) {
  imapctl({"create", "Projects"});
  append_message("Projects", message("plan", "The plan in full"));
  std::vector<std::string> gone;
  for (int i = 0; i < 12; ++i) {
    gone.push_back(fmt::format("Old{}", i));
    imapctl({"create", gone.back()});
    append_message(gone.back(), message(fmt::format("old-{}", i)));
  }
  ASSERT_TRUE(sync("work", "*"));
  ASSERT_EQ(subjects("Old0"), (std::set<std::string>{"old-0"}));
  const std::string old_hash = mailbox_hash("Old0");
  const std::string projects_hash = mailbox_hash("Projects");
  auto queued = store_.changes().enqueue_set_flags_operation("work", old_hash, messages("Old0").front().envelope_hash,
                                                             true, std::nullopt);
  ASSERT_TRUE(queued);

  imapctl({"rename", "Projects", "Plans"});
  for (const auto& name : gone) imapctl({"delete", name});
  // The server does not say they do not exist, so they go once a second listing lacks them
  // (any later listing here: how far apart is the rule's own test's matter).
  engine_ = std::make_unique<SyncEngine>(store_, accounts_, SyncEngine::kDefaultBlockingThreads,
                                         kDefaultPasswordCommandTimeout, std::chrono::seconds(0));
  for (int listing = 0; listing < 2; ++listing) {
    auto report = sync("work", "*");
    ASSERT_TRUE(report) << report.error().chain_text();
  }

  std::set<std::string> paths;
  auto listed = store_.list_mailboxes("work");
  ASSERT_TRUE(listed);
  for (const auto& mailbox : *listed) paths.insert(mailbox.path);
  EXPECT_EQ(paths, (std::set<std::string>{"INBOX", "Drafts", "Sent", "Trash", "Archive", "Junk", "Plans"}));
  EXPECT_EQ(subjects("Plans"), (std::set<std::string>{"plan"}));
  auto search = store_.list_messages("work", std::nullopt, 50, 0, std::string("plan"));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->size(), 1u);
  auto old = store_.list_messages("work", std::nullopt, 50, 0, std::string("old"));
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());
  for (const auto& hash : {old_hash, projects_hash})
    EXPECT_FALSE(std::filesystem::exists(dir_ / "mail" / "work" / hash)) << hash;
  auto connection = store_.connect();
  ASSERT_TRUE(connection);
  for (const char* table : {"messages", "sync_state", "mailbox_uidvalidity", "mailbox_sync_points"}) {
    auto query = connection->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE mailbox_hash = ?1", table));
    ASSERT_TRUE(query);
    query->bind_all(old_hash);
    ASSERT_TRUE(query->step());
    EXPECT_EQ(query->column_int64(0).value_or(-1), 0) << table;
  }
  auto operation = store_.changes().list_pending_operations("work", true, 50);
  ASSERT_TRUE(operation);
  ASSERT_EQ(operation->size(), 1u);
  EXPECT_EQ(operation->front().status, mail_store::kPendingFailed);
  EXPECT_EQ(operation->front().last_error.value_or(""),
            "Mailbox `Old0` is no longer on the server; the change was not applied");
}

// A folder made on the server after the last listing, learnt of by the listing that a
// replayed flag change makes (which writes no mailbox rows): a sync of it by name writes
// its row before any of its messages, and every try stores them.
TEST_F(SyncEngineTest, AFolderFirstListedByAReplayedChangeSyncsByName) {
  append_message("INBOX", message("starred"));
  ASSERT_TRUE(sync("work"));
  imapctl({"create", "Fresh"});
  append_message("Fresh", message("fresh-one"));
  const auto inbox = messages("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  auto flagged = engine_->set_flags_many("work", inbox.front().mailbox_hash, {inbox.front().envelope_hash},
                                         mail_store::FlagChanges{.seen = std::nullopt, .flagged = true});
  ASSERT_TRUE(flagged) << flagged.error().chain_text();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fresh = sync("work", "Fresh");
    ASSERT_TRUE(fresh) << fresh.error().chain_text();
  }
  EXPECT_EQ(subjects("Fresh"), std::set<std::string>{"fresh-one"});
}

// A folder that only moves the daemon replayed put mail into holds only that mail: it
// counts as not synced (so opening it syncs it) until a pass of its own completed.
TEST_F(SyncEngineTest, AFolderThatOnlyHoldsWhatMovesPutThereCountsAsNotSynced) {
  append_message("Archive", message("archived-before"));
  append_message("Archive", message("archived-long-ago"));
  append_message("INBOX", message("to-archive"));
  ASSERT_TRUE(sync("work"));  // the INBOX only; Archive is listed but not synced
  auto synced = [&](const std::string& path) {
    auto listed = store_.list_mailboxes("work");
    EXPECT_TRUE(listed) << listed.error().chain_text();
    for (const auto& mailbox : listed ? *listed : std::vector<mail_store::MailboxRecord>{})
      if (mailbox.path == path) return mailbox.synced;
    ADD_FAILURE() << "no cached mailbox " << path;
    return false;
  };
  EXPECT_TRUE(synced("INBOX"));
  EXPECT_FALSE(synced("Archive"));

  auto moved = engine_->move_message("work", mailbox_hash("INBOX"), "Archive", messages("INBOX").front().envelope_hash);
  ASSERT_TRUE(moved) << moved.error().chain_text();
  EXPECT_EQ(subjects("Archive"), std::set<std::string>{"to-archive"});
  EXPECT_FALSE(synced("Archive"));

  ASSERT_TRUE(sync("work", "Archive"));
  EXPECT_TRUE(synced("Archive"));
  EXPECT_EQ(subjects("Archive"), (std::set<std::string>{"to-archive", "archived-before", "archived-long-ago"}));
}

// A mailbox whose pass fails does not keep the others stale, but the answer is no
// success: it names the mailbox and why. Whether the server refuses the folder (its
// SELECT fails) or the store cannot keep its files (its raw-mail folder is blocked by a
// file, which holds even for root), the same.
TEST_F(SyncEngineTest, AMailboxThatFailsIsReportedAndTheOthersStillSync) {
  struct Case {
    std::string folder;
    std::function<void()> break_it;
    std::function<void()> mend_it;
  };
  const auto server_folder = std::filesystem::path(mail_servers().maildir) / ".Broken";
  const auto local_folder = dir_ / "mail" / "work" / std::to_string(imap::mailbox_hash("Stuck"));
  const std::vector<Case> cases = {
      {"Broken", [&] { std::filesystem::permissions(server_folder, std::filesystem::perms::none); },
       [&] { std::filesystem::permissions(server_folder, std::filesystem::perms::owner_all); }},
      {"Stuck",
       [&] {
         std::filesystem::create_directories(local_folder.parent_path());
         std::ofstream(local_folder) << "in the way";
       },
       [&] { std::filesystem::remove(local_folder); }},
  };
  append_message("INBOX", message("hello"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    imapctl({"create", c.folder});
    append_message(c.folder, message("locked-in-" + c.folder));
    c.break_it();
    LogCapture capture;
    auto report = sync("work", "*");
    c.mend_it();
    EXPECT_EQ(subjects("INBOX"), (std::set<std::string>{"hello"}));
    EXPECT_TRUE(capture.contains(
        "Mailbox sync failed; the other mailboxes go on account=work mailbox=" + c.folder, "sync"));
    ASSERT_FALSE(report) << "mailboxes_synced=" << report->mailboxes_synced;
    const std::string& answer = report.error().message();
    EXPECT_TRUE(answer.starts_with("Syncing 1 of ")) << answer;
    EXPECT_NE(answer.find(" mailboxes failed: `" + c.folder + "`: "), std::string::npos) << answer;

    c.break_it();
    auto alone = sync("work", c.folder);
    c.mend_it();
    ASSERT_FALSE(alone);
    if (c.folder == "Broken") {
      EXPECT_NE(alone.error().chain_text().find(c.folder), std::string::npos) << alone.error().chain_text();
    }

    auto mended = sync("work", "*");
    ASSERT_TRUE(mended) << mended.error().chain_text();
    EXPECT_EQ(subjects(c.folder), std::set<std::string>{"locked-in-" + c.folder});
  }
}

}  // namespace
}  // namespace wrenbox_core::sync
