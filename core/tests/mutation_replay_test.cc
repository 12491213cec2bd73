// Queued changes replayed by the mutation queue's workers through the synchronisation
// engine against a real Dovecot on loopback and a real mail store, checked through an
// independent IMAP client (Python's imaplib). Every test runs in its own process and so
// gets a fresh server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/after_server_change.h"
#include "support/answer_cutting_relay.h"
#include "support/child_program.h"
#include "support/mail_servers.h"
#include "support/mail_store_fixture.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/change_address.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sqlite.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::mutation_queue {
namespace {

using namespace std::chrono_literals;
using account_store::AccountConfig;
using account_store::AccountStore;
using account_store::AccountStoreFile;
using logging::LogCapture;
using testing::append_message;
using testing::eventually;
using testing::LoopbackListener;
using testing::imapctl;
using testing::mail_servers;
using testing::server_flags;
using testing::append_as;
using testing::users_with_one_uidvalidity;

const std::string kInbox = std::to_string(imap::mailbox_hash("INBOX"));

// The UID of the mailbox's message on the server with the subject (its bytes fetched in
// one command); 0 when there is none.
uint64_t server_uid_of(const std::string& mailbox, const std::string& subject) {
  for (const auto& [uid, bytes] : testing::server_messages(mailbox))
    if (bytes.find("Subject: " + subject) != std::string::npos) return uid;
  return 0;
}

std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

// A message as some generators make it: no Message-ID field.
std::string message_without_id(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nNo Message-ID here.\r\n";
}

// The engine's remote operations, with the Unix second at which each attempt of each
// account's envelope started, and its place in the order of all attempts (two attempts
// a moment apart may share a second).
class TimedRemote final : public RemoteOperations {
 public:
  explicit TimedRemote(std::shared_ptr<RemoteOperations> real) : real_(std::move(real)) {}
  // A scripted refusal: every copy into this folder fails as a server's refusal without a
  // reason would, which the real server cannot be made to give on demand.
  void refuse_copies_into(const std::string& folder) {
    refused_destinations_ = {folder, std::to_string(imap::mailbox_hash(folder))};
  }
  static constexpr std::string_view kScriptedRefusal = "IMAP copy failed: the server refused it (scripted)";
  Status set_flags(std::string_view account, std::string_view mailbox, std::string_view envelope,
                   const FlagChanges& changes) override {
    note(account, envelope);
    return real_->set_flags(account, mailbox, envelope, changes);
  }
  Status copy_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    note(account, envelope);
    auto copied = refused_destinations_.contains(std::string(destination)) ? fail(std::string(kScriptedRefusal))
                                                      : real_->copy_message(account, source, destination, envelope);
    note_end(account, envelope);
    return copied;
  }
  Status move_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    note(account, envelope);
    return real_->move_message(account, source, destination, envelope);
  }
  Status delete_message(std::string_view account, std::string_view mailbox, std::string_view envelope) override {
    note(account, envelope);
    return real_->delete_message(account, mailbox, envelope);
  }
  std::vector<int64_t> starts(const std::string& account, const std::string& envelope) {
    std::lock_guard lock(mutex_);
    return starts_[account + "/" + envelope];
  }
  std::vector<uint64_t> order(const std::string& account, const std::string& envelope) {
    std::lock_guard lock(mutex_);
    return order_[account + "/" + envelope];
  }
  // When each attempt of a copy came back (a loaded machine may take seconds over one).
  std::vector<int64_t> ends(const std::string& account, const std::string& envelope) {
    std::lock_guard lock(mutex_);
    return ends_[account + "/" + envelope];
  }

 private:
  void note_end(std::string_view account, std::string_view envelope) {
    std::lock_guard lock(mutex_);
    ends_[std::string(account) + "/" + std::string(envelope)].push_back(mail_store::unix_now());
  }
  void note(std::string_view account, std::string_view envelope) {
    std::lock_guard lock(mutex_);
    const std::string key = std::string(account) + "/" + std::string(envelope);
    starts_[key].push_back(mail_store::unix_now());
    order_[key].push_back(next_++);
  }
  std::shared_ptr<RemoteOperations> real_;
  std::set<std::string> refused_destinations_;  // a folder's name and its hash
  std::mutex mutex_;
  std::map<std::string, std::vector<int64_t>> starts_;
  std::map<std::string, std::vector<int64_t>> ends_;
  std::map<std::string, std::vector<uint64_t>> order_;
  uint64_t next_ = 0;
};

class MutationReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();  // starts the servers and trusts their CA
    ASSERT_TRUE(store_.initialize());
    write_accounts({account("work")});
  }

  static AccountConfig account(const std::string& id, uint16_t imap_port = 0) {
    auto config = testing::harness_account(id);
    if (imap_port != 0) config.imap.server_port = imap_port;
    return config;
  }

  void write_accounts(std::vector<AccountConfig> accounts) {
    AccountStoreFile file;
    file.accounts = std::move(accounts);
    ASSERT_TRUE(accounts_.save_file(file));
  }

  // Appends the messages to INBOX and synchronises every mailbox of the accounts, so the
  // cache knows them; returns subject -> envelope hash of the first account's INBOX.
  std::map<std::string, std::string> seed(const std::vector<std::string>& subjects,
                                          const std::vector<std::string>& account_ids = {"work"}) {
    return seed_into(store_, engine_, subjects, account_ids);
  }
  // For a table of cases each with its own message: the mailbox Later beside Archive, one
  // message a case's subject in INBOX, known to the cache; then the server goes away.
  template <typename Cases>
  std::map<std::string, std::string> seed_cases_with_later_then_go_away(const Cases& cases) {
    imapctl({"create", "Later"});
    std::vector<std::string> subjects;
    for (const auto& c : cases) subjects.push_back(c.subject);
    auto envelopes = seed(subjects);
    testing::stop_imap_server();
    return envelopes;
  }
  // The same into another store, through its own engine.
  static std::map<std::string, std::string> seed_into(const mail_store::MailStore& store,
                                                      const sync::SyncEngine& engine,
                                                      const std::vector<std::string>& subjects,
                                                      const std::vector<std::string>& account_ids = {"work"}) {
    for (const auto& subject : subjects) append_message("INBOX", message(subject));
    for (const auto& id : account_ids) {
      auto synced = engine.sync(id, "*");
      EXPECT_TRUE(synced) << synced.error().chain_text();
    }
    std::map<std::string, std::string> envelopes;
    auto listed = store.list_messages(account_ids.front(), "INBOX", 500, 0, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    if (listed)
      for (const auto& record : *listed) envelopes[record.subject] = record.envelope_hash;
    return envelopes;
  }

  // Points the account at the servers (in cleartext), fills the folder with `count` sample
  // messages and INBOX with one to star, and synchronises every mailbox, with sessions
  // that log out before it returns.
  void seed_folder_and_star(const testing::MailServers& servers, const std::string& folder, size_t count);
  // The same, then the move of each of the folder's messages into Archive queued (the
  // workers not started); their ids.
  std::vector<std::string> seed_and_queue_archives(const testing::MailServers& servers, const std::string& folder,
                                                   size_t count);

  std::optional<mail_store::PendingOperation> operation(const std::string& id) {
    return mail_store::testing::find_pending_operation(store_, id);
  }

  // The lists of the mailboxes show what the server holds there (each message under the
  // key of its UID, and whether it is starred), before and after a synchronisation of
  // every mailbox.
  void expect_lists_show_server(const std::vector<std::string>& mailboxes) {
    for (bool synced : {false, true}) {
      if (synced) {
        auto done = engine_.sync("work", "*");
        ASSERT_TRUE(done) << done.error().chain_text();
      }
      for (const auto& mailbox : mailboxes) {
        SCOPED_TRACE(mailbox + (synced ? " after a sync" : ""));
        std::map<std::string, uint32_t> server;
        for (const auto& [uid, flags] : server_flags(mailbox))
          server[std::to_string(imap::envelope_hash(uid, mailbox))] =
              flags.find("Flagged") != std::string::npos ? imap::flag_bits::flagged : 0;
        std::map<std::string, uint32_t> cache;
        auto cached = store_.list_messages("work", mailbox, 500, 0, std::nullopt);
        ASSERT_TRUE(cached) << cached.error().chain_text();
        for (const auto& record : *cached) cache[record.envelope_hash] = record.flags & imap::flag_bits::flagged;
        EXPECT_EQ(cache, server);
      }
    }
  }

  // The key under which the mailbox's list shows the message with the subject; fails the
  // test unless it shows exactly one.
  std::string shown_key(const std::string& mailbox, const std::string& subject) {
    auto listed = store_.list_messages("work", mailbox, 500, 0, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    if (!listed) return {};
    std::vector<std::string> keys;
    for (const auto& record : *listed)
      if (record.subject == subject) keys.push_back(record.envelope_hash);
    EXPECT_EQ(keys.size(), 1u) << subject << " in " << mailbox;
    return keys.empty() ? std::string() : keys.front();
  }

  bool has_status(const std::string& id, std::string_view status) {
    auto op = operation(id);
    return op && op->status == status;
  }

  // Replays the queue on a fresh engine until none of the changes is queued or running.
  void replay_until_settled(const std::vector<std::string>& ids) {
    sync::SyncEngine engine(store_, accounts_);
    MutationQueue queue(store_, engine);
    ASSERT_TRUE(queue.start());
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->last_error.value_or("");
    queue.stop();
  }

  // Queues a change for each subject with `queue_one` (its id into `ids`, by subject) and
  // replays them until each has ended: first those whose session must not know their
  // message's UID, on a fresh engine, then the others on the engine that synced.
  void replay_cold_then_warm(const std::vector<std::pair<std::string, bool>>& subjects_and_known,
                             const std::function<Result<mail_store::PendingOperation>(const std::string&)>& queue_one,
                             std::map<std::string, std::string>& ids) {
    for (const bool knew : {false, true}) {
      std::vector<std::string> replayed;
      for (const auto& [subject, known] : subjects_and_known) {
        if (known != knew) continue;
        auto queued = queue_one(subject);
        ASSERT_TRUE(queued) << subject << ": " << queued.error().chain_text();
        ids[subject] = queued->id;
        replayed.push_back(queued->id);
      }
      if (!knew) {
        ASSERT_NO_FATAL_FAILURE(replay_until_settled(replayed));
        continue;
      }
      MutationQueue queue(store_, engine_);
      ASSERT_TRUE(queue.start());
      for (const auto& id : replayed)
        ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->last_error.value_or("");
      queue.stop();
    }
  }

  // The server comes back: a sync that reaches it wakes the waiting changes, which then end.
  void bring_server_back_until_ended(const std::vector<std::string>& ids) {
    testing::start_imap_server();
    auto synced = engine_.sync("work", "INBOX");
    ASSERT_TRUE(synced) << synced.error().chain_text();
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->status;
  }

  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
  sync::SyncEngine engine_{store_, accounts_};
};

TEST_F(MutationReplayTest, FlagsCopyMoveAndDeleteReachTheServerThroughTheWakeUp) {
  auto envelopes = seed({"flag", "copy", "move", "delete"});
  ASSERT_EQ(envelopes.size(), 4u);
  MutationQueue queue(store_, engine_);
  LogCapture capture;
  ASSERT_TRUE(queue.start());

  // The workers are idle now; the wake-up, not the 500 ms poll, starts the change.
  auto flagged = queue.enqueue_set_flags("work", kInbox, envelopes["flag"], true, true);
  ASSERT_TRUE(flagged) << flagged.error().chain_text();
  EXPECT_TRUE(eventually([&] { return has_status(flagged->id, "succeeded"); }, 1s));

  auto copied = queue.enqueue_copy_message("work", kInbox, "Archive", envelopes["copy"]);
  auto moved = queue.enqueue_move_message("work", kInbox, "trash", envelopes["move"]);
  auto deleted = queue.enqueue_delete_message("work", kInbox, envelopes["delete"]);
  ASSERT_TRUE(copied) << copied.error().chain_text();
  ASSERT_TRUE(moved) << moved.error().chain_text();
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  for (const auto& id : {copied->id, moved->id, deleted->id})
    ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); })) << operation(id)->last_error.value_or("");

  auto inbox = server_flags("INBOX");
  ASSERT_EQ(inbox.size(), 2u);  // flag and copy stay; move and delete left
  EXPECT_EQ(inbox.begin()->second, "\\Flagged \\Seen");
  EXPECT_EQ(server_flags("Archive").size(), 1u);
  EXPECT_EQ(server_flags("Trash").size(), 1u);
  EXPECT_TRUE(capture.contains("Queued operation id=" + flagged->id + " kind=set_flags account=work mailbox=" +
                                   kInbox + " envelope=" + envelopes["flag"],
                               "mutation"));
  EXPECT_TRUE(capture.contains("Operation succeeded id=" + moved->id + " kind=move_message attempt=1 elapsed_ms=",
                               "mutation"));
  EXPECT_TRUE(capture.contains("Setting flags account=work mailbox=" + kInbox + " envelope=" + envelopes["flag"] +
                                   " ops=[+seen, +flagged]",
                               "sync"));

  // The cache followed the server.
  auto cached = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u);
  auto archive = store_.list_messages("work", "Archive", 500, 0, std::nullopt);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), 1u);
}

// Another device (a second IMAP session) changes one flag of a message, then the user
// changes the other before WrenBox has synchronised: the phone stars a message the user
// then reads here, and the phone marks read one the user then stars. The server's answer
// to the user's change shows both flags; the next synchronisation brings the other
// device's flag into the cache, so the lists show what the server holds.
TEST_F(MutationReplayTest, AFlagAnotherDeviceSetReachesTheCacheAfterTheUserChangesTheOtherFlag) {
  auto envelopes = seed({"starred there, read here", "read there, starred here"});
  ASSERT_EQ(envelopes.size(), 2u);
  const uint64_t starred = server_uid_of("INBOX", "starred there, read here");
  const uint64_t read = server_uid_of("INBOX", "read there, starred here");
  imapctl({"store", "INBOX", std::to_string(starred), "+", "\\Flagged"});
  imapctl({"store", "INBOX", std::to_string(read), "+", "\\Seen"});

  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  auto reading = queue.enqueue_set_flags("work", kInbox, envelopes["starred there, read here"], true, std::nullopt);
  auto starring = queue.enqueue_set_flags("work", kInbox, envelopes["read there, starred here"], std::nullopt, true);
  ASSERT_TRUE(reading) << reading.error().chain_text();
  ASSERT_TRUE(starring) << starring.error().chain_text();
  for (const auto& id : {reading->id, starring->id})
    ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); })) << operation(id)->last_error.value_or("");
  queue.stop();
  auto on_server = server_flags("INBOX");
  EXPECT_EQ(on_server[starred], "\\Flagged \\Seen");
  EXPECT_EQ(on_server[read], "\\Flagged \\Seen");

  auto synced = engine_.sync("work", "INBOX");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  auto cached = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(cached) << cached.error().chain_text();
  ASSERT_EQ(cached->size(), 2u);
  for (const auto& record : *cached)
    EXPECT_EQ(record.flags & (imap::flag_bits::seen | imap::flag_bits::flagged),
              imap::flag_bits::seen | imap::flag_bits::flagged)
        << record.subject;
}

// A message the daemon moved is cached under the place it now has on the server, so a
// change the user makes to it there (before any synchronisation) reaches it, and the
// cache still agrees with the server after the next synchronisation.
TEST_F(MutationReplayTest, ChangesToAMovedMessageReachItInItsNewMailbox) {
  struct Case {
    std::string subject;
    std::string destination;
    mail_store::PendingOperationKind then;
  };
  const std::vector<Case> cases = {
      {"archived-then-starred", "Archive", mail_store::PendingOperationKind::set_flags},
      {"archived-then-deleted", "Archive", mail_store::PendingOperationKind::delete_message},
      {"trashed-then-deleted", "Trash", mail_store::PendingOperationKind::delete_message},
  };
  std::vector<std::string> subjects;
  for (const auto& c : cases) subjects.push_back(c.subject);
  auto envelopes = seed(subjects);
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string destination = std::to_string(imap::mailbox_hash(c.destination));
    auto moved = queue.enqueue_move_message("work", kInbox, c.destination, envelopes[c.subject]);
    ASSERT_TRUE(moved) << moved.error().chain_text();
    ASSERT_TRUE(eventually([&] { return !operation(moved->id)->is_active(); }));
    ASSERT_EQ(operation(moved->id)->status, "succeeded") << operation(moved->id)->last_error.value_or("");

    // The row in the destination names the message's UID there.
    const uint64_t uid = server_uid_of(c.destination, c.subject);
    ASSERT_NE(uid, 0u);
    auto cached = store_.list_messages("work", c.destination, 500, 0, std::nullopt);
    ASSERT_TRUE(cached);
    auto row = std::find_if(cached->begin(), cached->end(), [&](const auto& r) { return r.subject == c.subject; });
    ASSERT_NE(row, cached->end());
    EXPECT_EQ(row->envelope_hash, std::to_string(imap::envelope_hash(uid, c.destination)));

    auto then = c.then == mail_store::PendingOperationKind::set_flags
                    ? queue.enqueue_set_flags("work", destination, row->envelope_hash, std::nullopt, true)
                    : queue.enqueue_delete_message("work", destination, row->envelope_hash);
    ASSERT_TRUE(then) << then.error().chain_text();
    ASSERT_TRUE(eventually([&] { return !operation(then->id)->is_active(); }));
    EXPECT_EQ(operation(then->id)->status, "succeeded") << operation(then->id)->last_error.value_or("");
    if (c.then == mail_store::PendingOperationKind::set_flags)
      EXPECT_NE(server_flags(c.destination)[uid].find("\\Flagged"), std::string::npos);
    else
      EXPECT_EQ(server_uid_of(c.destination, c.subject), 0u);
  }

  // Server and cache agree, also after a synchronisation of every mailbox.
  queue.stop();
  expect_lists_show_server({"INBOX", "Archive", "Trash"});
}

// Archived while the server is away, the message shows in Archive under a key of its own
// there before any move reached the server. What the user then does to it there is
// accepted, waits for the move, and reaches the message under the UID the move gives it.
TEST_F(MutationReplayTest, AChangeToAMessageWhoseMoveIsStillQueuedReachesItAfterTheMove) {
  using Kind = mail_store::PendingOperationKind;
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"archived-then-starred", Kind::set_flags},
      {"archived-then-trashed", Kind::move_message},
      {"archived-then-deleted", Kind::delete_message},
  };
  std::vector<std::string> subjects;
  for (const auto& [subject, kind] : cases) subjects.push_back(subject);
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), cases.size());
  testing::stop_imap_server();
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());

  const std::string archive = std::to_string(imap::mailbox_hash("Archive"));
  std::vector<std::string> ids;
  for (const auto& [subject, kind] : cases) {
    SCOPED_TRACE(subject);
    auto archived = queue.enqueue_move_message("work", kInbox, "Archive", envelopes[subject]);
    ASSERT_TRUE(archived) << archived.error().chain_text();
    // The list shows it in Archive, under a key of its own there.
    auto listed = store_.list_messages("work", "Archive", 500, 0, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().chain_text();
    auto shown = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.subject == subject; });
    ASSERT_NE(shown, listed->end());
    ASSERT_NE(shown->envelope_hash, envelopes[subject]);
    const std::string& shown_as = shown->envelope_hash;
    auto then = kind == Kind::set_flags      ? queue.enqueue_set_flags("work", archive, shown_as, std::nullopt, true)
                : kind == Kind::move_message ? queue.enqueue_move_message("work", archive, "Trash", shown_as)
                                             : queue.enqueue_delete_message("work", archive, shown_as);
    ASSERT_TRUE(then) << then.error().chain_text();
    ids.push_back(archived->id);
    ids.push_back(then->id);
  }
  // A message the list does not show in a mailbox is still refused there.
  auto elsewhere = queue.enqueue_set_flags("work", std::to_string(imap::mailbox_hash("Junk")),
                                           envelopes[cases.front().first], std::nullopt, true);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "No message `" + envelopes[cases.front().first] + "` in mailbox `" +
                                             std::to_string(imap::mailbox_hash("Junk")) + "` for account `work`");

  ASSERT_NO_FATAL_FAILURE(bring_server_back_until_ended(ids));
  for (const auto& id : ids) EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  EXPECT_TRUE(server_flags("INBOX").empty());
  const uint64_t starred = server_uid_of("Archive", "archived-then-starred");
  ASSERT_NE(starred, 0u);
  EXPECT_EQ(server_flags("Archive")[starred], "\\Flagged");
  EXPECT_EQ(server_flags("Archive").size(), 1u);
  EXPECT_NE(server_uid_of("Trash", "archived-then-trashed"), 0u);
  EXPECT_EQ(server_flags("Trash").size(), 1u);
}

// One change of a queue a test lays out: its kind, the mailbox whose list gives its row,
// and the destination of a copy or move.
struct QueuedStep {
  mail_store::PendingOperationKind kind;
  std::string in;
  std::string to = {};
};

// Offline, the user copies a message to Later and then archives it, or archives it and
// moves it back to the INBOX, and then stars or deletes it on the row a list shows. Once
// the server is back each change reaches the copy the user chose: never the copy in Later
// for a change made in Archive (nor the reverse), and the message moved back for one made
// in the INBOX. The server ends as the user asked and the lists show it.
TEST_F(MutationReplayTest, AChangeQueuedBehindACopyOrMoveReachesTheCopyTheUserChose) {
  using Kind = mail_store::PendingOperationKind;
  using Step = QueuedStep;
  struct Case {
    std::string subject;
    std::vector<Step> steps;
    std::map<std::string, std::string> ends;  // where the server holds the message, with its flags
  };
  const Step copy_to_later{Kind::copy_message, "INBOX", "Later"};
  const Step archive{Kind::move_message, "INBOX", "Archive"};
  const Step back_to_inbox{Kind::move_message, "Archive", "INBOX"};
  const std::vector<Case> cases = {
      {"copied-archived-deleted", {copy_to_later, archive, {Kind::delete_message, "Archive"}}, {{"Later", ""}}},
      {"copied-archived-starred",
       {copy_to_later, archive, {Kind::set_flags, "Archive"}},
       {{"Later", ""}, {"Archive", "\\Flagged"}}},
      {"copied-archived-starred-in-later",
       {copy_to_later, archive, {Kind::set_flags, "Later"}},
       {{"Later", "\\Flagged"}, {"Archive", ""}}},
      {"archived-back-deleted", {archive, back_to_inbox, {Kind::delete_message, "INBOX"}}, {}},
      {"archived-back-starred", {archive, back_to_inbox, {Kind::set_flags, "INBOX"}}, {{"INBOX", "\\Flagged"}}},
  };
  const std::vector<std::string> mailboxes = {"INBOX", "Archive", "Later"};
  auto envelopes = seed_cases_with_later_then_go_away(cases);
  ASSERT_EQ(envelopes.size(), cases.size());
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());

  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    for (const auto& step : c.steps) {
      const std::string key = shown_key(step.in, c.subject);
      const std::string in = std::to_string(imap::mailbox_hash(step.in));
      auto queued = step.kind == Kind::copy_message   ? queue.enqueue_copy_message("work", in, step.to, key)
                    : step.kind == Kind::move_message ? queue.enqueue_move_message("work", in, step.to, key)
                    : step.kind == Kind::set_flags    ? queue.enqueue_set_flags("work", in, key, std::nullopt, true)
                                                      : queue.enqueue_delete_message("work", in, key);
      ASSERT_TRUE(queued) << queued.error().chain_text();
      ids.push_back(queued->id);
    }
  }

  ASSERT_NO_FATAL_FAILURE(bring_server_back_until_ended(ids));
  queue.stop();
  for (const auto& id : ids) EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  for (const auto& c : cases) {
    for (const auto& mailbox : mailboxes) {
      SCOPED_TRACE(c.subject + " in " + mailbox);
      std::vector<std::string> held;
      const auto flags = server_flags(mailbox);
      for (const auto& [uid, bytes] : testing::server_messages(mailbox))
        if (bytes.find("Subject: " + c.subject + "\r\n") != std::string::npos) held.push_back(flags.at(uid));
      auto expected = c.ends.find(mailbox);
      EXPECT_EQ(held, expected == c.ends.end() ? std::vector<std::string>{}
                                               : std::vector<std::string>{expected->second});
    }
  }
  expect_lists_show_server(mailboxes);
}

// Two messages are archived into Dest9 while the server is away; the list of Dest9 shows
// each under a key of its own there, and the first is starred at once. The server
// comes back and the moves run; then the second is starred on the row the list gave. The
// star follows the move to the message's place in Dest9 and reaches it there, as one on a
// row of Later does for a message moved on from Dest9 to Later. A row whose message has
// since been deleted is still refused.
TEST_F(MutationReplayTest, AStarOnARowListedWhileAMoveWaitedReachesTheMessageAfterTheMoveRan) {
  imapctl({"create", "Dest9"});
  imapctl({"create", "Later"});
  auto envelopes = seed({"first", "second", "moved-on", "gone"});
  ASSERT_EQ(envelopes.size(), 4u);
  const std::string dest9 = std::to_string(imap::mailbox_hash("Dest9"));
  const std::string later = std::to_string(imap::mailbox_hash("Later"));
  testing::stop_imap_server();
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());

  std::vector<std::string> ids;
  const auto queued = [&](Result<mail_store::PendingOperation> operation) {
    EXPECT_TRUE(operation) << operation.error().chain_text();
    if (operation) ids.push_back(operation->id);
  };
  for (const auto& [subject, envelope] : envelopes) queued(queue.enqueue_move_message("work", kInbox, "Dest9", envelope));
  std::map<std::string, std::string> rows;  // subject -> key the list of Dest9 gave
  for (const char* subject : {"first", "second", "moved-on", "gone"}) {
    rows[subject] = shown_key("Dest9", subject);
    EXPECT_NE(rows[subject], envelopes[subject]) << "listed under a key of its own";
  }
  queued(queue.enqueue_set_flags("work", dest9, rows["first"], std::nullopt, true));
  queued(queue.enqueue_move_message("work", dest9, "Later", rows["moved-on"]));
  const std::string later_row = shown_key("Later", "moved-on");
  queued(queue.enqueue_delete_message("work", dest9, rows["gone"]));
  ASSERT_EQ(ids.size(), 7u);

  ASSERT_NO_FATAL_FAILURE(bring_server_back_until_ended(ids));
  for (const auto& id : ids) ASSERT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  // The rows the lists gave before the moves ran.
  auto second = queue.enqueue_set_flags("work", dest9, rows["second"], std::nullopt, true);
  ASSERT_TRUE(second) << second.error().chain_text();
  auto moved_on = queue.enqueue_set_flags("work", later, later_row, std::nullopt, true);
  ASSERT_TRUE(moved_on) << moved_on.error().chain_text();
  auto gone = queue.enqueue_set_flags("work", dest9, rows["gone"], std::nullopt, true);
  ASSERT_FALSE(gone) << gone->envelope_hash;
  EXPECT_EQ(gone.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(gone.error().message(),
            "No message `" + rows["gone"] + "` in mailbox `" + dest9 + "` for account `work`");
  for (const auto& id : {second->id, moved_on->id})
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->status;
  queue.stop();
  EXPECT_EQ(operation(second->id)->status, "succeeded") << operation(second->id)->last_error.value_or("");
  EXPECT_EQ(operation(moved_on->id)->status, "succeeded") << operation(moved_on->id)->last_error.value_or("");
  EXPECT_EQ(second->envelope_hash,
            std::to_string(imap::envelope_hash(server_uid_of("Dest9", "second"), "Dest9")));

  EXPECT_TRUE(server_flags("INBOX").empty());
  const auto dest9_flags = server_flags("Dest9");
  EXPECT_EQ(dest9_flags.size(), 2u);
  EXPECT_EQ(dest9_flags.at(server_uid_of("Dest9", "first")), "\\Flagged");
  EXPECT_EQ(dest9_flags.at(server_uid_of("Dest9", "second")), "\\Flagged");
  EXPECT_EQ(server_flags("Later"),
            (std::map<uint64_t, std::string>{{server_uid_of("Later", "moved-on"), "\\Flagged"}}));
  expect_lists_show_server({"INBOX", "Dest9", "Later"});
}

// Sequences of changes made while the server is away, each on a message of its own, against
// a model of what the queue will leave: every copy a queued copy or move makes is a row of
// its own under a key of its own, a change names the one copy whose row it was made on (or
// the copy a waiting move took that row's message to), and a restart of the daemon keeps
// all of it. After every step the lists show what the model holds; once the server is back
// every change succeeds, each folder on the server holds what the model says, with its
// stars, and the lists show the server before and after a full sync.
TEST_F(MutationReplayTest, EveryWaitingCopyHasAKeyOfItsOwnAndEachChangeReachesTheCopyItNamed) {
  enum class Do { kCopy, kMove, kDelete, kStar, kStarByFirstKey, kRestart };
  struct Step {
    Do what;
    size_t copy = 0;  // the model's copies of the message in the order they were made; 0 is the original
    std::string to = {};
  };
  struct Case {
    std::string subject;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"copied-archived-last-there-deleted-other-starred",
       {{Do::kCopy, 0, "Archive"}, {Do::kMove, 0, "Archive"}, {Do::kDelete, 0}, {Do::kStar, 1}}},
      {"copied-archived-first-there-deleted-other-starred",
       {{Do::kCopy, 0, "Archive"}, {Do::kMove, 0, "Archive"}, {Do::kDelete, 1}, {Do::kStar, 0}}},
      {"copied-twice-and-moved-into-one-folder",
       {{Do::kCopy, 0, "Later"}, {Do::kCopy, 0, "Later"}, {Do::kMove, 0, "Later"}, {Do::kStar, 2},
        {Do::kDelete, 1}}},
      {"archived-moved-back-starred", {{Do::kMove, 0, "Archive"}, {Do::kMove, 0, "INBOX"}, {Do::kStar, 0}}},
      {"copy-of-a-copy-starred-its-source-deleted",
       {{Do::kCopy, 0, "Later"}, {Do::kCopy, 1, "Archive"}, {Do::kStar, 2}, {Do::kDelete, 1}}},
      {"copied-source-deleted-copy-starred", {{Do::kCopy, 0, "Archive"}, {Do::kDelete, 0}, {Do::kStar, 1}}},
      {"restarts-between",
       {{Do::kCopy, 0, "Later"}, {Do::kRestart}, {Do::kStar, 1}, {Do::kMove, 0, "Archive"}, {Do::kRestart},
        {Do::kStar, 0}}},
      {"starred-by-the-key-listed-before-the-move", {{Do::kMove, 0, "Archive"}, {Do::kStarByFirstKey, 0}}},
      {"archived-copied-back-original-deleted",
       {{Do::kMove, 0, "Archive"}, {Do::kCopy, 0, "INBOX"}, {Do::kDelete, 0}, {Do::kStar, 1}}},
      {"moved-on-twice-copy-left-behind-starred",
       {{Do::kCopy, 0, "Later"}, {Do::kMove, 0, "Archive"}, {Do::kMove, 0, "Later"}, {Do::kStar, 1},
        {Do::kDelete, 0}}},
  };
  const std::vector<std::string> mailboxes = {"INBOX", "Archive", "Later"};
  auto envelopes = seed_cases_with_later_then_go_away(cases);
  ASSERT_EQ(envelopes.size(), cases.size());

  // The daemon's store, engine and queue, made again at a restart over the same files.
  struct Daemon {
    mail_store::MailStore store;
    sync::SyncEngine engine;
    MutationQueue queue;
    Daemon(const mail_store::MailStore& files, const AccountStore& accounts)
        : store(files), engine(store, accounts), queue(store, engine) {}
  };
  const auto start_daemon = [&] {
    auto daemon = std::make_unique<Daemon>(mail_store::MailStore(dir_ / "wrenbox.sqlite3", dir_ / "mail"), accounts_);
    EXPECT_TRUE(daemon->queue.start());
    return daemon;
  };
  auto daemon = start_daemon();

  // The model: each copy of a case's message, where it is, the key its row has there and
  // the keys it had before, and whether it is starred.
  struct Copy {
    std::string mailbox;
    std::string key;
    std::string first_mailbox;
    std::string first_key;
    bool starred = false;
    bool deleted = false;
  };
  const auto hash_of = [](const std::string& mailbox) { return std::to_string(imap::mailbox_hash(mailbox)); };
  // The keys and stars the list of the mailbox shows for the subject.
  const auto listed = [&](const std::string& mailbox, const std::string& subject) {
    std::multimap<std::string, bool> rows;
    auto records = daemon->store.list_messages("work", mailbox, 500, 0, std::nullopt);
    EXPECT_TRUE(records) << records.error().chain_text();
    if (records)
      for (const auto& record : *records)
        if (record.subject == subject)
          rows.emplace(record.envelope_hash, (record.flags & imap::flag_bits::flagged) != 0);
    return rows;
  };
  const auto modelled = [&](const std::vector<Copy>& copies, const std::string& mailbox) {
    std::multimap<std::string, bool> rows;
    for (const auto& copy : copies)
      if (!copy.deleted && copy.mailbox == mailbox) rows.emplace(copy.key, copy.starred);
    return rows;
  };

  std::vector<std::string> ids;
  std::map<std::string, std::vector<Copy>> models;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto& copies = models[c.subject];
    copies.push_back({"INBOX", envelopes[c.subject], "INBOX", envelopes[c.subject]});
    for (const auto& step : c.steps) {
      if (step.what == Do::kRestart) {
        daemon->queue.stop();
        daemon.reset();
        daemon = start_daemon();
        continue;
      }
      Copy& copy = copies.at(step.copy);
      const std::string in = hash_of(copy.mailbox);
      const std::string key = step.what == Do::kStarByFirstKey ? copy.first_key : copy.key;
      const std::string given_in = step.what == Do::kStarByFirstKey ? hash_of(copy.first_mailbox) : in;
      auto& queue = daemon->queue;
      auto queued = step.what == Do::kCopy   ? queue.enqueue_copy_message("work", in, step.to, key)
                    : step.what == Do::kMove ? queue.enqueue_move_message("work", in, step.to, key)
                    : step.what == Do::kDelete
                        ? queue.enqueue_delete_message("work", in, key)
                        : queue.enqueue_set_flags("work", given_in, key, std::nullopt, true);
      ASSERT_TRUE(queued) << "step " << (&step - c.steps.data()) << ": " << queued.error().chain_text();
      ids.push_back(queued->id);
      if (step.what == Do::kCopy || step.what == Do::kMove) {
        // The row the list of the destination shows now and did not before is the new copy's.
        auto before = modelled(copies, step.to);
        auto after = listed(step.to, c.subject);
        for (const auto& [known, starred] : before) {
          auto found = after.find(known);
          if (found != after.end()) after.erase(found);
        }
        ASSERT_EQ(after.size(), 1u) << "one new row in " << step.to;
        if (step.what == Do::kCopy) {
          copies.push_back({step.to, after.begin()->first, step.to, after.begin()->first, copy.starred});
        } else {
          copy.mailbox = step.to;
          copy.key = after.begin()->first;
        }
      } else if (step.what == Do::kDelete) {
        copy.deleted = true;
      } else {
        copy.starred = true;
      }
      for (const auto& mailbox : mailboxes) EXPECT_EQ(listed(mailbox, c.subject), modelled(copies, mailbox)) << mailbox;
    }
    // No two rows of one folder share a key.
    for (const auto& mailbox : mailboxes) {
      std::set<std::string> keys;
      for (const auto& [key, starred] : listed(mailbox, c.subject)) EXPECT_TRUE(keys.insert(key).second) << mailbox;
    }
  }
  // A restart changes none of it.
  daemon->queue.stop();
  daemon.reset();
  daemon = start_daemon();
  for (const auto& c : cases)
    for (const auto& mailbox : mailboxes)
      EXPECT_EQ(listed(mailbox, c.subject), modelled(models[c.subject], mailbox)) << c.subject << " in " << mailbox;

  testing::start_imap_server();
  auto synced = daemon->engine.sync("work", "INBOX");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->status;
  daemon->queue.stop();
  for (const auto& id : ids) EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  for (const auto& c : cases) {
    for (const auto& mailbox : mailboxes) {
      SCOPED_TRACE(c.subject + " in " + mailbox);
      std::multiset<bool> held;
      const auto flags = server_flags(mailbox);
      for (const auto& [uid, bytes] : testing::server_messages(mailbox))
        if (bytes.find("Subject: " + c.subject + "\r\n") != std::string::npos)
          held.insert(flags.at(uid).find("\\Flagged") != std::string::npos);
      std::multiset<bool> expected;
      for (const auto& [key, starred] : modelled(models[c.subject], mailbox)) expected.insert(starred);
      EXPECT_EQ(held, expected);
    }
  }
  expect_lists_show_server(mailboxes);
}

// A queue the version before waiting copies had keys of their own wrote while the server
// was away, each case on a message of its own. That version named every copy of a
// message by its first key: a change made on a row of a folder's list named the message
// there, and was made on the copy put there last. The new version starts over the same
// files: the lists show every copy under a key of its own with the stars that version
// showed, and a change made now on a row reaches that row's copy. Once the server is back
// every change succeeds, each folder on the server holds what the lists showed, and the
// lists show the server before and after a full sync. The same whether that version wrote
// its queue on a file of its own or on one the new version had made before (a user who
// went back to it for a while, and came forward again): its copies and moves carry no key
// either way.
struct OlderQueueFile {
  std::string name;
  bool its_own_layout;  // the file as that version made it; else one the new version made
};

void PrintTo(const OlderQueueFile& file, std::ostream* out) { *out << file.name; }

class OlderQueueTest : public MutationReplayTest, public ::testing::WithParamInterface<OlderQueueFile> {};

TEST_P(OlderQueueTest, AQueueTheVersionBeforeCopyKeysWroteIsMadeAsItsListsShowedIt) {
  using Kind = mail_store::PendingOperationKind;
  using Step = QueuedStep;
  struct Then {
    Kind kind;
    size_t made_by;  // the older step whose copy or move made the copy whose row it is made on
  };
  struct Case {
    std::string subject;
    std::vector<Step> older;
    std::vector<Then> then;
    std::map<std::string, std::multiset<bool>> ends;  // per mailbox, its copies of the message: starred or not
  };
  const Step copy_to_archive{Kind::copy_message, "INBOX", "Archive"};
  const Step copy_to_later{Kind::copy_message, "INBOX", "Later"};
  const Step archive{Kind::move_message, "INBOX", "Archive"};
  const Step star_in_later{Kind::set_flags, "Later"};
  const std::vector<Case> cases = {
      {"copy-of-a-copy-starred",
       {copy_to_archive, {Kind::copy_message, "Archive", "Later"}, star_in_later},
       {},
       {{"INBOX", {false}}, {"Archive", {false}}, {"Later", {true}}}},
      {"archived-moved-on-starred",
       {archive, {Kind::move_message, "Archive", "Later"}, star_in_later},
       {},
       {{"Later", {true}}}},
      {"copied-to-archive-moved-on-starred",
       {copy_to_archive, {Kind::move_message, "Archive", "Later"}, star_in_later},
       {},
       {{"INBOX", {false}}, {"Later", {true}}}},
      {"copied-twice-and-moved-into-one-folder",
       {copy_to_later, copy_to_later, {Kind::move_message, "INBOX", "Later"}},
       {{Kind::set_flags, 1}, {Kind::delete_message, 0}},
       {{"Later", {false, true}}}},
      {"copied-twice-starred-there",
       {copy_to_later, copy_to_later, star_in_later},
       {},
       {{"INBOX", {false}}, {"Later", {false, true}}}},
      {"copied-archived-deleted",
       {copy_to_later, archive, {Kind::delete_message, "Archive"}},
       {},
       {{"Later", {false}}}},
      {"copied-archived-starred",
       {copy_to_later, archive, {Kind::set_flags, "Archive"}},
       {},
       {{"Later", {false}}, {"Archive", {true}}}},
      {"copied-archived-starred-in-later",
       {copy_to_later, archive, star_in_later},
       {},
       {{"Later", {true}}, {"Archive", {false}}}},
      {"archived-back-deleted",
       {archive, {Kind::move_message, "Archive", "INBOX"}, {Kind::delete_message, "INBOX"}},
       {},
       {}},
      {"archived-back-starred",
       {archive, {Kind::move_message, "Archive", "INBOX"}, {Kind::set_flags, "INBOX"}},
       {},
       {{"INBOX", {true}}}},
      {"copy-of-a-copy-starred-its-source-deleted",
       {copy_to_later,
        {Kind::copy_message, "Later", "Archive"},
        {Kind::set_flags, "Archive"},
        {Kind::delete_message, "Later"}},
       {},
       {{"INBOX", {false}}, {"Archive", {true}}}},
      {"copied-source-deleted-copy-starred",
       {copy_to_archive, {Kind::delete_message, "INBOX"}, {Kind::set_flags, "Archive"}},
       {},
       {{"Archive", {true}}}},
      {"moved-on-beside-its-copy-starred-copy-deleted-now",
       {copy_to_later, archive, {Kind::move_message, "Archive", "Later"}, star_in_later},
       {{Kind::delete_message, 0}},
       {{"Later", {true}}}},
      {"archived-starred-there-moved-on",
       {archive, {Kind::set_flags, "Archive"}, {Kind::move_message, "Archive", "Later"}},
       {},
       {{"Later", {true}}}},
      {"copied-then-its-source-starred",
       {copy_to_later, {Kind::set_flags, "INBOX"}},
       {},
       {{"INBOX", {true}}, {"Later", {false}}}},
      {"archived-copied-back-original-deleted",
       {archive,
        {Kind::copy_message, "Archive", "INBOX"},
        {Kind::delete_message, "Archive"},
        {Kind::set_flags, "INBOX"}},
       {},
       {{"INBOX", {true}}}},
  };
  const std::vector<std::string> mailboxes = {"INBOX", "Archive", "Later"};
  const auto hash_of = [](const std::string& mailbox) { return std::to_string(imap::mailbox_hash(mailbox)); };
  auto envelopes = seed_cases_with_later_then_go_away(cases);
  ASSERT_EQ(envelopes.size(), cases.size());

  // That version's queue: its table, and each change as it queued it, named by the
  // message's first key and addressed as the store records the message, numbered by the
  // mailbox whose list gave the row.
  std::vector<std::string> ids;
  {
    auto connection = store_.connect_durable();
    ASSERT_TRUE(connection) << connection.error().chain_text();
    if (GetParam().its_own_layout) ASSERT_TRUE(mail_store::testing::lay_out_queue_without_copy_keys(*connection));
    for (const auto& c : cases) {
      for (size_t i = 0; i < c.older.size(); ++i) {
        const Step& step = c.older[i];
        auto address = mail_store::cached_address(*connection, "work", kInbox, envelopes[c.subject]);
        ASSERT_TRUE(address && *address) << c.subject;
        auto uidvalidity = mail_store::recorded_uidvalidity(*connection, "work", hash_of(step.in));
        ASSERT_TRUE(uidvalidity && *uidvalidity) << step.in;
        const auto& identity = (*address)->identity;
        ASSERT_TRUE(identity) << c.subject;
        const std::string id = c.subject + "-" + std::to_string(i);
        const int64_t now = mail_store::unix_now();
        auto written = connection->run(
            "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
            "destination_mailbox_hash, envelope_hash, flagged, attempts, max_attempts, created_at, updated_at, "
            "next_attempt_at, addressed_origin, addressed_uidvalidity, addressed_message_id, addressed_size, "
            "addressed_server_message_id, addressed_server_size, addressed_internal_date) VALUES (?1, 'work', ?2, "
            "'queued', ?3, ?4, ?5, ?6, ?7, 0, 3, ?8, ?8, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
            id, mail_store::as_str(step.kind), hash_of(step.in), step.to, step.to.empty() ? "" : hash_of(step.to),
            envelopes[c.subject], step.kind == Kind::set_flags ? std::optional<int64_t>(1) : std::nullopt, now,
            (*address)->origin, static_cast<int64_t>(**uidvalidity), (*address)->message_id,
            static_cast<int64_t>(*(*address)->size), identity->message_id, static_cast<int64_t>(identity->size),
            identity->internal_date);
        ASSERT_TRUE(written) << written.error().chain_text();
        ids.push_back(id);
      }
    }
  }

  // The new version starts over the same files, the server still away.
  mail_store::MailStore store(dir_ / "wrenbox.sqlite3", dir_ / "mail");
  auto started = store.initialize();
  ASSERT_TRUE(started) << started.error().chain_text();
  sync::SyncEngine engine(store, accounts_);
  MutationQueue queue(store, engine);
  ASSERT_TRUE(queue.start());
  // The keys and stars the list of the mailbox shows for the subject.
  const auto listed = [&](const std::string& mailbox, const std::string& subject) {
    std::multimap<std::string, bool> rows;
    auto records = store.list_messages("work", mailbox, 500, 0, std::nullopt);
    EXPECT_TRUE(records) << records.error().chain_text();
    if (records)
      for (const auto& record : *records)
        if (record.subject == subject)
          rows.emplace(record.envelope_hash, (record.flags & imap::flag_bits::flagged) != 0);
    return rows;
  };
  const auto no_two_rows_share_a_key = [&](const std::string& subject) {
    for (const auto& mailbox : mailboxes) {
      std::set<std::string> keys;
      for (const auto& [key, starred] : listed(mailbox, subject))
        EXPECT_TRUE(keys.insert(key).second) << subject << " in " << mailbox;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    no_two_rows_share_a_key(c.subject);
    for (const auto& then : c.then) {
      const Step& made = c.older.at(then.made_by);
      const std::string key = mail_store::waiting_copy_key(c.subject + "-" + std::to_string(then.made_by));
      EXPECT_TRUE(listed(made.to, c.subject).contains(key)) << "the row of the copy of step " << then.made_by;
      auto queued = then.kind == Kind::set_flags
                        ? queue.enqueue_set_flags("work", hash_of(made.to), key, std::nullopt, true)
                        : queue.enqueue_delete_message("work", hash_of(made.to), key);
      EXPECT_TRUE(queued) << queued.error().chain_text();
      if (queued) ids.push_back(queued->id);
    }
    no_two_rows_share_a_key(c.subject);
    for (const auto& mailbox : mailboxes) {
      std::multiset<bool> shown;
      for (const auto& [key, starred] : listed(mailbox, c.subject)) shown.insert(starred);
      auto expected = c.ends.find(mailbox);
      EXPECT_EQ(shown, expected == c.ends.end() ? std::multiset<bool>{} : expected->second) << mailbox;
    }
  }

  testing::start_imap_server();
  auto synced = engine.sync("work", "INBOX");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << id << " " << operation(id)->status;
  queue.stop();
  for (const auto& id : ids)
    EXPECT_EQ(operation(id)->status, "succeeded") << id << ": " << operation(id)->last_error.value_or("");

  for (const auto& c : cases) {
    for (const auto& mailbox : mailboxes) {
      SCOPED_TRACE(c.subject + " in " + mailbox);
      std::multiset<bool> held;
      const auto flags = server_flags(mailbox);
      for (const auto& [uid, bytes] : testing::server_messages(mailbox))
        if (bytes.find("Subject: " + c.subject + "\r\n") != std::string::npos)
          held.insert(flags.at(uid).find("\\Flagged") != std::string::npos);
      auto expected = c.ends.find(mailbox);
      EXPECT_EQ(held, expected == c.ends.end() ? std::multiset<bool>{} : expected->second);
    }
  }
  expect_lists_show_server(mailboxes);
}

INSTANTIATE_TEST_SUITE_P(Files, OlderQueueTest,
                         ::testing::Values(OlderQueueFile{"ItsOwnFile", true},
                                           OlderQueueFile{"AFileTheNewVersionMade", false}),
                         [](const ::testing::TestParamInfo<OlderQueueFile>& info) { return info.param.name; });

// A row the list showed before a move was queued (the message in the INBOX; another window
// archives it) still names the message: a change made on it reaches the message where the
// user's own move took it, whether the move waits (the server away) or ran already, and
// is refused at once only when nothing leads to a message any more. The same for marking
// a thread read on the rows its view gave while another window moved one of its messages.
TEST_F(MutationReplayTest, AChangeOnARowListedBeforeAMoveReachesTheMessageWhereverTheMoveTookIt) {
  using Kind = mail_store::PendingOperationKind;
  struct Case {
    std::string subject;
    bool move_ran;  // before the change was made; else the server is away until both wait
    Kind then;
  };
  const std::vector<Case> cases = {
      {"deleted-on-its-inbox-row-while-archiving-waits", false, Kind::delete_message},
      {"starred-on-its-inbox-row-while-archiving-waits", false, Kind::set_flags},
      {"deleted-on-its-inbox-row-after-archiving-ran", true, Kind::delete_message},
      {"starred-on-its-inbox-row-after-archiving-ran", true, Kind::set_flags},
  };
  const auto thread_message = [](const std::string& subject, const std::string& parent, int minute) {
    std::string headers = fmt::format(
        "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: {}\r\nDate: Tue, 2 Jan 2024 10:{:02}:00 "
        "+0000\r\nMessage-ID: <{}@example.org>\r\n",
        subject, minute, subject);
    if (!parent.empty())
      headers += fmt::format("In-Reply-To: <{0}@example.org>\r\nReferences: <{0}@example.org>\r\n", parent);
    return headers + "\r\nHello.\r\n";
  };
  // Two threads of three, read while another window archives the middle message.
  const std::vector<std::string> threads = {"thread-read-while-archiving-waits", "thread-read-after-archiving-ran"};
  for (const auto& thread : threads) {
    append_message("INBOX", thread_message(thread, "", 1));
    append_message("INBOX", thread_message(thread + "-reply", thread, 2));
    append_message("INBOX", thread_message(thread + "-reply-again", thread + "-reply", 3));
  }
  std::vector<std::string> subjects = {"archived-and-deleted-then-starred-on-its-inbox-row"};
  for (const auto& c : cases) subjects.push_back(c.subject);
  auto envelopes = seed(subjects);
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  std::vector<std::string> ids;
  const auto queued = [&](Result<mail_store::PendingOperation> operation) {
    EXPECT_TRUE(operation) << operation.error().chain_text();
    if (operation) ids.push_back(operation->id);
    return operation ? operation->id : std::string();
  };
  const auto ended = [&](const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << operation(id)->status;
  };
  const auto then = [&](const Case& c) {
    return c.then == Kind::set_flags ? queue.enqueue_set_flags("work", kInbox, envelopes[c.subject], std::nullopt, true)
                                     : queue.enqueue_delete_message("work", kInbox, envelopes[c.subject]);
  };
  // The rows of a thread's view, then the middle message archived in another window, then
  // every row of the view marked read.
  const auto read_thread_while_archiving = [&](const std::string& thread, bool wait_for_the_move) {
    const std::string root = shown_key("INBOX", thread);
    auto listed = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
    ASSERT_TRUE(listed);
    auto record = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.envelope_hash == root; });
    ASSERT_NE(record, listed->end());
    auto rows = store_.get_thread("work", record->thread_id, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().chain_text();
    ASSERT_EQ(rows->size(), 3u);
    const std::string archived =
        queued(queue.enqueue_move_message("work", kInbox, "Archive", shown_key("INBOX", thread + "-reply")));
    if (wait_for_the_move) ended(archived);
    for (const auto& row : *rows)
      queued(queue.enqueue_set_flags("work", row.mailbox_hash, row.envelope_hash, true, std::nullopt));
  };

  // With the server there: the moves run before the changes are made.
  for (const auto& c : cases) {
    if (!c.move_ran) continue;
    ended(queued(queue.enqueue_move_message("work", kInbox, "Archive", envelopes[c.subject])));
    queued(then(c));
  }
  ASSERT_NO_FATAL_FAILURE(read_thread_while_archiving(threads[1], true));
  const std::string gone = "archived-and-deleted-then-starred-on-its-inbox-row";
  ended(queued(queue.enqueue_move_message("work", kInbox, "Archive", envelopes[gone])));
  ended(queued(queue.enqueue_delete_message("work", std::to_string(imap::mailbox_hash("Archive")),
                                            shown_key("Archive", gone))));
  for (const auto& id : ids) ended(id);
  // Nothing leads from its INBOX row to a message any more.
  auto refused = queue.enqueue_set_flags("work", kInbox, envelopes[gone], std::nullopt, true);
  ASSERT_FALSE(refused) << refused->envelope_hash;
  EXPECT_EQ(refused.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(refused.error().message(),
            "No message `" + envelopes[gone] + "` in mailbox `" + kInbox + "` for account `work`");

  // With the server away: the moves wait, and the changes with them.
  testing::stop_imap_server();
  for (const auto& c : cases) {
    if (c.move_ran) continue;
    queued(queue.enqueue_move_message("work", kInbox, "Archive", envelopes[c.subject]));
    queued(then(c));
  }
  ASSERT_NO_FATAL_FAILURE(read_thread_while_archiving(threads[0], false));
  ASSERT_NO_FATAL_FAILURE(bring_server_back_until_ended(ids));
  queue.stop();
  for (const auto& id : ids) EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  EXPECT_EQ(server_uid_of("Archive", gone), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(server_uid_of("INBOX", c.subject), 0u);
    const uint64_t archived = server_uid_of("Archive", c.subject);
    if (c.then == Kind::delete_message) {
      EXPECT_EQ(archived, 0u);
    } else {
      ASSERT_NE(archived, 0u);
      EXPECT_EQ(server_flags("Archive").at(archived), "\\Flagged");
    }
  }
  for (const auto& thread : threads) {
    SCOPED_TRACE(thread);
    for (const auto& [mailbox, subject] : std::vector<std::pair<std::string, std::string>>{
             {"INBOX", thread}, {"Archive", thread + "-reply"}, {"INBOX", thread + "-reply-again"}}) {
      const uint64_t uid = server_uid_of(mailbox, subject);
      ASSERT_NE(uid, 0u) << subject << " in " << mailbox;
      EXPECT_EQ(server_flags(mailbox).at(uid), "\\Seen") << subject;
    }
  }
  expect_lists_show_server({"INBOX", "Archive"});
}

TEST_F(MutationReplayTest, CopyIntoAMailboxTheCacheDoesNotKnowHappensOnceAndSucceeds) {
  auto envelopes = seed({"report"});
  // Created on the server since the last synchronisation, so the cache has no row for it
  // and the cache update after the server's copy fails on the foreign key.
  imapctl({"create", "Projects"});
  auto queued = store_.changes().enqueue_pending_operation(mail_store::NewPendingOperation{
      .account_id = "work",
      .kind = mail_store::PendingOperationKind::copy_message,
      .source_mailbox_hash = kInbox,
      .destination_mailbox = "Projects",
      .destination_mailbox_hash = std::to_string(imap::mailbox_hash("Projects")),
      .envelope_hash = envelopes["report"],
  });
  ASSERT_TRUE(queued) << queued.error().chain_text();
  LogCapture capture;
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return !operation(queued->id)->is_active(); }));

  auto done = operation(queued->id);
  EXPECT_EQ(done->status, "succeeded") << done->last_error.value_or("");
  EXPECT_EQ(done->attempts, 1u);
  EXPECT_EQ(server_flags("Projects").size(), 1u);
  EXPECT_EQ(server_flags("INBOX").size(), 1u);
  EXPECT_TRUE(capture.contains("Copying succeeded on the server but the cache update failed; next sync is a full "
                               "pass account=work",
                               "sync"));

  // The next synchronisation brings the copy into the cache.
  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  auto projects = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
  ASSERT_TRUE(projects) << projects.error().chain_text();
  EXPECT_EQ(projects->size(), 1u);
}

// A queued copy or move goes to the folder its destination named when it was queued, never
// to whatever the name finds by the time it runs; a row stored before that folder was
// recorded has only the name, which finds the folder whose path it is.
TEST_F(MutationReplayTest, ACopyOrMoveGoesToTheFolderItsDestinationNamedWhenQueued) {
  for (const std::string folder : {"Clients/Archive", "2024/Archive", "Old mail/Archive", "Clients/Invoices"})
    imapctl({"create", folder});
  auto envelopes = seed({"recorded", "name only"});
  auto recorded = store_.changes().enqueue_move_operation("work", kInbox, "Invoices", envelopes["recorded"]);
  ASSERT_TRUE(recorded) << recorded.error().chain_text();
  EXPECT_EQ(recorded->destination_mailbox_hash, std::to_string(imap::mailbox_hash("Clients/Invoices")));
  // Made before the move ran: the name alone would now find two folders.
  imapctl({"create", "2024/Invoices"});
  auto name_only = store_.changes().enqueue_pending_operation(mail_store::NewPendingOperation{
      .account_id = "work",
      .kind = mail_store::PendingOperationKind::move_message,
      .source_mailbox_hash = kInbox,
      .destination_mailbox = "Archive",
      .envelope_hash = envelopes["name only"],
  });
  ASSERT_TRUE(name_only) << name_only.error().chain_text();

  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  for (const auto& id : {recorded->id, name_only->id}) {
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
  }
  const std::pair<std::string, size_t> expected[] = {
      {"INBOX", 0},        {"Clients/Invoices", 1}, {"2024/Invoices", 0},    {"Archive", 1},
      {"Clients/Archive", 0}, {"2024/Archive", 0},  {"Old mail/Archive", 0},
  };
  for (const auto& [folder, count] : expected) EXPECT_EQ(server_flags(folder).size(), count) << folder;
}

TEST_F(MutationReplayTest, FailingOperationBacksOffHoldsItsMessageAndLetsOtherMessagesAndAccountsProceed) {
  write_accounts({account("work"), account("home")});
  // A copy the server refuses without saying why: a later try may pass, so it is tried
  // again (a message gone from its folder, or a folder gone from the server, by contrast,
  // ends without more tries).
  imapctl({"create", "Doomed"});
  auto envelopes = seed({"stuck", "kept"}, {"work", "home"});
  auto home = store_.list_messages("home", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(home);
  std::string home_kept;
  for (const auto& record : *home)
    if (record.subject == "kept") home_kept = record.envelope_hash;

  auto timed = std::make_shared<TimedRemote>(remote_operations_of(sync::SyncEngine(store_, accounts_)));
  timed->refuse_copies_into("Doomed");
  MutationQueue queue(store_, timed);
  LogCapture capture;
  auto failing = queue.enqueue_copy_message("work", kInbox, "Doomed", envelopes["stuck"]);
  auto held = queue.enqueue_set_flags("work", kInbox, envelopes["stuck"], std::nullopt, true);
  auto passing = queue.enqueue_set_flags("work", kInbox, envelopes["kept"], std::nullopt, true);
  auto other = queue.enqueue_set_flags("home", kInbox, home_kept, true, std::nullopt);
  ASSERT_TRUE(failing && held && passing && other);
  ASSERT_TRUE(queue.start());

  // Another message of "work" and the other account's change go through while the
  // failing change waits for its retry; the later change of its message has not started.
  ASSERT_TRUE(eventually([&] { return has_status(other->id, "succeeded"); }));
  ASSERT_TRUE(eventually([&] { return has_status(passing->id, "succeeded"); }));
  // Queued for its retry, or already in it when the others took long (a loaded machine).
  EXPECT_TRUE(operation(failing->id)->is_active()) << operation(failing->id)->status;
  EXPECT_EQ(operation(held->id)->attempts, 0u);
  EXPECT_EQ(operation(held->id)->status, "queued");

  ASSERT_TRUE(eventually([&] { return has_status(failing->id, "failed"); }));
  auto failed = operation(failing->id);
  EXPECT_EQ(failed->attempts, 3u);
  const std::string not_found(TimedRemote::kScriptedRefusal);
  EXPECT_EQ(failed->last_error, not_found);
  EXPECT_FALSE(failed->final_failure);

  // attempt 1/3 and 2/3 are retried 1 s and 2 s after their failure, then it fails.
  const std::regex retry_line("Operation will retry id=" + failing->id +
                              " kind=copy_message attempt=(\\d)/3 next_attempt_at=(\\d+) error=(.*)");
  std::vector<std::pair<int, int64_t>> retries;
  for (const auto& record : capture.records()) {
    std::smatch match;
    if (record.target == "mutation" && std::regex_match(record.message, match, retry_line)) {
      EXPECT_EQ(record.level, logging::Level::warn);
      EXPECT_EQ(match[3].str(), not_found);
      retries.emplace_back(std::stoi(match[1].str()), std::stoll(match[2].str()));
    }
  }
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].first, 1);
  EXPECT_EQ(retries[1].first, 2);
  // The message's later change may have started since; the first three are this one's.
  auto starts = timed->starts("work", envelopes["stuck"]);
  auto ends = timed->ends("work", envelopes["stuck"]);
  ASSERT_GE(starts.size(), 3u);
  ASSERT_GE(ends.size(), 2u);
  starts.resize(3);
  // The store counts from its own clock, when the failure came back, a moment later.
  EXPECT_GE(retries[0].second - ends[0], 1);
  EXPECT_LE(retries[0].second - ends[0], 2);
  EXPECT_GE(retries[1].second - ends[1], 2);
  EXPECT_LE(retries[1].second - ends[1], 3);
  EXPECT_GE(starts[1], retries[0].second);
  EXPECT_GE(starts[2], retries[1].second);
  // The worker logs the outcome just after it recorded it.
  const std::string failed_line =
      "Operation failed permanently id=" + failing->id + " kind=copy_message attempts=3 elapsed_ms=";
  ASSERT_TRUE(eventually([&] { return capture.count(failed_line) > 0; }));
  EXPECT_EQ(capture.count(failed_line), 1u);

  // Only now does the message's later change run, and reach the message, still in INBOX.
  ASSERT_TRUE(eventually([&] { return has_status(held->id, "succeeded"); })) << operation(held->id)->status;
  EXPECT_EQ(timed->starts("work", envelopes["stuck"]).size(), 4u);
  EXPECT_EQ(server_flags("INBOX").at(server_uid_of("INBOX", "stuck")), "\\Flagged");
  // The other message's change did not wait for the failing one's back-off to run out: it
  // started before that change's last attempt. (Whether it also beat the first retry, a
  // second after the first failure, depends on the machine's load.)
  EXPECT_LT(timed->order("work", envelopes["kept"]).front(), timed->order("work", envelopes["stuck"])[2]);
}

TEST_F(MutationReplayTest, ChangesMadeWhileTheServerIsAwayWaitWithoutAttemptsAndAllReachItWhenItIsBack) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 10; ++i) subjects.push_back("away" + std::to_string(i));
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), 10u);
  testing::stop_imap_server();

  // The queue's engine holds the connection of the seeding sync, which the stop cut: the
  // first change finds it lost, the later ones find the port refusing.
  MutationQueue queue(store_, engine_);
  LogCapture capture;
  ASSERT_TRUE(queue.start());
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    auto starred = queue.enqueue_set_flags("work", kInbox, envelopes[subjects[i]], std::nullopt, true);
    ASSERT_TRUE(starred) << starred.error().chain_text();
    ids.push_back(starred->id);
  }
  auto archived = queue.enqueue_move_message("work", kInbox, "Archive", envelopes[subjects[9]]);
  ASSERT_TRUE(archived) << archived.error().chain_text();
  ids.push_back(archived->id);

  // Three failures to reach the server (1 s and 2 s apart) would have used up the three
  // attempts; the change keeps waiting instead, with no attempt counted.
  ASSERT_TRUE(eventually([&] { return operation(ids.front())->unreachable_waits >= 3; }))
      << operation(ids.front())->status << " " << operation(ids.front())->last_error.value_or("");
  // (A change being tried this moment holds one attempt until the failure gives it back.)
  for (const auto& id : ids) {
    auto waiting = operation(id);
    EXPECT_TRUE(waiting->is_active()) << waiting->status << " " << waiting->last_error.value_or("");
    if (waiting->status == "queued") {
      EXPECT_EQ(waiting->attempts, 0u);
    }
  }
  EXPECT_EQ(capture.count("Operation will retry"), 0u);
  EXPECT_EQ(capture.count("Operation failed permanently"), 0u);
  auto head = operation(ids.front());
  EXPECT_NE(head->last_error.value_or("").find("Connection refused"), std::string::npos) << *head->last_error;
  EXPECT_GE(head->next_attempt_at - head->updated_at, 4);  // 1, 2, then 4 s
  EXPECT_TRUE(capture.contains("Operation waits for the server id=" + ids.front() + " kind=set_flags waits=1 ",
                               "mutation"));

  // The server comes back; the next sync that reaches it makes the waiting change due at
  // once, without sitting out the rest of its wait.
  testing::start_imap_server();
  auto synced = engine_.sync("work", "INBOX");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); })) << operation(id)->last_error.value_or("");
  for (const auto& id : ids) {
    EXPECT_EQ(operation(id)->attempts, 1u);
    EXPECT_EQ(operation(id)->unreachable_waits, 0u);
  }
  auto inbox = server_flags("INBOX");
  ASSERT_EQ(inbox.size(), 9u);
  for (const auto& [uid, flags] : inbox) EXPECT_EQ(flags, "\\Flagged") << uid;
  EXPECT_EQ(server_flags("Archive").size(), 1u);
}

// Changes queued while the server was away, of several shapes (stars and read marks of the
// INBOX, which go together, and moves into Archive), are waiting when the queue starts, the
// server still away. Every change waits, none spends a try, and each still says why in the
// debug log; but the warnings say it once for the account and reason, not once a change:
// a start over thousands of waiting changes wrote thousands of lines.
TEST_F(MutationReplayTest, AStartOverChangesWaitingForTheServerWarnsOfTheWaitOnceNotOnceAChange) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 60; ++i) subjects.push_back("waiting" + std::to_string(i));
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());
  testing::stop_imap_server();
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    const std::string& envelope = envelopes[subjects[i]];
    auto queued = i < 20   ? store_.changes().enqueue_set_flags_operation("work", kInbox, envelope, std::nullopt, true)
                  : i < 40 ? store_.changes().enqueue_set_flags_operation("work", kInbox, envelope, true, std::nullopt)
                           : store_.changes().enqueue_move_operation("work", kInbox, "Archive", envelope);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }

  LogCapture capture;
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return operation(id)->unreachable_waits >= 2; })) << id;
  queue.stop();
  size_t warned = 0;
  for (const auto& record : capture.records())
    if (record.target == "mutation" && record.level <= logging::Level::warn) {
      ++warned;
      EXPECT_NE(record.message.find("wait"), std::string::npos) << record.message;
    }
  // One reason a change's first try met (the cut connection of the seeding sync, or the
  // refused port), once each.
  EXPECT_GE(warned, 1u);
  EXPECT_LE(warned, 2u);
  for (const auto& id : ids) {
    EXPECT_TRUE(capture.contains("Operation waits for the server id=" + id + " ", "mutation")) << id;
    EXPECT_EQ(operation(id)->attempts, 0u) << id;
  }
}

TEST_F(MutationReplayTest, FlagChangesOfOneMailboxGoTogetherAndAGoneMessageFailsAlone) {
  std::vector<std::string> subjects = {"gone"};
  for (int i = 0; i < 20; ++i) subjects.push_back("star" + std::to_string(i));
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), 21u);
  const uint64_t gone_uid = server_uid_of("INBOX", "gone");
  ASSERT_NE(gone_uid, 0u);
  imapctl({"expunge", "INBOX", std::to_string(gone_uid)});
  std::vector<std::string> ids;
  for (const auto& subject : subjects) {
    auto queued = store_.changes().enqueue_set_flags_operation("work", kInbox, envelopes[subject], std::nullopt, true);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  LogCapture capture;
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  for (size_t i = 1; i < ids.size(); ++i)
    ASSERT_TRUE(eventually([&] { return has_status(ids[i], "succeeded"); })) << operation(ids[i])->last_error.value_or("");
  // The 20 whose messages the server lists went to it in one go, on their first attempt;
  // the gone message's change was tried alone and ended there, its message gone for good.
  EXPECT_TRUE(capture.contains("Setting flags account=work mailbox=" + kInbox + " messages=20 ops=[+flagged]", "sync"));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(operation(ids[i])->attempts, 1u);
  ASSERT_TRUE(eventually([&] { return has_status(ids.front(), "failed"); })) << operation(ids.front())->status;
  auto gone = operation(ids.front());
  EXPECT_EQ(gone->attempts, 1u);
  EXPECT_TRUE(gone->last_error.value_or("").starts_with("Setting IMAP flags failed: the message is no longer"))
      << *gone->last_error;
  EXPECT_TRUE(gone->last_error.value_or("").ends_with("in `INBOX` on the server (deleted or moved by another client)"))
      << *gone->last_error;
  auto inbox = server_flags("INBOX");
  ASSERT_EQ(inbox.size(), 20u);
  for (const auto& [uid, flags] : inbox) EXPECT_EQ(flags, "\\Flagged") << uid;
}

// How many commands our client sent the servers so far whose text (after the tag) starts
// with `command` (every command when empty). Our tags are W and a number, after the time
// the record may start with; the independent client's are not.
size_t commands_sent(const testing::MailServers& servers, const std::string& command = {}) {
  const std::string sent = testing::imap_input_recorded(servers);
  const std::regex line("(^|\n)([0-9.]+ )?W[0-9]+ " + command);
  return static_cast<size_t>(std::distance(std::sregex_iterator(sent.begin(), sent.end(), line),
                                           std::sregex_iterator()));
}

// How many messages the servers hold in the mailbox, as the independent client lists them.
size_t messages_on(const testing::MailServers& servers, const std::string& mailbox) {
  std::istringstream lines(testing::imapctl_on(servers, {"uids", mailbox}));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
  return count;
}

// The flags of the mailbox's messages on the servers, as the independent client lists
// them, one line each.
std::string server_flags_on(const testing::MailServers& servers, const std::string& mailbox) {
  std::istringstream lines(testing::imapctl_on(servers, {"uids", mailbox}));
  std::string flags;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) flags += (flags.empty() ? "" : "\n") + line.substr(std::min(line.find(' ') + 1, line.size()));
  return flags;
}

// The account "work" on other servers of the harness, reached in cleartext.
AccountConfig account_on(const testing::MailServers& servers) {
  auto config = testing::harness_account("work");
  config.imap.server_port = servers.imap_port;
  config.imap.use_tls = false;
  return config;
}

void MutationReplayTest::seed_folder_and_star(const testing::MailServers& servers, const std::string& folder,
                                              size_t count) {
  write_accounts({account_on(servers)});
  std::vector<std::pair<std::string, std::string>> seeded;
  for (size_t i = 0; i < count; ++i) seeded.emplace_back(testing::sample_message(static_cast<int>(i)), "");
  testing::seed_maildir_on(servers, folder, seeded);
  testing::seed_maildir_on(servers, "INBOX", {{message("star me"), ""}});
  sync::SyncEngine seeding(store_, accounts_);  // its sessions log out at the end of the call
  ASSERT_TRUE(seeding.sync("work", "*"));
}

std::vector<std::string> MutationReplayTest::seed_and_queue_archives(const testing::MailServers& servers,
                                                                     const std::string& folder, size_t count) {
  std::vector<std::string> ids;
  seed_folder_and_star(servers, folder, count);
  const std::string source = std::to_string(imap::mailbox_hash(folder));
  auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
  EXPECT_TRUE(listed) << listed.error().chain_text();
  if (!listed) return ids;
  EXPECT_EQ(listed->size(), count);
  for (const auto& record : *listed) {
    auto queued = store_.changes().enqueue_move_operation("work", source, "Archive", record.envelope_hash);
    EXPECT_TRUE(queued) << queued.error().chain_text();
    if (queued) ids.push_back(queued->id);
  }
  return ids;
}

// Counts the commits made on the store's writer connection, where every write of the store
// is made, while it lives.
class StoreCommits {
 public:
  explicit StoreCommits(const mail_store::MailStore& store) : store_(store) { hook(&StoreCommits::count, &commits_); }
  ~StoreCommits() { hook(nullptr, nullptr); }
  uint64_t count() const { return commits_.load(); }

 private:
  static int count(void* commits) {
    ++*static_cast<std::atomic<uint64_t>*>(commits);
    return 0;  // the commit goes on
  }
  void hook(int (*callback)(void*), void* data) {
    auto writer = store_.connect_writer();
    ASSERT_TRUE(writer) << writer.error().chain_text();
    sqlite3_commit_hook(writer->handle(), callback, data);
  }
  const mail_store::MailStore& store_;
  std::atomic<uint64_t> commits_{0};
};

// Copies, moves and deletes of many messages of one folder go to the server as one command
// for them all (per chunk of 500 UIDs), on a server with MOVE and UIDPLUS and on one
// without, where a move is a copy, a \Deleted and an expunge: the commands a replay sends
// are counted in the server's own record of the sessions.
TEST_F(MutationReplayTest, ChangesOfManyMessagesOfOneFolderGoToTheServerAsOneCommandNotOnePerMessage) {
  constexpr size_t kMessages = 40;
  struct Case {
    std::string name;
    const testing::MailServers& servers;
    mail_store::PendingOperationKind kind;
    std::map<std::string, size_t> commands;  // command -> how many the replay sent
    size_t left_in_folder;
    size_t archived;
  };
  using Kind = mail_store::PendingOperationKind;
  const auto& full = testing::mail_servers_recording();
  const auto& bare = testing::mail_servers_without_uidplus();
  const std::vector<Case> cases = {
      {"MoveFull", full, Kind::move_message, {{"UID MOVE", 1}, {"UID COPY", 0}, {"UID STORE", 0}}, 0, kMessages},
      {"CopyFull", full, Kind::copy_message, {{"UID COPY", 1}, {"UID MOVE", 0}}, kMessages, kMessages},
      {"DeleteFull", full, Kind::delete_message, {{"UID STORE", 1}, {"UID EXPUNGE", 1}}, 0, 0},
      {"MoveBare", bare, Kind::move_message, {{"UID COPY", 1}, {"UID MOVE", 0}, {"UID STORE", 1}, {"EXPUNGE", 1}},
       0, kMessages},
      {"CopyBare", bare, Kind::copy_message, {{"UID COPY", 1}}, kMessages, kMessages},
      {"DeleteBare", bare, Kind::delete_message, {{"UID STORE", 1}, {"EXPUNGE", 1}}, 0, 0},
  };
  std::map<const testing::MailServers*, size_t> archived;  // in each servers' Archive so far
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write_accounts({account_on(test.servers)});
    std::vector<std::pair<std::string, std::string>> seeded;
    for (size_t i = 0; i < kMessages; ++i)
      seeded.emplace_back(testing::sample_message(static_cast<int>(i)), "");
    testing::seed_maildir_on(test.servers, test.name, seeded);
    {
      sync::SyncEngine seeding(store_, accounts_);  // its sessions log out at the end of the scope
      ASSERT_TRUE(seeding.sync("work", "*"));
    }
    const std::string folder = std::to_string(imap::mailbox_hash(test.name));
    std::vector<std::string> ids;
    auto listed = store_.list_messages("work", test.name, 500, 0, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().chain_text();
    ASSERT_EQ(listed->size(), kMessages);
    for (const auto& record : *listed) {
      auto queued = test.kind == Kind::delete_message
                        ? store_.changes().enqueue_delete_operation("work", folder, record.envelope_hash)
                        : store_.changes().enqueue_copy_or_move_operation("work", folder, "Archive",
                                                                          record.envelope_hash, test.kind);
      ASSERT_TRUE(queued) << queued.error().chain_text();
      ids.push_back(queued->id);
    }
    std::map<std::string, size_t> before;
    for (const auto& [command, count] : test.commands) before[command] = commands_sent(test.servers, command);
    const size_t all_before = commands_sent(test.servers);
    ASSERT_NO_FATAL_FAILURE(replay_until_settled(ids));
    for (const auto& id : ids) {
      EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
      EXPECT_EQ(operation(id)->attempts, 1u);
    }
    for (const auto& [command, count] : test.commands)
      EXPECT_EQ(commands_sent(test.servers, command) - before[command], count) << command;
    // A few commands for the whole batch (login, listings, the identity check, the marks,
    // the change itself), not one or more per message.
    EXPECT_LE(commands_sent(test.servers) - all_before, 20u);
    EXPECT_EQ(messages_on(test.servers, test.name), test.left_in_folder);
    archived[&test.servers] += test.archived;
    EXPECT_EQ(messages_on(test.servers, "Archive"), archived[&test.servers]);
    auto cached = store_.list_messages("work", test.name, 500, 0, std::nullopt);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), test.left_in_folder) << "the cache follows the server";
  }
}

// A batch of copies on a server without UIDPLUS, which says nothing of where the copies
// went (the test Dovecot with UIDPLUS taken out of its list; the client does not take such
// a server at its COPYUID word): their places are found in one look at the destination (a
// listing of its new UIDs and a fetch of the headers of those that may be the copies), and
// the batch is recorded in a few writes of the store, not one or more per message. Counted
// in the server's record of the sessions and in the commits of the store's one writer.
TEST_F(MutationReplayTest, CopiesWithoutUidplusArePlacedInOneLookAndRecordedInAFewStoreWrites) {
  constexpr size_t kCopies = 60;
  const auto& servers = testing::mail_servers_without_uidplus();
  write_accounts({account_on(servers)});
  std::vector<std::pair<std::string, std::string>> seeded;
  for (size_t i = 0; i < kCopies; ++i) seeded.emplace_back(testing::sample_message(static_cast<int>(i)), "");
  // Two messages alike but for their flags: their copies are told apart by their order.
  seeded.emplace_back(message("twin"), "F");
  seeded.emplace_back(message("twin"), "");
  testing::seed_maildir_on(servers, "Copies", seeded);
  {
    sync::SyncEngine seeding(store_, accounts_);
    ASSERT_TRUE(seeding.sync("work", "*"));
  }
  const std::string folder = std::to_string(imap::mailbox_hash("Copies"));
  auto listed = store_.list_messages("work", "Copies", 500, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_EQ(listed->size(), seeded.size());
  std::vector<std::string> ids;
  for (const auto& record : *listed) {
    auto queued = store_.changes().enqueue_copy_operation("work", folder, "Archive", record.envelope_hash);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  const size_t before = commands_sent(servers);
  const size_t copies_before = commands_sent(servers, "UID COPY");
  LogCapture capture;
  uint64_t writes = 0;
  {
    StoreCommits commits(store_);
    ASSERT_NO_FATAL_FAILURE(replay_until_settled(ids));
    writes = commits.count();
  }
  for (const auto& id : ids) {
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
    EXPECT_EQ(operation(id)->attempts, 1u);
  }
  EXPECT_EQ(commands_sent(servers, "UID COPY") - copies_before, 1u);
  EXPECT_LE(commands_sent(servers) - before, 20u);
  // The claims, the marks, the cache, the outcome.
  EXPECT_LE(writes, 10u);
  EXPECT_EQ(capture.count("place in the destination is unknown"), 0u);
  EXPECT_EQ(capture.count("in the destination are unknown"), 0u);

  // The cache holds each copy under its place on the server, with its own flags.
  std::map<std::string, std::string> on_server;  // envelope hash -> flags
  std::istringstream lines(testing::imapctl_on(servers, {"uids", "Archive"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    on_server[std::to_string(imap::envelope_hash(std::stoull(line.substr(0, space)), "Archive"))] =
        space == std::string::npos ? "" : line.substr(space + 1);
  }
  ASSERT_EQ(on_server.size(), seeded.size());
  auto cached = store_.list_messages("work", "Archive", 500, 0, std::nullopt);
  ASSERT_TRUE(cached) << cached.error().chain_text();
  ASSERT_EQ(cached->size(), seeded.size());
  for (const auto& record : *cached) {
    ASSERT_TRUE(on_server.contains(record.envelope_hash)) << record.subject;
    EXPECT_EQ(on_server[record.envelope_hash].find("\\Flagged") != std::string::npos,
              (record.flags & imap::flag_bits::flagged) != 0)
        << record.subject;
  }
}

// A star queued right after a thousand archives of one folder waits for the three commands
// that move them (500 UIDs each), not for a thousand: its STORE follows the third UID MOVE.
TEST_F(MutationReplayTest, AStarQueuedAfterAThousandArchivesWaitsForThreeCommandsNotAThousand) {
  constexpr size_t kArchives = 1010;
  const auto& servers = testing::mail_servers_recording();
  seed_folder_and_star(servers, "Bulk", kArchives);
  const std::string bulk = std::to_string(imap::mailbox_hash("Bulk"));
  std::vector<std::string> ids;
  {
    auto connection = store_.connect();
    ASSERT_TRUE(connection);
    auto query = connection->prepare(
        "SELECT envelope_hash FROM messages WHERE account_id = 'work' AND mailbox_hash = ?1 ORDER BY envelope_hash");
    ASSERT_TRUE(query);
    query->bind(1, bulk);
    for (auto row = query->step(); row && *row; row = query->step()) {
      auto queued = store_.changes().enqueue_move_operation("work", bulk, "Archive", *query->column_text(0));
      ASSERT_TRUE(queued) << queued.error().chain_text();
      ids.push_back(queued->id);
    }
  }
  ASSERT_EQ(ids.size(), kArchives);
  auto inbox = store_.list_messages("work", "INBOX", 10, 0, std::nullopt);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  auto star = store_.changes().enqueue_set_flags_operation("work", kInbox, inbox->front().envelope_hash,
                                                           std::nullopt, true);
  ASSERT_TRUE(star) << star.error().chain_text();
  ids.push_back(star->id);
  // More changes than one page of the queue's listing: counted in the table itself.
  auto changes_with_status = [&](const std::string& status) -> size_t {
    auto connection = store_.connect();
    if (!connection) return 0;
    auto query = connection->prepare("SELECT COUNT(*) FROM pending_operations WHERE status = ?1");
    if (!query) return 0;
    query->bind(1, status);
    auto row = query->step();
    return row && *row ? static_cast<size_t>(query->column_int64(0).value_or(0)) : 0;
  };
  {
    sync::SyncEngine engine(store_, accounts_);
    MutationQueue queue(store_, engine);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return changes_with_status("queued") + changes_with_status("running") == 0; }, 120s));
    queue.stop();
  }
  EXPECT_EQ(changes_with_status("succeeded"), ids.size());
  EXPECT_EQ(messages_on(servers, "Archive"), kArchives);
  EXPECT_EQ(server_flags_on(servers, "INBOX"), "\\Flagged");

  // In the order the server got them: three moves, then the star.
  const std::string sent = testing::imap_input_recorded(servers);
  const std::regex ours(R"((?:^|\n)(?:[0-9.]+ )?W[0-9]+ (UID MOVE|UID STORE [0-9:,]+ \+FLAGS \(\\Flagged\)))");
  std::vector<std::string> order;
  for (auto it = std::sregex_iterator(sent.begin(), sent.end(), ours); it != std::sregex_iterator(); ++it)
    order.push_back((*it)[1].str().starts_with("UID MOVE") ? "move" : "star");
  EXPECT_EQ(order, (std::vector<std::string>{"move", "move", "move", "star"}));
}

// Archives of one folder and a star, all made while the server is away: each waits for it
// without an attempt counted and, once it answers again, they go to it together as changes
// made while it was there do: a few commands for the whole catch-up (the moves in one UID
// MOVE per chunk of 500 UIDs), not several per message with a check of each for being done
// already. Counted in the server's own record of the sessions.
TEST_F(MutationReplayTest, ChangesMadeWhileTheServerWasAwayGoTogetherOnceItIsBack) {
  constexpr size_t kArchives = 40;
  const auto& servers = testing::mail_servers_recording();
  // All queued before the workers start, so they find the server away together.
  std::vector<std::string> ids = seed_and_queue_archives(servers, "Away", kArchives);
  ASSERT_EQ(ids.size(), kArchives);
  auto inbox = store_.list_messages("work", "INBOX", 10, 0, std::nullopt);
  ASSERT_TRUE(inbox) << inbox.error().chain_text();
  ASSERT_EQ(inbox->size(), 1u);

  testing::stop_imap_server(servers);
  size_t before = 0;
  size_t moves_before = 0;
  auto star =
      store_.changes().enqueue_set_flags_operation("work", kInbox, inbox->front().envelope_hash, std::nullopt, true);
  ASSERT_TRUE(star) << star.error().chain_text();
  ids.push_back(star->id);
  {
    sync::SyncEngine engine(store_, accounts_);
    MutationQueue queue(store_, engine);
    ASSERT_TRUE(queue.start());
    // Every change found the server away and waits, its attempt given back.
    ASSERT_TRUE(eventually([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        auto waiting = operation(id);
        return waiting->status == "queued" && waiting->unreachable_waits >= 1 && waiting->attempts == 0;
      });
    }));
    for (const auto& id : ids) EXPECT_FALSE(operation(id)->outcome_unknown) << "the server was never asked";

    before = commands_sent(servers);
    moves_before = commands_sent(servers, "UID MOVE");
    testing::start_imap_server(servers);
    // The queue finds the server again at its next try, with nothing else to wake it.
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); }, 60s)) << operation(id)->last_error.value_or("");
    queue.stop();
  }
  for (const auto& id : ids) EXPECT_EQ(operation(id)->attempts, 1u);
  EXPECT_EQ(commands_sent(servers, "UID MOVE") - moves_before, 1u);
  // Logging in again, the listings, the identity check, the marks, the move and the star:
  // a few commands for all of them, not one or more per message.
  EXPECT_LE(commands_sent(servers) - before, 30u);
  EXPECT_EQ(messages_on(servers, "Away"), 0u);
  EXPECT_EQ(messages_on(servers, "Archive"), kArchives);
  EXPECT_EQ(server_flags_on(servers, "INBOX"), "\\Flagged");
}

// Another program holds the store (a second real SQLite connection with its write lock)
// as a batch of archives begins, past the store's busy wait, so the batch's own write
// before the server is asked fails. The batch is given back whole, as one that found the
// server away is, and goes whole once the store is free: one UID MOVE for all of them,
// not one per message each with a check for being done already. The hold is taken through
// the test hook AroundServerChange, as nothing holds a store at that moment on demand.
TEST_F(MutationReplayTest, ABatchThatMetTheStoreHeldGoesWholeOnceTheStoreIsFree) {
  constexpr size_t kArchives = 40;
  const auto& servers = testing::mail_servers_recording();
  const std::vector<std::string> ids = seed_and_queue_archives(servers, "Held", kArchives);
  ASSERT_EQ(ids.size(), kArchives);
  const size_t before = commands_sent(servers);
  const size_t moves_before = commands_sent(servers, "UID MOVE");

  // The other program: its write lock taken as the first batch is handed to the server
  // side, and let go once that batch has come back.
  std::mutex other_mutex;  // guards other, handed and first_made: each worker calls the hooks
  std::optional<sqlite::Connection> other;
  int handed = 0;
  bool first_made = true;
  const auto hold = [&] {
    std::lock_guard lock(other_mutex);
    if (handed++ != 0) return;
    auto opened = sqlite::Connection::open(store_.database_file(), SQLITE_OPEN_READWRITE, nullptr);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    ASSERT_TRUE(opened->set_busy_timeout(60000));
    ASSERT_TRUE(opened->execute("BEGIN IMMEDIATE"));
    other = std::move(*opened);
  };
  const auto let_go = [&](bool made) {
    std::lock_guard lock(other_mutex);
    if (!other) return;
    first_made = made;
    ASSERT_TRUE(other->execute("ROLLBACK"));
    other.reset();
  };
  {
    sync::SyncEngine engine(store_, accounts_);
    MutationQueue queue(store_, std::make_shared<testing::AroundServerChange>(remote_operations_of(engine), hold,
                                                                              let_go));
    ASSERT_TRUE(queue.start());
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }, 120s)) << operation(id)->last_error.value_or("");
    queue.stop();
  }
  EXPECT_FALSE(first_made) << "the first batch met the store held";
  for (const auto& id : ids) {
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
    EXPECT_EQ(operation(id)->attempts, 1u) << "a store held by another program is no attempt of the change";
  }
  EXPECT_EQ(commands_sent(servers, "UID MOVE") - moves_before, 1u);
  EXPECT_LE(commands_sent(servers) - before, 30u);
  EXPECT_EQ(messages_on(servers, "Held"), 0u);
  EXPECT_EQ(messages_on(servers, "Archive"), kArchives);
}

// A folder where the user may read and mark read but change nothing else (a shared or
// read-only folder: Dovecot's ACL "lrs", which it applies to the owner too). The server
// answers a STORE of another flag, and the expunge of a delete, with OK and keeps the
// message as it was. Each such change fails at once and for good, in the user's words,
// with the server untouched and the cache showing what the server holds; marking read
// still works.
TEST_F(MutationReplayTest, ChangesAReadOnlyFolderKeepsFromTheUserFailForGoodAndTheCacheShowsTheServer) {
  const auto& acl = testing::mail_servers_with_read_only_folder();
  const std::string folder = "ReadOnly";
  // The restriction holds for this login: only \Seen may change there.
  ASSERT_EQ(testing::imapctl_on(acl, {"permanentflags", folder}), "\\Seen\n");
  auto config = account("work");
  config.imap.server_port = acl.imap_port;
  config.imap.use_tls = false;
  write_accounts({config});
  const std::vector<std::string> subjects = {"star", "unstar", "delete", "batch1", "batch2", "batch3", "read"};
  std::vector<std::pair<std::string, std::string>> seeded;
  for (const auto& subject : subjects) seeded.emplace_back(message(subject), subject == "unstar" ? "F" : "");
  testing::seed_maildir_on(acl, folder, seeded);
  auto on_server = [&] {  // envelope hash -> flags
    std::map<std::string, std::string> flags;
    std::istringstream lines(testing::imapctl_on(acl, {"uids", folder}));
    for (std::string line; std::getline(lines, line);) {
      const size_t space = std::min(line.find(' '), line.size());
      flags[std::to_string(imap::envelope_hash(std::stoull(line.substr(0, space)), folder))] =
          line.substr(std::min(space + 1, line.size()));
    }
    return flags;
  };
  auto in_cache = [&] {  // envelope hash -> flags, as the lists show them
    std::map<std::string, std::string> flags;
    auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    if (listed)
      for (const auto& record : *listed) {
        const bool flagged = (record.flags & imap::flag_bits::flagged) != 0;
        const bool seen = (record.flags & imap::flag_bits::seen) != 0;
        flags[record.envelope_hash] =
            std::string(flagged ? "\\Flagged" : "") + (flagged && seen ? " " : "") + (seen ? "\\Seen" : "");
      }
    return flags;
  };
  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  const auto before = on_server();
  ASSERT_EQ(before.size(), subjects.size());
  ASSERT_EQ(in_cache(), before);
  std::map<std::string, std::string> envelope;  // subject -> envelope hash
  auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  for (const auto& record : *listed) envelope[record.subject] = record.envelope_hash;
  const std::string box = std::to_string(imap::mailbox_hash(folder));

  // Queued before the workers start, so the three alike go to the server as one batch.
  struct Case {
    std::string subject;
    std::string reason;  // empty: the change is made
  };
  const std::vector<Case> cases = {
      {"star", "Setting IMAP flags failed: this folder does not let you star messages"},
      {"unstar", "Setting IMAP flags failed: this folder does not let you unstar messages"},
      {"delete", "IMAP delete failed: this folder does not let you delete messages"},
      {"batch1", "Setting IMAP flags failed: this folder does not let you star messages"},
      {"batch2", "Setting IMAP flags failed: this folder does not let you star messages"},
      {"batch3", "Setting IMAP flags failed: this folder does not let you star messages"},
      {"read", ""},
  };
  auto& changes = store_.changes();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto queued = c.subject == "delete" ? changes.enqueue_delete_operation("work", box, envelope[c.subject])
                  : c.subject == "star" ? changes.enqueue_set_flags_operation("work", box, envelope[c.subject],
                                                                               std::nullopt, true)
                  : c.subject == "unstar" ? changes.enqueue_set_flags_operation("work", box, envelope[c.subject],
                                                                                 std::nullopt, false)
                  : c.subject == "read" ? changes.enqueue_set_flags_operation("work", box, envelope[c.subject], true,
                                                                               std::nullopt)
                                        : changes.enqueue_set_flags_operation("work", box, envelope[c.subject], true,
                                                                               true);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  // What the lists show while the changes wait: as if they were made.
  EXPECT_EQ(in_cache().size(), subjects.size() - 1);
  LogCapture capture;
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].subject);
    const std::string_view ending = cases[i].reason.empty() ? "succeeded" : "failed";
    ASSERT_TRUE(eventually([&] { return has_status(ids[i], ending); })) << operation(ids[i])->status;
    auto done = operation(ids[i]);
    EXPECT_EQ(done->attempts, 1u);  // never tried again
    EXPECT_EQ(done->last_error.value_or(""), cases[i].reason);
    EXPECT_EQ(done->final_failure, !cases[i].reason.empty());
  }
  EXPECT_TRUE(capture.contains("Setting flags account=work mailbox=" + box + " messages=3 ops=[+seen, +flagged]",
                               "sync"));
  queue.stop();

  // The server holds what it held, but for the message marked read; the cache, with no
  // synchronisation since, shows exactly that: the stars as they were, the message back.
  auto expected = before;
  expected[envelope["read"]] = "\\Seen";
  EXPECT_EQ(on_server(), expected);
  EXPECT_EQ(in_cache(), expected);
  auto again = engine_.sync("work", "*");
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(in_cache(), expected);
}

// The desktop's Delete of a message in a folder the user may read but not change is a
// move to Trash, which the server refuses with a code that says no retry can change it
// (Dovecot: NO [NOPERM]). The change fails at its first attempt and for good, in the user's
// words with the server's after them; the server and the cache keep the message where it is.
TEST_F(MutationReplayTest, AMoveTheServerRefusesForGoodFailsAtOnceAndTheCacheShowsTheServer) {
  const auto& acl = testing::mail_servers_with_read_only_folder();
  const std::string folder = "ReadOnly";
  auto config = account("work");
  config.imap.server_port = acl.imap_port;
  config.imap.use_tls = false;
  write_accounts({config});
  testing::seed_maildir_on(acl, folder, {{message("to trash"), ""}});
  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_EQ(listed->size(), 1u);
  const std::string box = std::to_string(imap::mailbox_hash(folder));
  auto queued = store_.changes().enqueue_move_operation("work", box, "Trash", listed->front().envelope_hash);
  ASSERT_TRUE(queued) << queued.error().chain_text();

  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return has_status(queued->id, "failed"); })) << operation(queued->id)->status;
  queue.stop();
  auto failed = operation(queued->id);
  EXPECT_EQ(failed->attempts, 1u);
  EXPECT_TRUE(failed->final_failure);
  EXPECT_TRUE(failed->last_error.value_or("").starts_with(
      "IMAP copy/move failed: this folder does not let you move messages out of it; the server answered UID MOVE "
      "with NO [NOPERM] "))
      << failed->last_error.value_or("");

  EXPECT_NE(testing::imapctl_on(acl, {"uids", folder}), "");
  EXPECT_EQ(testing::imapctl_on(acl, {"uids", "Trash"}), "");
  for (bool after_sync : {false, true}) {
    SCOPED_TRACE(after_sync ? "after a synchronisation" : "before any synchronisation");
    if (after_sync) {
      ASSERT_TRUE(engine_.sync("work", "*"));
    }
    auto here = store_.list_messages("work", folder, 500, 0, std::nullopt);
    auto trash = store_.list_messages("work", "Trash", 500, 0, std::nullopt);
    ASSERT_TRUE(here && trash);
    EXPECT_EQ(here->size(), 1u);
    EXPECT_TRUE(trash->empty());
  }
}

// Another client took the messages away behind the cache's back. The changes the user
// made to them fail, and the rows leave the list (and can no longer be opened) as soon as
// they do, not at the mailbox's next full pass.
TEST_F(MutationReplayTest, AChangeThatFindsItsMessageGoneTakesItsRowOffTheListAtOnce) {
  using Kind = mail_store::PendingOperationKind;
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"gone-starred", Kind::set_flags},
      {"gone-archived", Kind::move_message},
  };
  std::vector<std::string> subjects = {"stays"};
  for (const auto& [subject, kind] : cases) subjects.push_back(subject);
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), 3u);
  for (const auto& [subject, kind] : cases)
    imapctl({"expunge", "INBOX", std::to_string(server_uid_of("INBOX", subject))});

  MutationQueue queue(store_, engine_);
  LogCapture capture;
  ASSERT_TRUE(queue.start());
  std::vector<std::string> ids;
  for (const auto& [subject, kind] : cases) {
    // (A delete of a gone message fails the same way: see the test after this one.)
    auto queued = kind == Kind::set_flags
                      ? queue.enqueue_set_flags("work", kInbox, envelopes[subject], std::nullopt, true)
                      : queue.enqueue_move_message("work", kInbox, "Archive", envelopes[subject]);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_TRUE(eventually([&] { return has_status(ids[i], "failed"); })) << operation(ids[i])->status;
    // The worker dropped the row before it recorded the failure, and logged it.
    ASSERT_TRUE(eventually([&] {
      return capture.contains("Message is no longer on the server; dropped its cached row account=work mailbox=" +
                                  kInbox + " envelope=" + envelopes[cases[i].first],
                              "mutation");
    }));
    EXPECT_FALSE(store_.get_message("work", envelopes[cases[i].first]));
  }
  // No sync ran: the list shows only the message the server still has, and so do the counts.
  auto listed = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().subject, "stays");
  auto mailboxes = store_.list_mailboxes("work");
  ASSERT_TRUE(mailboxes);
  for (const auto& mailbox : *mailboxes) {
    if (mailbox.hash == kInbox) {
      EXPECT_EQ(mailbox.total, 1u);
    }
  }
  EXPECT_EQ(server_flags("Archive").size(), 0u);
}

// A delete whose message the server no longer holds at the UID it names: another client
// moved the message out of the folder and back (it is there under a new UID), or expunged
// it. Each try finds that before the server is asked to delete anything (a session that
// must look the UID up finds it unlisted while preparing; one whose UID index still names
// it, in its check of the message at the UID), so none makes a later one a check for being
// done already, which would find the old UID absent and read the delete done while nothing
// was deleted: it fails at that first try, saying why, and the server keeps what it holds.
TEST_F(MutationReplayTest, ADeleteThatNeverReachedTheServerIsNeverFoundDoneByItsMessagesAbsence) {
  struct Case {
    std::string subject;
    bool back_under_a_new_uid;
    bool session_knew_the_uid;  // replayed by the engine that synced, else by a fresh one
    std::string why;
  };
  const std::vector<Case> cases = {
      {"moved out and back", true, false, "is no longer in `INBOX` on the server"},
      {"expunged elsewhere", false, false, "is no longer in `INBOX` on the server"},
      {"known, moved out and back", true, true, "is no longer at its UID in `INBOX` on the server"},
      {"known, expunged elsewhere", false, true, "is no longer at its UID in `INBOX` on the server"},
  };
  std::vector<std::string> subjects = {"stays"};
  for (const auto& c : cases) subjects.push_back(c.subject);
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());
  for (const auto& c : cases) {
    const uint64_t uid = server_uid_of("INBOX", c.subject);
    ASSERT_NE(uid, 0u);
    if (c.back_under_a_new_uid) append_message("INBOX", message(c.subject));
    imapctl({"expunge", "INBOX", std::to_string(uid)});
  }

  LogCapture capture;
  std::vector<std::pair<std::string, bool>> subjects_and_known;
  for (const auto& c : cases) subjects_and_known.emplace_back(c.subject, c.session_knew_the_uid);
  std::map<std::string, std::string> ids;  // subject -> id
  ASSERT_NO_FATAL_FAILURE(replay_cold_then_warm(
      subjects_and_known,
      [&](const std::string& subject) {
        return store_.changes().enqueue_delete_operation("work", kInbox, envelopes[subject]);
      },
      ids));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto done = operation(ids[c.subject]);
    EXPECT_EQ(done->status, "failed") << done->last_error.value_or("");
    EXPECT_EQ(done->attempts, 1u);
    EXPECT_NE(done->last_error.value_or("").find(c.why), std::string::npos) << done->last_error.value_or("");
    EXPECT_FALSE(done->outcome_unknown) << "the server was never asked";
    EXPECT_FALSE(store_.get_message("work", envelopes[c.subject])) << "its row stood for nothing";
  }
  EXPECT_FALSE(capture.contains("Delete already done", "sync"));
  // The messages moved back are still in the INBOX, beside the one nobody touched.
  EXPECT_NE(server_uid_of("INBOX", "moved out and back"), 0u);
  EXPECT_NE(server_uid_of("INBOX", "known, moved out and back"), 0u);
  EXPECT_NE(server_uid_of("INBOX", "stays"), 0u);
  EXPECT_EQ(server_flags("INBOX").size(), 3u);
}

// The connection goes after the server carried out a move, a copy or a delete and before
// its answer came (a fake relay in front of the real Dovecot loses that one answer). The
// try had asked, and says so: the next try first looks whether the server made the change,
// finds it made, and the change ends succeeded, made once: no second copy, and no move or
// delete that fails because its message is no longer where it was.
TEST_F(MutationReplayTest, AChangeWhoseAnswerWasLostAfterTheServerMadeItEndsSucceededMadeOnce) {
  const auto& servers = testing::mail_servers_recording();
  testing::AnswerCuttingRelay relay(servers.imap_port);
  AccountConfig config = account_on(servers);
  config.imap.server_port = relay.port();
  write_accounts({config});
  testing::seed_maildir_on(servers, "INBOX",
                           {{message("lost move"), ""}, {message("lost copy"), ""}, {message("lost delete"), ""}});
  sync::SyncEngine engine(store_, accounts_);
  ASSERT_TRUE(engine.sync("work", "*"));
  MutationQueue queue(store_, engine);
  ASSERT_TRUE(queue.start());
  LogCapture capture;
  struct Case {
    std::string subject;
    std::string command;  // whose answer is lost
    std::function<Result<mail_store::PendingOperation>(const std::string& key)> queue_it;
    size_t inbox, archive;  // then on the server
  };
  const std::vector<Case> cases = {
      {"lost move", "UID MOVE",
       [&](const std::string& key) { return queue.enqueue_move_message("work", kInbox, "Archive", key); }, 2, 1},
      {"lost copy", "UID COPY",
       [&](const std::string& key) { return queue.enqueue_copy_message("work", kInbox, "Archive", key); }, 2, 2},
      {"lost delete", "UID EXPUNGE",
       [&](const std::string& key) { return queue.enqueue_delete_message("work", kInbox, key); }, 1, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.subject);
    const int cuts = relay.cuts();
    relay.cut_next(test.command);
    auto queued = test.queue_it(shown_key("INBOX", test.subject));
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ASSERT_TRUE(eventually([&] { return !operation(queued->id)->is_active(); }, 60s));
    auto ended = operation(queued->id);
    EXPECT_EQ(ended->status, "succeeded") << ended->last_error.value_or("");
    EXPECT_EQ(relay.cuts(), cuts + 1) << "the answer was lost";
    EXPECT_TRUE(capture.contains("Operation was already done on the server id=" + queued->id, "mutation"));
    EXPECT_EQ(messages_on(servers, "INBOX"), test.inbox);
    EXPECT_EQ(messages_on(servers, "Archive"), test.archive);
  }
  queue.stop();
  EXPECT_EQ(commands_sent(servers, "UID MOVE"), 1u);
  EXPECT_EQ(commands_sent(servers, "UID COPY"), 1u);
  // The lists show what the server holds, before and after a sync of every mailbox.
  for (const bool synced : {false, true}) {
    if (synced) {
      ASSERT_TRUE(engine.sync("work", "*"));
    }
    for (const auto& [mailbox, held] : {std::pair{"INBOX", 1u}, std::pair{"Archive", 2u}})
      EXPECT_EQ(store_.list_messages("work", mailbox, 50, 0, std::nullopt)->size(), held) << mailbox << synced;
  }
}

// Another client deleted the message, or moved it to another folder, after the cache listed
// it. Each change the user queued for it ends at its first try: the message is gone from
// that folder for good, so no retry could reach it, and the change is final (the window
// offers Dismiss, not Retry). Its words are those of its own kind and say that the message
// is no longer in the folder on the server; its row leaves the lists. A session that never
// knew the message's UID finds it missing from the folder's list, one that knew it finds
// nothing at that UID.
TEST_F(MutationReplayTest, AChangeWhoseMessageAnotherClientTookAwayEndsAtItsFirstTryInItsOwnWords) {
  using Kind = mail_store::PendingOperationKind;
  struct Case {
    std::string subject;
    Kind kind;
    bool moved_away;            // else expunged
    bool session_knew_the_uid;  // replayed by the engine that synced, else by a fresh one
    std::string error;
  };
  const std::string not_in_folder = ": the message is no longer in `INBOX` on the server (deleted or moved by "
                                    "another client)";
  const std::string not_at_uid = ": the message is no longer at its UID in `INBOX` on the server (deleted or moved "
                                 "by another client)";
  const std::vector<Case> cases = {
      {"deleted, then deleted here", Kind::delete_message, false, false, "IMAP delete failed" + not_in_folder},
      {"moved, then deleted here", Kind::delete_message, true, false, "IMAP delete failed" + not_in_folder},
      {"deleted, then starred here", Kind::set_flags, false, false, "Setting IMAP flags failed" + not_in_folder},
      {"deleted, then archived here", Kind::move_message, false, false, "IMAP move failed" + not_in_folder},
      {"deleted, then copied here", Kind::copy_message, false, false, "IMAP copy failed" + not_in_folder},
      {"known, deleted, then deleted here", Kind::delete_message, false, true, "IMAP delete failed" + not_at_uid},
      {"known, moved, then starred here", Kind::set_flags, true, true, "Setting IMAP flags failed" + not_at_uid},
      {"known, deleted, then archived here", Kind::move_message, false, true, "IMAP move failed" + not_at_uid},
  };
  imapctl({"create", "Elsewhere"});
  std::vector<std::string> subjects = {"stays"};
  for (const auto& c : cases) subjects.push_back(c.subject);
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());
  for (const auto& c : cases) {
    const std::string uid = std::to_string(server_uid_of("INBOX", c.subject));
    if (c.moved_away)
      imapctl({"move", "INBOX", uid, "Elsewhere"});
    else
      imapctl({"expunge", "INBOX", uid});
  }

  LogCapture capture;
  std::vector<std::pair<std::string, bool>> subjects_and_known;
  std::map<std::string, Kind> kinds;
  for (const auto& c : cases) {
    subjects_and_known.emplace_back(c.subject, c.session_knew_the_uid);
    kinds[c.subject] = c.kind;
  }
  std::map<std::string, std::string> ids;  // subject -> id
  ASSERT_NO_FATAL_FAILURE(replay_cold_then_warm(
      subjects_and_known,
      [&](const std::string& subject) {
        const Kind kind = kinds[subject];
        if (kind == Kind::delete_message)
          return store_.changes().enqueue_delete_operation("work", kInbox, envelopes[subject]);
        if (kind == Kind::set_flags)
          return store_.changes().enqueue_set_flags_operation("work", kInbox, envelopes[subject], std::nullopt, true);
        return store_.changes().enqueue_copy_or_move_operation("work", kInbox, "Archive", envelopes[subject], kind);
      },
      ids));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string& id = ids[c.subject];
    auto ended = operation(id);
    EXPECT_EQ(ended->status, "failed");
    EXPECT_EQ(ended->attempts, 1u);
    EXPECT_TRUE(ended->final_failure) << "a retry could only fail again";
    EXPECT_EQ(ended->last_error.value_or(""), c.error);
    EXPECT_EQ(capture.count("Operation will retry id=" + id), 0u);
    EXPECT_TRUE(capture.contains("Operation failed permanently id=" + id + " kind=" +
                                     std::string(mail_store::as_str(c.kind)) + " attempts=1 elapsed_ms=",
                                 "mutation"));
    EXPECT_FALSE(store_.get_message("work", envelopes[c.subject])) << "its row stood for nothing";
  }
  // The server kept what it holds: nothing was archived, copied or starred, and the
  // messages moved away are where the other client put them.
  EXPECT_EQ(server_flags("INBOX"), (std::map<uint64_t, std::string>{{server_uid_of("INBOX", "stays"), ""}}));
  EXPECT_TRUE(server_flags("Archive").empty());
  auto elsewhere = server_flags("Elsewhere");
  EXPECT_EQ(elsewhere.size(), 2u);
  for (const auto& [uid, flags] : elsewhere) EXPECT_EQ(flags, "") << uid;
}

// Changes another client made already: the server answers the STORE without a FETCH for
// a message whose flags are as asked, which is a success, not a vanished message.
TEST_F(MutationReplayTest, ChangesAnotherClientMadeAlreadySucceedAtTheFirstAttempt) {
  auto envelopes = seed({"read elsewhere", "never flagged", "deleted elsewhere", "untouched"});
  ASSERT_EQ(envelopes.size(), 4u);
  std::map<std::string, uint64_t> uids;  // subject -> UID
  for (const auto& [uid, flags] : server_flags("INBOX"))
    for (const auto& [subject, hash] : envelopes)
      if (hash == std::to_string(imap::envelope_hash(uid, "INBOX"))) uids[subject] = uid;
  ASSERT_EQ(uids.size(), 4u);
  imapctl({"store", "INBOX", std::to_string(uids["read elsewhere"]), "+", "\\Seen"});
  imapctl({"store", "INBOX", std::to_string(uids["deleted elsewhere"]), "+", "\\Deleted"});

  MutationQueue queue(store_, engine_);
  auto read = queue.enqueue_set_flags("work", kInbox, envelopes["read elsewhere"], true, std::nullopt);
  auto unflagged = queue.enqueue_set_flags("work", kInbox, envelopes["never flagged"], std::nullopt, false);
  auto deleted = queue.enqueue_delete_message("work", kInbox, envelopes["deleted elsewhere"]);
  ASSERT_TRUE(read && unflagged && deleted);
  ASSERT_TRUE(queue.start());
  for (const auto& id : {read->id, unflagged->id, deleted->id}) {
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
    auto done = operation(id);
    EXPECT_EQ(done->status, "succeeded") << done->last_error.value_or("");
    EXPECT_EQ(done->attempts, 1u);
  }

  // The server and the cache agree: read stays read, unflagged stays unflagged, and the
  // message marked \Deleted elsewhere is gone from both.
  auto server = server_flags("INBOX");
  EXPECT_EQ(server, (std::map<uint64_t, std::string>{
                        {uids["read elsewhere"], "\\Seen"}, {uids["never flagged"], ""}, {uids["untouched"], ""}}));
  auto cached = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(cached) << cached.error().chain_text();
  std::map<std::string, uint32_t> cached_flags;
  for (const auto& record : *cached) cached_flags[record.subject] = record.flags;
  EXPECT_EQ(cached_flags, (std::map<std::string, uint32_t>{
                              {"read elsewhere", imap::flag_bits::seen}, {"never flagged", 0}, {"untouched", 0}}));
}

// The mailbox was deleted and created again on the server with a new message at UID 1,
// which has the cached message's envelope hash: the queued delete must not take it.
TEST_F(MutationReplayTest, QueuedDeleteNeverExpungesTheNewMessageOfARecreatedMailbox) {
  imapctl({"create", "Projects"});
  append_message("Projects", message("old"));
  ASSERT_TRUE(engine_.sync("work", "*"));
  auto cached = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
  ASSERT_TRUE(cached && cached->size() == 1u);
  imapctl({"delete", "Projects"});
  imapctl({"create", "Projects"});
  ASSERT_EQ(append_message("Projects", message("new")), 1u);

  const std::string projects = std::to_string(imap::mailbox_hash("Projects"));
  {
    MutationQueue queue(store_, engine_);
    auto deleted = queue.enqueue_delete_message("work", projects, cached->front().envelope_hash);
    ASSERT_TRUE(deleted) << deleted.error().chain_text();
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return operation(deleted->id)->status == "failed"; }))
        << operation(deleted->id)->status;
    EXPECT_EQ(operation(deleted->id)->last_error,
              "IMAP delete failed: the mailbox was renumbered on the server; the change was not applied");
    // Failed for good at once: after the full pass the same envelope names the new message.
    EXPECT_EQ(operation(deleted->id)->attempts, 1u);
  }
  ASSERT_TRUE(engine_.sync("work", "*"));
  EXPECT_EQ(server_flags("Projects"), (std::map<uint64_t, std::string>{{1, ""}}));
  EXPECT_NE(testing::server_message("Projects", 1).find("Subject: new"), std::string::npos);
}

// Flag changes drained together check the numbering too: none reaches the messages that
// took the cached UIDs, and each fails for good at its first attempt.
TEST_F(MutationReplayTest, FlagChangesTogetherNeverReachTheNewMessagesOfARecreatedMailbox) {
  imapctl({"create", "Projects"});
  for (const char* subject : {"old 1", "old 2", "old 3"}) append_message("Projects", message(subject));
  ASSERT_TRUE(engine_.sync("work", "*"));
  auto cached = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
  ASSERT_TRUE(cached && cached->size() == 3u);
  imapctl({"delete", "Projects"});
  imapctl({"create", "Projects"});
  for (const char* subject : {"new 1", "new 2", "new 3"}) append_message("Projects", message(subject));

  const std::string projects = std::to_string(imap::mailbox_hash("Projects"));
  std::vector<std::string> ids;
  for (const auto& row : *cached) {
    auto queued = store_.changes().enqueue_set_flags_operation("work", projects, row.envelope_hash, std::nullopt, true);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    for (const auto& id : ids) {
      ASSERT_TRUE(eventually([&] { return has_status(id, "failed"); })) << operation(id)->status;
      EXPECT_EQ(operation(id)->attempts, 1u);
    }
  }
  for (const auto& [uid, flags] : server_flags("Projects")) EXPECT_EQ(flags, "") << uid;
}

// Moves, copies and deletes of one folder go together, and a message another client
// expunged meanwhile fails alone, with the reason a change of it alone gets, while the
// others succeed at their first attempt.
TEST_F(MutationReplayTest, ChangesOfOneFolderGoTogetherAndAGoneMessageFailsAlone) {
  using Kind = mail_store::PendingOperationKind;
  struct Case {
    std::string folder;
    Kind kind;
    std::string logged;  // what the replay of the four together logs
  };
  for (const Case& test : {Case{"Moves", Kind::move_message, "Moving messages"},
                           Case{"Copies", Kind::copy_message, "Copying messages"},
                           Case{"Deletes", Kind::delete_message, "Deleting messages"}}) {
    SCOPED_TRACE(test.folder);
    imapctl({"create", test.folder});
    for (int i = 0; i < 5; ++i) append_message(test.folder, message(test.folder + std::to_string(i)));
    ASSERT_TRUE(engine_.sync("work", "*"));
    auto cached = store_.list_messages("work", test.folder, 500, 0, std::nullopt);
    ASSERT_TRUE(cached && cached->size() == 5u);
    std::string gone_envelope;
    for (const auto& row : *cached)
      if (row.subject == test.folder + "0") gone_envelope = row.envelope_hash;
    imapctl({"expunge", test.folder, std::to_string(server_uid_of(test.folder, test.folder + "0"))});

    const std::string folder = std::to_string(imap::mailbox_hash(test.folder));
    std::string gone_id;
    std::vector<std::string> ids;
    for (const auto& row : *cached) {
      auto queued = test.kind == Kind::delete_message
                        ? store_.changes().enqueue_delete_operation("work", folder, row.envelope_hash)
                        : store_.changes().enqueue_copy_or_move_operation("work", folder, "Archive",
                                                                          row.envelope_hash, test.kind);
      ASSERT_TRUE(queued) << queued.error().chain_text();
      if (row.envelope_hash == gone_envelope)
        gone_id = queued->id;
      else
        ids.push_back(queued->id);
    }
    LogCapture capture;
    // Read as the gone message's first attempt fails: it is tried again a second later, so
    // by the time the queue stops the row may tell of a later attempt.
    std::string gone_error;
    {
      MutationQueue queue(store_, engine_);
      ASSERT_TRUE(queue.start());
      for (const auto& id : ids)
        ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); })) << operation(id)->last_error.value_or("");
      ASSERT_TRUE(eventually([&] {
        gone_error = operation(gone_id)->last_error.value_or("");
        return !gone_error.empty();
      }));
    }
    EXPECT_TRUE(capture.contains(test.logged + " account=work", "sync"));
    EXPECT_TRUE(capture.contains("messages=4", "sync"));
    for (const auto& id : ids) EXPECT_EQ(operation(id)->attempts, 1u);
    EXPECT_TRUE(gone_error.ends_with("in `" + test.folder + "` on the server (deleted or moved by another client)"))
        << gone_error;
    EXPECT_EQ(server_flags(test.folder).size(), test.kind == Kind::copy_message ? 4u : 0u);
  }
  EXPECT_EQ(server_flags("Archive").size(), 8u);
}

// Puts a failed change back into the queue the way nothing but a retry should, to show
// that the replay itself checks the server's answer whatever the queue holds.
void force_back_into_queue(const mail_store::MailStore& store, const std::string& id) {
  auto connection = store.connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->run("UPDATE pending_operations SET status = 'queued', attempts = 0, last_error = NULL, "
                              "completed_at = NULL, next_attempt_at = 0 WHERE id = ?1",
                              id));
}

// The account's login is pointed at another user of the same server, whose INBOX is
// numbered like the first one's. A delete queued for the first user's message never
// reaches the other user's message with the same UID: not when it is replayed before any
// sync, not when the user asks to retry it after a sync, not when it is put back in the
// queue some other way.
TEST_F(MutationReplayTest, AChangeQueuedForOneLoginNeverReachesTheMessageOfAnother) {
  const auto users = users_with_one_uidvalidity();
  ASSERT_EQ(users.size(), 2u) << "no two users with one UIDVALIDITY";
  const std::string& ann = users[0];
  const std::string& bob = users[1];
  append_as(ann, "INBOX", message("ann-one"));
  append_as(bob, "INBOX", message("bob-one"));
  const auto as_user = [&](const std::string& user) {
    auto config = account("work");
    config.imap.server_username = user;
    return config;
  };
  write_accounts({as_user(ann)});
  ASSERT_TRUE(engine_.sync("work", "*"));
  auto cached = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(cached && cached->size() == 1u);
  auto queued = store_.changes().enqueue_delete_operation("work", kInbox, cached->front().envelope_hash);
  ASSERT_TRUE(queued) << queued.error().chain_text();

  write_accounts({as_user(bob)});
  const std::string replay_refused = "IMAP delete failed: the change was queued for " + ann +
                                     "@localhost but the server now answers for " + bob +
                                     "@localhost; the change was not applied";
  const auto replay_and_wait = [&] {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return has_status(queued->id, "failed"); })) << operation(queued->id)->status;
    EXPECT_EQ(operation(queued->id)->last_error, replay_refused);
    EXPECT_EQ(operation(queued->id)->attempts, 1u);  // failed for good at once
  };
  replay_and_wait();

  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  auto retried = store_.changes().retry_pending_operation(queued->id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "Pending operation `" + queued->id + "` cannot be retried: Account `work` now "
                                       "reads mail from " + bob + "@localhost in place of " + ann +
                                       "@localhost; the change was not applied");
  force_back_into_queue(store_, queued->id);
  replay_and_wait();

  EXPECT_EQ(server_flags("INBOX", bob), (std::map<uint64_t, std::string>{{1, ""}}));
  EXPECT_EQ(server_flags("INBOX", ann), (std::map<uint64_t, std::string>{{1, ""}}));
}

// A delete waits while the daemon is away; meanwhile the folder is deleted and created
// again on the server, with a new message at the old one's UID. The sync that sees the new
// numbering fails the delete together with the rows it drops, a retry is refused, and
// even put back in the queue the delete never takes the new message.
TEST_F(MutationReplayTest, ADeleteQueuedBeforeAFolderWasCreatedAgainNeverTakesTheNewMessage) {
  imapctl({"create", "Projects"});
  append_message("Projects", message("old"));
  ASSERT_TRUE(engine_.sync("work", "*"));
  auto cached = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
  ASSERT_TRUE(cached && cached->size() == 1u);
  const std::string projects = std::to_string(imap::mailbox_hash("Projects"));
  auto queued = store_.changes().enqueue_delete_operation("work", projects, cached->front().envelope_hash);
  ASSERT_TRUE(queued) << queued.error().chain_text();

  imapctl({"delete", "Projects"});
  imapctl({"create", "Projects"});
  ASSERT_EQ(append_message("Projects", message("new")), 1u);
  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  const std::string renumbered = "the mailbox was renumbered on the server; the change was not applied";
  EXPECT_EQ(operation(queued->id)->status, "failed");
  EXPECT_EQ(operation(queued->id)->last_error, renumbered);
  EXPECT_EQ(operation(queued->id)->attempts, 0u);

  auto retried = store_.changes().retry_pending_operation(queued->id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "Pending operation `" + queued->id + "` cannot be retried: " + renumbered);
  force_back_into_queue(store_, queued->id);
  {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return has_status(queued->id, "failed"); })) << operation(queued->id)->status;
    EXPECT_EQ(operation(queued->id)->last_error, "IMAP delete failed: " + renumbered);
    EXPECT_EQ(operation(queued->id)->attempts, 1u);
  }
  EXPECT_EQ(server_flags("Projects"), (std::map<uint64_t, std::string>{{1, ""}}));
  EXPECT_NE(testing::server_message("Projects", 1).find("Subject: new"), std::string::npos);
}

// A change on the row that a queued move shows in the destination, queued there under
// the key of the waiting copy, behind the move.
std::string queue_behind_move(const mail_store::MailStore& store, const mail_store::PendingOperation& move,
                              const std::string& destination, int64_t not_before) {
  const std::string id = move.id + "-then-starred";
  auto connection = store.connect_durable();
  EXPECT_TRUE(connection);
  auto queued = connection->run(
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, envelope_hash, flagged, "
      "attempts, max_attempts, created_at, updated_at, next_attempt_at) "
      "VALUES (?1, ?2, 'set_flags', 'queued', ?3, ?4, 1, 0, 3, ?5, ?5, ?6)",
      id, move.account_id, destination, move.copy_key, mail_store::unix_now(), not_before);
  EXPECT_TRUE(queued) << queued.error().chain_text();
  return id;
}

// A star queued behind a move follows the message: it reaches the message at its new UID
// in the destination, never the destination's own message that holds the UID the message
// had in INBOX. Once followed it is addressed under the destination's numbering: when the
// destination is created again on the server before the star is made, the sync that sees
// the new numbering fails it, and neither a retry nor the queue itself ever lets it reach
// the new message at that UID.
TEST_F(MutationReplayTest, AChangeQueuedBehindAMoveFollowsTheMessageAndNeverReachesAnother) {
  imapctl({"create", "Projects"});
  for (const char* subject : {"projects-1", "projects-2"}) append_message("Projects", message(subject));
  auto envelopes = seed({"followed", "renumbered"});
  ASSERT_EQ(server_uid_of("INBOX", "followed"), 1u);
  const std::string projects = std::to_string(imap::mailbox_hash("Projects"));

  // The move and the star behind it are made one after the other.
  auto moved = store_.changes().enqueue_move_operation("work", kInbox, "Projects", envelopes["followed"]);
  ASSERT_TRUE(moved) << moved.error().chain_text();
  const std::string starred = queue_behind_move(store_, *moved, projects, 0);
  {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    for (const auto& id : {moved->id, starred})
      ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); }))
          << operation(id)->status << " " << operation(id)->last_error.value_or("");
  }
  const uint64_t followed_uid = server_uid_of("Projects", "followed");
  ASSERT_EQ(followed_uid, 3u);
  EXPECT_NE(server_flags("Projects").at(followed_uid).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(server_flags("Projects").at(server_uid_of("Projects", "projects-1")), "");

  // The star waits after the move (an attempt that failed, say); the folder is created
  // again on the server meanwhile, with a new message at the UID the moved one had.
  auto moved_again = store_.changes().enqueue_move_operation("work", kInbox, "Projects", envelopes["renumbered"]);
  ASSERT_TRUE(moved_again) << moved_again.error().chain_text();
  const std::string waiting = queue_behind_move(store_, *moved_again, projects, mail_store::unix_now() + 3600);
  {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return has_status(moved_again->id, "succeeded"); }))
        << operation(moved_again->id)->last_error.value_or("");
  }
  const uint64_t renumbered_uid = server_uid_of("Projects", "renumbered");
  ASSERT_EQ(renumbered_uid, 4u);
  EXPECT_EQ(operation(waiting)->envelope_hash, std::to_string(imap::envelope_hash(renumbered_uid, "Projects")));

  imapctl({"delete", "Projects"});
  imapctl({"create", "Projects"});
  for (int i = 1; i <= 4; ++i) append_message("Projects", message(fmt::format("new-{}", i)));
  ASSERT_EQ(server_uid_of("Projects", "new-4"), renumbered_uid);
  auto synced = engine_.sync("work", "*");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  const std::string renumbered = "the mailbox was renumbered on the server; the change was not applied";
  EXPECT_EQ(operation(waiting)->status, "failed");
  EXPECT_EQ(operation(waiting)->last_error, renumbered);
  EXPECT_EQ(operation(waiting)->attempts, 0u);
  auto retried = store_.changes().retry_pending_operation(waiting);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "Pending operation `" + waiting + "` cannot be retried: " + renumbered);

  force_back_into_queue(store_, waiting);
  {
    MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] { return has_status(waiting, "failed"); })) << operation(waiting)->status;
    EXPECT_EQ(operation(waiting)->last_error, "Setting IMAP flags failed: " + renumbered);
  }
  for (const auto& [uid, flags] : server_flags("Projects")) EXPECT_EQ(flags, "") << uid;
}

// Offline, one message is starred and another deleted; then the account is edited as a
// new user would: the host written in capitals, the server's STARTTLS port because the
// TLS port is blocked, the login in capitals (which this server reads as the same user).
// Both changes reach the server and the cache keeps every other message.
TEST_F(MutationReplayTest, AnAccountEditThatReachesTheSameMailKeepsTheCacheAndEveryQueuedChange) {
  struct Edit {
    const char* name;
    std::function<void(AccountConfig&)> apply;
  };
  const Edit edits[] = {
      {"host in capitals", [](AccountConfig& config) { config.imap.server_hostname = "LocalHost"; }},
      {"STARTTLS port",
       [](AccountConfig& config) {
         config.imap.server_port = mail_servers().imap_port;
         config.imap.use_starttls = true;
       }},
      {"login in capitals",
       [](AccountConfig& config) {
         for (char& c : config.imap.server_username) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
  };
  int round = 0;
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    write_accounts({account("work")});
    const std::string star = fmt::format("star-{}", round), drop = fmt::format("drop-{}", round);
    const std::string keep = fmt::format("keep-{}", round++);
    auto envelopes = seed({star, drop, keep});
    auto before = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
    ASSERT_TRUE(before);
    auto starred = store_.changes().enqueue_set_flags_operation("work", kInbox, envelopes[star], std::nullopt, true);
    auto deleted = store_.changes().enqueue_delete_operation("work", kInbox, envelopes[drop]);
    ASSERT_TRUE(starred && deleted);

    AccountConfig edited = account("work");
    edit.apply(edited);
    write_accounts({edited});
    LogCapture capture;
    {
      MutationQueue queue(store_, engine_);
      ASSERT_TRUE(queue.start());
      for (const auto& id : {starred->id, deleted->id})
        ASSERT_TRUE(eventually([&] { return has_status(id, "succeeded"); }))
            << operation(id)->status << " " << operation(id)->last_error.value_or("");
    }
    EXPECT_NE(server_flags("INBOX").at(server_uid_of("INBOX", star)).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(server_uid_of("INBOX", drop), 0u);
    auto synced = engine_.sync("work", "*");
    ASSERT_TRUE(synced) << synced.error().chain_text();
    EXPECT_FALSE(capture.contains("dropped its cached mail"));
    auto after = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size() - 1);
  }
}

// --- a daemon-like child process ----------------------------------------------------

// The replay program (replay_daemon) run as a child with its standard error in a file.
// With hold_after_server_change, its test hook holds the first change the server carried
// out before the outcome is recorded, and says so in its log.
class ReplayDaemon : public testing::ChildProgram {
 public:
  ReplayDaemon(const testing::TempDir& dir, const std::string& log_name, bool hold_after_server_change = false)
      : ChildProgram("replay_daemon", arguments(dir, hold_after_server_change), dir / log_name) {}

 private:
  static std::vector<std::string> arguments(const testing::TempDir& dir, bool hold) {
    std::vector<std::string> out = {(dir / "wrenbox.sqlite3").string(), (dir / "mail").string(),
                                    (dir / "accounts.toml").string()};
    if (hold) out.push_back("hold-after-server-change");
    return out;
  }
};

TEST_F(MutationReplayTest, OperationInterruptedBySigkillIsRecoveredAndDoneExactlyOnce) {
  auto envelopes = seed({"keep"});
  auto queued = store_.changes().enqueue_copy_operation("work", kInbox, "Archive", envelopes["keep"]);
  ASSERT_TRUE(queued) << queued.error().chain_text();

  {
    // The first daemon's server never answers, so the operation stays "running" in it
    // until the daemon is killed.
    LoopbackListener silent;
    write_accounts({account("work", silent.port())});
    ReplayDaemon first(dir_, "first.log");
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(eventually([&] { return has_status(queued->id, "running"); }));
    EXPECT_EQ(first.signal_and_wait(SIGKILL), -SIGKILL);
  }
  EXPECT_TRUE(has_status(queued->id, "running"));
  EXPECT_TRUE(server_flags("Archive").empty());

  write_accounts({account("work")});
  ReplayDaemon second(dir_, "second.log");
  ASSERT_TRUE(second.running());
  ASSERT_TRUE(eventually([&] { return has_status(queued->id, "succeeded"); })) << second.log();
  EXPECT_EQ(second.signal_and_wait(SIGTERM), 0) << second.log();
  const std::string log = second.log();
  EXPECT_NE(log.find("WARN  mutation] Recovered 1 interrupted pending operation(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("replay_daemon stopped"), std::string::npos) << log;
  EXPECT_EQ(server_flags("Archive").size(), 1u);
  EXPECT_EQ(server_flags("INBOX").size(), 1u);
}

TEST_F(MutationReplayTest, ChangesKilledRightAfterTheServerMadeThemEndSucceededAndAreNotMadeAgain) {
  auto envelopes = seed({"copied", "moved", "deleted", "half"});
  auto copy = store_.changes().enqueue_copy_operation("work", kInbox, "Archive", envelopes["copied"]);
  auto move = store_.changes().enqueue_move_operation("work", kInbox, "Trash", envelopes["moved"]);
  auto remove = store_.changes().enqueue_delete_operation("work", kInbox, envelopes["deleted"]);
  ASSERT_TRUE(copy && move && remove);

  // Each daemon recovers the change the previous one was killed in, then carries out the
  // next one on the server and is killed before it records the outcome.
  std::vector<std::string> ids = {copy->id, move->id, remove->id};
  for (size_t i = 0; i < 3; ++i) {
    ReplayDaemon daemon(dir_, "hold" + std::to_string(i) + ".log", true);
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(eventually([&] { return daemon.log().find("held after the server change") != std::string::npos; }))
        << daemon.log();
    EXPECT_EQ(daemon.signal_and_wait(SIGKILL), -SIGKILL);
    EXPECT_TRUE(has_status(ids[i], "running"));
    for (size_t earlier = 0; earlier < i; ++earlier)
      EXPECT_TRUE(has_status(ids[earlier], "succeeded")) << operation(ids[earlier])->last_error.value_or("");
  }

  // A delete killed between its \\Deleted and its expunge: the flag is on the server and
  // the change was left "running".
  const uint64_t half_uid = server_uid_of("INBOX", "half");
  ASSERT_NE(half_uid, 0u);
  imapctl({"store", "INBOX", std::to_string(half_uid), "+", "\\Deleted"});
  auto half = store_.changes().enqueue_delete_operation("work", kInbox, envelopes["half"]);
  ASSERT_TRUE(half);
  {
    auto connection = store_.connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->run("UPDATE pending_operations SET status = 'running', attempts = 1 WHERE id = ?1",
                                half->id));
  }
  ids.push_back(half->id);

  ReplayDaemon last(dir_, "last.log");
  ASSERT_TRUE(last.running());
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << last.log();
  EXPECT_EQ(last.signal_and_wait(SIGTERM), 0) << last.log();
  for (const auto& id : ids)
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
  EXPECT_EQ(server_flags("Archive").size(), 1u);  // one copy, not two
  EXPECT_EQ(server_flags("Trash").size(), 1u);
  auto inbox = server_flags("INBOX");
  ASSERT_EQ(inbox.size(), 1u);  // only "copied" stays
  EXPECT_NE(testing::server_message("INBOX", inbox.begin()->first).find("Subject: copied"), std::string::npos);
  // The cache follows the server: the moved and deleted messages left INBOX.
  EXPECT_NE(last.log().find("Delete already done on the server"), std::string::npos) << last.log();
  auto cached = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 1u);
}

// A batch of moves, one of copies and one of deletes, each killed right after the server
// made it: every change of every batch ends succeeded, none is made twice (one copy of
// each message where it went) and none is lost.
TEST_F(MutationReplayTest, BatchesKilledRightAfterTheServerMadeThemEndSucceededAndAreNotMadeAgain) {
  std::vector<std::string> subjects;
  for (const std::string group : {"moved", "copied", "deleted"})
    for (int i = 0; i < 4; ++i) subjects.push_back(group + std::to_string(i));
  auto envelopes = seed(subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());
  std::vector<std::vector<std::string>> batches(3);
  for (const auto& subject : subjects) {
    auto queued = subject.starts_with("moved")  ? store_.changes().enqueue_move_operation("work", kInbox, "Archive",
                                                                                          envelopes[subject])
                  : subject.starts_with("copied") ? store_.changes().enqueue_copy_operation("work", kInbox, "Trash",
                                                                                             envelopes[subject])
                                                  : store_.changes().enqueue_delete_operation("work", kInbox,
                                                                                              envelopes[subject]);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    batches[subject.starts_with("moved") ? 0 : subject.starts_with("copied") ? 1 : 2].push_back(queued->id);
  }

  // Each daemon recovers the batch the previous one was killed in, then carries out the
  // next batch on the server and is killed before it records the outcome.
  for (size_t i = 0; i < batches.size(); ++i) {
    ReplayDaemon daemon(dir_, "hold" + std::to_string(i) + ".log", true);
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(eventually([&] { return daemon.log().find("held after the server change") != std::string::npos; }))
        << daemon.log();
    EXPECT_EQ(daemon.signal_and_wait(SIGKILL), -SIGKILL);
    for (const auto& id : batches[i]) EXPECT_TRUE(has_status(id, "running")) << "one batch holds them all";
    for (size_t earlier = 0; earlier < i; ++earlier)
      for (const auto& id : batches[earlier])
        EXPECT_TRUE(has_status(id, "succeeded")) << operation(id)->last_error.value_or("");
  }
  ReplayDaemon last(dir_, "last.log");
  ASSERT_TRUE(last.running());
  for (const auto& batch : batches)
    for (const auto& id : batch) ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << last.log();
  EXPECT_EQ(last.signal_and_wait(SIGTERM), 0) << last.log();
  for (const auto& batch : batches)
    for (const auto& id : batch)
      EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  EXPECT_EQ(server_flags("Archive").size(), 4u);  // each moved message once
  EXPECT_EQ(server_flags("Trash").size(), 4u);    // one copy of each, not two
  EXPECT_EQ(server_flags("INBOX").size(), 4u);    // only the copied ones stay
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 4u);
  for (const auto& record : *inbox) EXPECT_TRUE(record.subject.starts_with("copied")) << record.subject;
}

// Nothing but what the copy itself keeps (size, arrival time, header bytes, and the
// destination's UIDNEXT recorded before the server was asked) tells the copy of a
// message without a Message-ID from any other message: a copy or move killed right after
// the server made it is found done, never made a second time and never reported failed.
TEST_F(MutationReplayTest, CopiesAndMovesOfMessagesWithoutAMessageIdKilledAfterTheServerMadeThemAreDoneOnce) {
  for (const std::string subject : {"copied", "moved"})
    append_message("INBOX", "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
                                "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nNo Message-ID here.\r\n",
                   "", "02-Jan-2024 10:00:00 +0000");
  // A message of the same size and arrival time is in the destination already.
  append_message("Archive", "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: before"
                            "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nNo Message-ID here.\r\n",
                 "", "02-Jan-2024 10:00:00 +0000");
  ASSERT_TRUE(engine_.sync("work", "*"));
  std::map<std::string, std::string> envelopes;
  auto listed = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(listed);
  for (const auto& record : *listed) envelopes[record.subject] = record.envelope_hash;
  auto copy = store_.changes().enqueue_copy_operation("work", kInbox, "Archive", envelopes["copied"]);
  auto move = store_.changes().enqueue_move_operation("work", kInbox, "Trash", envelopes["moved"]);
  ASSERT_TRUE(copy && move);

  const std::vector<std::string> ids = {copy->id, move->id};
  std::string logs;  // each daemon recovers the change the one before was killed in
  for (size_t i = 0; i < ids.size(); ++i) {
    ReplayDaemon daemon(dir_, "hold" + std::to_string(i) + ".log", true);
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(eventually([&] { return daemon.log().find("held after the server change") != std::string::npos; }))
        << daemon.log();
    EXPECT_EQ(daemon.signal_and_wait(SIGKILL), -SIGKILL);
    EXPECT_TRUE(has_status(ids[i], "running"));
    logs += daemon.log();
  }
  ReplayDaemon last(dir_, "last.log");
  ASSERT_TRUE(last.running());
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); })) << last.log();
  EXPECT_EQ(last.signal_and_wait(SIGTERM), 0) << last.log();
  for (const auto& id : ids) EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
  logs += last.log();
  EXPECT_NE(logs.find("Copy already done on the server"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Move already done on the server"), std::string::npos) << logs;

  EXPECT_EQ(server_flags("Archive").size(), 2u);  // "before" and one copy, not two
  EXPECT_EQ(server_flags("Trash").size(), 1u);
  EXPECT_EQ(server_flags("INBOX").size(), 1u);  // only "copied" stays
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 1u);
  auto trash = store_.list_messages("work", "Trash", 500, 0, std::nullopt);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ(trash->front().envelope_hash,
            std::to_string(imap::envelope_hash(server_uid_of("Trash", "moved"), "Trash")));
}

// A message without a Message-ID is told from any other by its size and arrival time,
// which a move or copy keeps. Archived or copied, it can be starred and then deleted where
// it went: by changes made after the move reached the server, and by changes queued
// behind a move or copy still waiting.
TEST_F(MutationReplayTest, AMessageWithoutAMessageIdStaysChangeableWhereAMoveOrCopyTookIt) {
  struct Case {
    std::string subject;
    bool move;
    bool queued_behind;
  };
  const std::vector<Case> cases = {
      {"moved-then-changed", true, false},
      {"copied-then-changed", false, false},
      {"changed-behind-a-move", true, true},
      {"changed-behind-a-copy", false, true},
  };
  for (const auto& c : cases) append_message("INBOX", message_without_id(c.subject));
  ASSERT_TRUE(engine_.sync("work", "*"));
  std::map<std::string, std::string> envelopes;
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox);
  for (const auto& record : *inbox) envelopes[record.subject] = record.envelope_hash;
  ASSERT_EQ(envelopes.size(), cases.size());

  const std::string archive = std::to_string(imap::mailbox_hash("Archive"));
  std::vector<std::string> ids;
  // Starred, then deleted, as the list shows the message in Archive.
  const auto star_and_delete = [&](const std::string& shown_as) {
    auto starred = store_.changes().enqueue_set_flags_operation("work", archive, shown_as, std::nullopt, true);
    auto deleted = store_.changes().enqueue_delete_operation("work", archive, shown_as);
    ASSERT_TRUE(starred) << starred.error().chain_text();
    ASSERT_TRUE(deleted) << deleted.error().chain_text();
    ids.push_back(starred->id);
    ids.push_back(deleted->id);
  };
  for (const auto& c : cases) {
    auto transfer = c.move ? store_.changes().enqueue_move_operation("work", kInbox, "Archive", envelopes[c.subject])
                           : store_.changes().enqueue_copy_operation("work", kInbox, "Archive", envelopes[c.subject]);
    ASSERT_TRUE(transfer) << transfer.error().chain_text();
    ids.push_back(transfer->id);
    if (c.queued_behind) {
      ASSERT_NO_FATAL_FAILURE(star_and_delete(envelopes[c.subject]));
    }
  }
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
  auto archived = store_.list_messages("work", "Archive", 500, 0, std::nullopt);
  ASSERT_TRUE(archived);
  for (const auto& c : cases) {
    if (c.queued_behind) continue;
    auto row = std::find_if(archived->begin(), archived->end(), [&](const auto& r) { return r.subject == c.subject; });
    ASSERT_NE(row, archived->end()) << c.subject;
    ASSERT_NO_FATAL_FAILURE(star_and_delete(row->envelope_hash));
  }
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
  for (const auto& id : ids)
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(server_uid_of("Archive", c.subject), 0u);
    EXPECT_EQ(server_uid_of("INBOX", c.subject) != 0, !c.move);
  }
  auto left = store_.list_messages("work", "Archive", 500, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// GMime reads no header from a message whose first line is no header field, but the
// server does, and so does the identity its row records: such a message can be starred
// and deleted like any other.
TEST_F(MutationReplayTest, AMessageWhoseFirstLineIsNoHeaderFieldCanBeStarredAndDeleted) {
  append_message("INBOX", "Debris before the header\r\nFrom: Ann <ann@example.org>\r\nSubject: debris\r\n"
                          "Message-ID: <debris@example.org>\r\n\r\nBody.\r\n");
  ASSERT_TRUE(engine_.sync("work", "*"));
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox && inbox->size() == 1u);
  const std::string envelope = inbox->front().envelope_hash;
  MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());

  auto starred = queue.enqueue_set_flags("work", kInbox, envelope, std::nullopt, true);
  ASSERT_TRUE(starred) << starred.error().chain_text();
  ASSERT_TRUE(eventually([&] { return !operation(starred->id)->is_active(); }));
  EXPECT_EQ(operation(starred->id)->status, "succeeded") << operation(starred->id)->last_error.value_or("");
  EXPECT_EQ(server_flags("INBOX"), (std::map<uint64_t, std::string>{{1, "\\Flagged"}}));

  auto deleted = queue.enqueue_delete_message("work", kInbox, envelope);
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  ASSERT_TRUE(eventually([&] { return !operation(deleted->id)->is_active(); }));
  EXPECT_EQ(operation(deleted->id)->status, "succeeded") << operation(deleted->id)->last_error.value_or("");
  EXPECT_TRUE(server_flags("INBOX").empty());
}

// Stands for a server that refuses every move (a fake: Dovecot cannot be made to refuse
// one on demand); every other change reaches the real server.
class MoveRefusingServer final : public RemoteOperations {
 public:
  explicit MoveRefusingServer(std::shared_ptr<RemoteOperations> real) : real_(std::move(real)) {}
  Status set_flags(std::string_view account, std::string_view mailbox, std::string_view envelope,
                   const FlagChanges& changes) override {
    return real_->set_flags(account, mailbox, envelope, changes);
  }
  Status copy_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    return real_->copy_message(account, source, destination, envelope);
  }
  Status move_message(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return fail(Error("IMAP copy/move failed: the server refused the move", Error::Kind::kNeverRetry));
  }
  Status delete_message(std::string_view account, std::string_view mailbox, std::string_view envelope) override {
    return real_->delete_message(account, mailbox, envelope);
  }

 private:
  std::shared_ptr<RemoteOperations> real_;
};

// Archived and then deleted (or starred) in Archive while the move still waits: when the
// move fails for good the message never reaches Archive, and the changes queued behind it
// fail with it, in the open. None is reported done because Archive lacks the message.
TEST_F(MutationReplayTest, ChangesQueuedBehindAMoveThatFailsFailWithItAndNeverSucceedByAbsence) {
  auto envelopes = seed({"archived-then-deleted", "archived-then-starred"});
  const std::string archive = std::to_string(imap::mailbox_hash("Archive"));
  std::vector<std::string> moves, behind;
  for (const auto& [subject, envelope] : envelopes) {
    auto moved = store_.changes().enqueue_move_operation("work", kInbox, "Archive", envelope);
    ASSERT_TRUE(moved) << moved.error().chain_text();
    auto then = subject == "archived-then-deleted"
                    ? store_.changes().enqueue_delete_operation("work", archive, envelope)
                    : store_.changes().enqueue_set_flags_operation("work", archive, envelope, std::nullopt, true);
    ASSERT_TRUE(then) << then.error().chain_text();
    moves.push_back(moved->id);
    behind.push_back(then->id);
  }
  MutationQueue queue(store_, std::make_shared<MoveRefusingServer>(remote_operations_of(engine_)));
  ASSERT_TRUE(queue.start());
  for (const auto& id : moves) ASSERT_TRUE(eventually([&] { return has_status(id, "failed"); }));
  for (const auto& id : behind) {
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
    EXPECT_EQ(operation(id)->status, "failed");
    EXPECT_EQ(operation(id)->last_error, "the move or copy queued before it failed; the change was not applied");
  }
  queue.stop();
  // Both messages are still in the INBOX, unchanged, and listed there.
  EXPECT_EQ(server_flags("INBOX"), (std::map<uint64_t, std::string>{{1, ""}, {2, ""}}));
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 2u);
}

// --- trouble on the user's own machine -----------------------------------------------

bool reads_status(const mail_store::MailStore& store, const std::string& id, std::string_view status) {
  auto op = mail_store::testing::find_pending_operation(store, id);
  return op && op->status == status;
}

// "<status> <last error>" of the store's change, for a failure's message.
std::string state_of(const mail_store::MailStore& store, const std::string& id) {
  auto op = mail_store::testing::find_pending_operation(store, id);
  return op ? op->status + " " + op->last_error.value_or("") : "missing";
}

// How many of the store's changes read "running".
size_t running_changes(const mail_store::MailStore& store) {
  auto listed = store.changes().list_pending_operations(std::nullopt, true, 500);
  EXPECT_TRUE(listed) << listed.error().chain_text();
  if (!listed) return 0;
  return static_cast<size_t>(std::count_if(listed->begin(), listed->end(),
                                           [](const auto& op) { return op.status == "running"; }));
}

// A store and its engine on a small file system of their own (a 16 MB tmpfs, mounted when
// this process may), for a test that fills the disk under them.
struct StoreOnASmallDisk {
  StoreOnASmallDisk(const std::filesystem::path& root, const AccountStore& accounts)
      : disk(root, "16m"), store(root / "wrenbox.sqlite3", root / "mail"), engine(store, accounts) {}
  const testing::SmallFileSystem disk;
  const mail_store::MailStore store;
  const sync::SyncEngine engine;
};

// Empties the disk when it goes: declared after a queue, it goes first, so that the
// queue's workers can record what they did before they stop, whatever the test came to.
struct EmptiedWhenGone {
  const testing::SmallFileSystem& disk;
  ~EmptiedWhenGone() { disk.empty(); }
};

// The disk under the store fills the moment the server has carried out queued changes:
// ten archives that go together, then a star alone. The store refuses their outcomes (and
// new changes, with a clear error); once it has room again, every change reads succeeded
// without a restart, none stays running, and a star made then reaches the server. A real
// full file system (a small tmpfs, mounted when this process may; skipped where it may
// not) under a real SQLite file and raw-mail tree, and the real engine against the real
// Dovecot; the disk is filled through the test hook AfterServerChange, as nothing fills a
// disk at that moment on demand.
TEST_F(MutationReplayTest, OutcomesAFullDiskRefusedAreWrittenOnceItHasRoomAndTheQueueGoesOn) {
  const StoreOnASmallDisk small(dir_ / "small", accounts_);
  if (!small.disk.mounted()) GTEST_SKIP() << small.disk.failure();
  const auto& [disk, store, engine] = small;
  ASSERT_TRUE(store.initialize());
  std::vector<std::string> archived;
  for (int i = 0; i < 10; ++i) archived.push_back("archived" + std::to_string(i));
  std::vector<std::string> subjects = archived;
  subjects.insert(subjects.end(), {"starred", "starred once there is room"});
  auto envelopes = seed_into(store, engine, subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());

  std::atomic<bool> fill_next{true};
  MutationQueue queue(store, std::make_shared<testing::AfterServerChange>(remote_operations_of(engine), [&] {
                        if (fill_next.exchange(false)) disk.fill();
                      }));
  const EmptiedWhenGone room{disk};
  LogCapture capture;

  // Queued before the workers start, the ten go to the server together.
  std::vector<std::string> ids;
  for (const auto& subject : archived) {
    auto queued = queue.enqueue_move_message("work", kInbox, "Archive", envelopes[subject]);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  ASSERT_TRUE(queue.start());
  struct Round {
    const char* name;
    std::vector<std::string> ids;  // the changes whose outcome the full disk refuses
  };
  std::vector<Round> rounds = {{"together", ids}, {"alone", {}}};
  for (auto& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.ids.empty()) {
      fill_next = true;
      auto starred = queue.enqueue_set_flags("work", kInbox, envelopes["starred"], std::nullopt, true);
      ASSERT_TRUE(starred) << starred.error().chain_text();
      round.ids.push_back(starred->id);
    }
    const size_t refusals = capture.count("database or disk is full", "mutation");
    ASSERT_TRUE(eventually([&] { return capture.count("database or disk is full", "mutation") > refusals; }));
    EXPECT_EQ(running_changes(store), round.ids.size());
    auto refused = queue.enqueue_set_flags("work", kInbox, envelopes["starred once there is room"], true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::kStorageFull) << refused.error().chain_text();

    disk.empty();
    for (const auto& id : round.ids)
      ASSERT_TRUE(eventually([&] { return reads_status(store, id, "succeeded"); })) << state_of(store, id);
    EXPECT_EQ(running_changes(store), 0u);
  }
  auto later = queue.enqueue_set_flags("work", kInbox, envelopes["starred once there is room"], std::nullopt, true);
  ASSERT_TRUE(later) << later.error().chain_text();
  ASSERT_TRUE(eventually([&] { return reads_status(store, later->id, "succeeded"); })) << state_of(store, later->id);
  EXPECT_EQ(running_changes(store), 0u);

  EXPECT_EQ(server_flags("Archive").size(), archived.size());
  for (const auto& subject : archived) EXPECT_EQ(server_uid_of("INBOX", subject), 0u) << subject;
  const auto inbox = server_flags("INBOX");
  for (const auto* subject : {"starred", "starred once there is room"})
    EXPECT_EQ(inbox.at(server_uid_of("INBOX", subject)), "\\Flagged") << subject;
}

// Changes wait while the disk under the store is full, for what would be minutes: the
// workers pause ever longer between claims the store refuses and log the refusal once,
// not a line a claim; nothing of the queue is lost, and once there is room the changes
// reach the server, and the log says so once. The pauses are made short here (the
// queue's StoreWait), so that a second stands for the minutes and the lines are counted,
// not timed. A real full file system (a small tmpfs; skipped where this process may not
// mount one) under a real SQLite file, the real engine against the real Dovecot.
TEST_F(MutationReplayTest, WhileTheStoreIsFullTheWorkersLogItOnceAndGoOnWhenThereIsRoom) {
  const StoreOnASmallDisk small(dir_ / "small", accounts_);
  if (!small.disk.mounted()) GTEST_SKIP() << small.disk.failure();
  const auto& [disk, store, engine] = small;
  ASSERT_TRUE(store.initialize());
  std::vector<std::string> subjects;
  for (int i = 0; i < 20; ++i) subjects.push_back("archived while full " + std::to_string(i));
  auto envelopes = seed_into(store, engine, subjects);
  ASSERT_EQ(envelopes.size(), subjects.size());

  const MutationQueue::StoreWait pauses{.first = 5ms, .longest = 20ms};
  MutationQueue queue(store, remote_operations_of(engine), pauses);
  std::vector<std::string> ids;
  for (const auto& subject : subjects) {
    auto queued = queue.enqueue_move_message("work", kInbox, "Archive", envelopes[subject]);
    ASSERT_TRUE(queued) << queued.error().chain_text();
    ids.push_back(queued->id);
  }
  const EmptiedWhenGone room{disk};
  disk.fill();
  LogCapture capture;
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return capture.contains("database or disk is full", "mutation"); }));
  // Four workers pausing at most 20 ms make well over a hundred claims in this second: a
  // line each would be hundreds.
  std::this_thread::sleep_for(1s);
  // Counted by the refusal's own notice: a write that SQLite fits into room its log file
  // already holds can let one claim through meanwhile, and that change's own lines may name
  // the full disk too.
  const std::string refusal = "cannot claim changes while the store refuses writes";
  EXPECT_EQ(capture.count(refusal, "mutation"), 1u);
  EXPECT_EQ(capture.count("could not claim", "mutation"), 0u);
  for (const auto& id : ids) EXPECT_TRUE(reads_status(store, id, "queued")) << state_of(store, id);

  disk.empty();
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return reads_status(store, id, "succeeded"); })) << state_of(store, id);
  EXPECT_EQ(capture.count("The store takes writes again", "mutation"), 1u);
  EXPECT_EQ(capture.count(refusal, "mutation"), 1u);
  EXPECT_EQ(server_flags("Archive").size(), subjects.size());
}

// A hand edit of the accounts file half done (an unterminated string) while changes are
// queued: the replay goes by the last version of the file that parsed, as the reads do,
// so the changes reach the server and none fails for the file's fault; once the file is
// mended, the next change goes by it.
TEST_F(MutationReplayTest, ChangesQueuedWhileTheAccountsFileIsHalfEditedSucceed) {
  auto envelopes = seed({"starred mid-edit", "archived mid-edit", "starred when mended"});
  ASSERT_EQ(envelopes.size(), 3u);
  MutationQueue queue(store_, engine_);
  LogCapture capture;
  ASSERT_TRUE(queue.start());
  const std::string mended = testing::read_file(accounts_.path());
  testing::write_file(accounts_.path(),
                      mended + "\n[[accounts]]\nid = \"home\nidentity = \"Ann <ann@home.example>\"\n");
  ASSERT_FALSE(accounts_.load_file());

  auto starred = queue.enqueue_set_flags("work", kInbox, envelopes["starred mid-edit"], std::nullopt, true);
  auto archived = queue.enqueue_move_message("work", kInbox, "Archive", envelopes["archived mid-edit"]);
  ASSERT_TRUE(starred) << starred.error().chain_text();
  ASSERT_TRUE(archived) << archived.error().chain_text();
  for (const auto& id : {starred->id, archived->id}) {
    ASSERT_TRUE(eventually([&] { return !operation(id)->is_active(); }));
    EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
    EXPECT_EQ(operation(id)->attempts, 1u);
  }
  EXPECT_TRUE(capture.contains("Reads and queued changes use the last accounts file that parsed: Parsing " +
                                   accounts_.path().string() + ": ",
                               "config"));

  testing::write_file(accounts_.path(), mended);
  auto later = queue.enqueue_set_flags("work", kInbox, envelopes["starred when mended"], std::nullopt, true);
  ASSERT_TRUE(later) << later.error().chain_text();
  ASSERT_TRUE(eventually([&] { return has_status(later->id, "succeeded"); }))
      << operation(later->id)->last_error.value_or("");
  queue.stop();

  const auto inbox = server_flags("INBOX");
  EXPECT_EQ(inbox.size(), 2u);
  for (const auto* subject : {"starred mid-edit", "starred when mended"})
    EXPECT_EQ(inbox.at(server_uid_of("INBOX", subject)), "\\Flagged") << subject;
  EXPECT_NE(server_uid_of("Archive", "archived mid-edit"), 0u);
}

}  // namespace
}  // namespace wrenbox_core::mutation_queue
