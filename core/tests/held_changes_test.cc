// Which queued change waits behind which, against a real Dovecot on loopback behind a
// scripted relay and a real mail store: a change waits only for the changes that bring its
// own message where it acts, never for a move of another message into its folder, and one
// held back says what holds it; and a change that waited for a server out of reach, then
// for a folder the server's answer hid, counts its waits from that answer. Every test runs
// in its own process and so gets a fresh server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/mail_store_fixture.h"
#include "support/rewriting_relay.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

using account_store::AccountStore;
using account_store::AccountStoreFile;
using mail_store::PendingOperation;
using testing::append_message;
using testing::eventually;
using testing::imapctl;
using testing::mail_servers;
using testing::server_flags;

std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

std::string hash_of(const std::string& path) { return std::to_string(imap::mailbox_hash(path)); }

// Whether a command line (its tag left out) puts one of these commands to the folder,
// named bare or quoted.
bool puts_to(std::string_view command, std::initializer_list<std::string_view> verbs, const std::string& folder) {
  return std::any_of(verbs.begin(), verbs.end(), [&](std::string_view verb) {
    const std::string bare = fmt::format("{} {}", verb, folder);
    const std::string quoted = fmt::format("{} \"{}\"", verb, folder);
    return command == bare || command.starts_with(bare + " ") || command.starts_with(quoted);
  });
}

// Whether a LIST answer line names the folder.
bool names_folder(std::string_view line, const std::string& folder) {
  return line.starts_with("* LIST ") &&
         (line.ends_with(" " + folder) || line.ends_with(" \"" + folder + "\""));
}

class HeldChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();  // starts the servers and trusts their CA
    ASSERT_TRUE(store_.initialize());
  }

  void write_account(account_store::AccountConfig account) {
    AccountStoreFile file;
    file.accounts = {std::move(account)};
    ASSERT_TRUE(accounts_.save_file(file));
  }

  // The key the list of the folder gives the message of that subject; "" when none.
  std::string listed_key(const std::string& folder, const std::string& subject) {
    auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
    if (!listed) return "";
    for (const auto& record : *listed)
      if (record.subject == subject) return record.envelope_hash;
    return "";
  }

  PendingOperation operation(const std::string& id) {
    auto found = mail_store::testing::find_pending_operation(store_, id);
    return found ? *found : PendingOperation{};
  }

  // The queue as the user's lists of changes read it: what holds each one back.
  std::map<std::string, PendingOperation> listed_changes() {
    auto listed = store_.changes().list_pending_operations(std::string("work"), true, 500);
    std::map<std::string, PendingOperation> by_id;
    if (listed)
      for (auto& change : *listed) by_id[change.id] = std::move(change);
    return by_id;
  }

  // UIDs of the folder's messages on the server that carry the flag.
  std::set<uint64_t> flagged_on_server(const std::string& folder, const std::string& flag) {
    std::set<uint64_t> uids;
    for (const auto& [uid, flags] : server_flags(folder))
      if (flags.find(flag) != std::string::npos) uids.insert(uid);
    return uids;
  }

  uint64_t server_uid(const std::string& folder, const std::string& subject) {
    for (const auto& [uid, bytes] : testing::server_messages(folder))
      if (bytes.find("Subject: " + subject + "\r\n") != std::string::npos) return uid;
    return 0;
  }

  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
};

// Later's SELECT is refused for now at every try, and Sf is left out of every listing with
// its STATUS refused for now: a move out of Later into Archive and a move from Sg into Sf
// wait, each saying why. Behind them wait only the changes of the messages they bring: a
// star on the message the move took to Archive, and a move of the message the other took
// to Sf on to Sh, and behind that a star on it in Sh; each names the change it waits for.
// A star on Archive's own message, and a star and a read mark on Sh's own messages, which
// nothing waiting brings, are made on the server meanwhile.
TEST_F(HeldChangesTest, AChangeWaitsOnlyForTheMoveThatBringsItsOwnMessageAndSaysWhich) {
  auto on = std::make_shared<std::atomic<bool>>(false);
  testing::RewritingRelay relay(
      mail_servers().imap_port,
      [on](std::string_view line) -> std::optional<std::string> {
        if (!*on) return std::nullopt;
        const std::string_view command = line.substr(line.find(' ') + 1);  // after the tag
        if (puts_to(command, {"SELECT", "EXAMINE"}, "Later") || puts_to(command, {"STATUS", "SELECT", "EXAMINE"}, "Sf"))
          return "NO [UNAVAILABLE] Mailbox is busy, try again later (scripted)";
        return std::nullopt;
      },
      [on](std::string line) -> std::optional<std::string> {
        if (*on && names_folder(line, "Sf")) return std::nullopt;
        return line;
      });
  write_account(testing::harness_account_behind_relay("work", relay.port()));
  SyncEngine engine(store_, accounts_, SyncEngine::kDefaultBlockingThreads, kDefaultPasswordCommandTimeout,
                    std::chrono::seconds(0));
  const std::map<std::string, std::vector<std::string>> seeded = {
      {"Later", {"later-moved"}},     {"Archive", {"archive-own"}},
      {"Sg", {"chained"}},            {"Sf", {"sf-own"}},
      {"Sh", {"sh-star", "sh-read"}},
  };
  for (const auto& [folder, subjects] : seeded) {
    imapctl({"create", folder});
    for (const auto& subject : subjects) append_message(folder, message(subject));
  }
  ASSERT_TRUE(engine.sync(std::string("work"), std::string("*")));

  auto& changes = store_.changes();
  auto into_archive = changes.enqueue_move_operation("work", hash_of("Later"), hash_of("Archive"),
                                                     listed_key("Later", "later-moved"));
  ASSERT_TRUE(into_archive) << into_archive.error().chain_text();
  auto moved_star = changes.enqueue_set_flags_operation("work", hash_of("Archive"), into_archive->copy_key,
                                                        std::nullopt, true);
  ASSERT_TRUE(moved_star) << moved_star.error().chain_text();
  auto into_sf = changes.enqueue_move_operation("work", hash_of("Sg"), hash_of("Sf"), listed_key("Sg", "chained"));
  ASSERT_TRUE(into_sf) << into_sf.error().chain_text();
  auto on_to_sh = changes.enqueue_move_operation("work", hash_of("Sf"), hash_of("Sh"), into_sf->copy_key);
  ASSERT_TRUE(on_to_sh) << on_to_sh.error().chain_text();
  auto chained_star =
      changes.enqueue_set_flags_operation("work", hash_of("Sh"), on_to_sh->copy_key, std::nullopt, true);
  ASSERT_TRUE(chained_star) << chained_star.error().chain_text();

  *on = true;
  mutation_queue::MutationQueue queue(store_, engine);
  ASSERT_TRUE(queue.start());
  // The moves meet the refusals first; the changes made later of the folders' own mail are
  // made beside them.
  ASSERT_TRUE(eventually([&] {
    return operation(into_archive->id).unreachable_waits >= 1 && operation(into_sf->id).unreachable_waits >= 1;
  }, std::chrono::minutes(2)));
  const auto queued_at = std::chrono::steady_clock::now();
  auto archive_star =
      queue.enqueue_set_flags("work", hash_of("Archive"), listed_key("Archive", "archive-own"), std::nullopt, true);
  ASSERT_TRUE(archive_star) << archive_star.error().chain_text();
  auto sh_star = queue.enqueue_set_flags("work", hash_of("Sh"), listed_key("Sh", "sh-star"), std::nullopt, true);
  ASSERT_TRUE(sh_star) << sh_star.error().chain_text();
  auto sh_read = queue.enqueue_set_flags("work", hash_of("Sh"), listed_key("Sh", "sh-read"), true, std::nullopt);
  ASSERT_TRUE(sh_read) << sh_read.error().chain_text();
  const std::vector<std::string> made = {archive_star->id, sh_star->id, sh_read->id};
  EXPECT_TRUE(eventually([&] {
    return std::all_of(made.begin(), made.end(), [&](const std::string& id) { return !operation(id).is_active(); });
  }, std::chrono::minutes(2)));
  const auto made_after = std::chrono::steady_clock::now() - queued_at;
  std::cout << "[ figure ] changes beside the waiting moves made "
            << std::chrono::duration_cast<std::chrono::milliseconds>(made_after).count() << " ms after they were queued\n";
  queue.stop();
  auto listed = listed_changes();

  for (const auto& id : made) {
    EXPECT_EQ(listed[id].status, "succeeded") << listed[id].last_error.value_or("");
    EXPECT_EQ(listed[id].held_behind, std::nullopt);
  }
  EXPECT_EQ(flagged_on_server("Archive", "\\Flagged"), std::set<uint64_t>{server_uid("Archive", "archive-own")});
  EXPECT_EQ(flagged_on_server("Sh", "\\Flagged"), std::set<uint64_t>{server_uid("Sh", "sh-star")});
  EXPECT_EQ(flagged_on_server("Sh", "\\Seen"), std::set<uint64_t>{server_uid("Sh", "sh-read")});

  // The waiting moves say why they wait, and wait without using a try.
  struct Waiting {
    std::string id;
    std::string words;
  };
  const std::vector<Waiting> waiting = {
      {into_archive->id, "UNAVAILABLE"},
      {into_sf->id, "Mailbox `Sf` is missing from the server's listing for now"},
  };
  for (const auto& w : waiting) {
    const PendingOperation& change = listed[w.id];
    EXPECT_EQ(change.status, "queued");
    EXPECT_EQ(change.attempts, 0u);
    EXPECT_NE(change.last_error.value_or("").find(w.words), std::string::npos) << change.last_error.value_or("");
    EXPECT_EQ(change.held_behind, std::nullopt);
  }
  // The changes of the messages they bring wait behind them, untried, and say so.
  struct Held {
    std::string id;
    std::string behind;
    std::string words;
  };
  const std::vector<Held> held = {
      {moved_star->id, into_archive->id, "Waits for the move of this message to `Archive`"},
      {on_to_sh->id, into_sf->id, "Waits for the move of this message to `Sf`"},
      {chained_star->id, on_to_sh->id, "Waits for the move of this message to `Sh`"},
  };
  for (const auto& h : held) {
    const PendingOperation& change = listed[h.id];
    EXPECT_EQ(change.status, "queued");
    EXPECT_EQ(change.attempts, 0u);
    EXPECT_EQ(change.last_error, std::nullopt);
    ASSERT_TRUE(change.held_behind) << h.words;
    EXPECT_EQ(change.held_behind->operation_id, h.behind);
    EXPECT_EQ(mail_store::held_behind_words(*change.held_behind), h.words);
  }
  EXPECT_EQ(testing::server_messages("Later").size(), 1u);
  EXPECT_EQ(testing::server_messages("Sg").size(), 1u);
}

// The words for each kind of change a change can wait behind.
TEST(HeldBehindWordsTest, NameWhatTheEarlierChangeDoesToTheMessage) {
  using mail_store::HeldBehind;
  using mail_store::PendingOperationKind;
  const std::vector<std::pair<HeldBehind, std::string>> cases = {
      {{"1", PendingOperationKind::move_message, "Archive"}, "Waits for the move of this message to `Archive`"},
      {{"1", PendingOperationKind::copy_message, "Projects/Q3"}, "Waits for the copy of this message to `Projects/Q3`"},
      {{"1", PendingOperationKind::delete_message, ""}, "Waits for the earlier delete of this message"},
      {{"1", PendingOperationKind::set_flags, ""}, "Waits for the earlier flag change of this message"},
  };
  for (const auto& [held, words] : cases) EXPECT_EQ(mail_store::held_behind_words(held), words);
}

// The server out of reach for more than a minute (the relay refuses connections) while
// moves into Gap12 and stars on its mail wait; meanwhile another client deletes Gap12 (this
// Dovecot does not say a folder does not exist). After the server is back, one Refresh
// lists it without Gap12: the changes' waits count from that listing, not on from the
// doubled waits of the outage, so that they are tried while Gap12's absence is judged and
// end failed with its name, as the folder leaves.
TEST_F(HeldChangesTest, AfterALongOutageTheChangesOfAFolderDeletedMeanwhileEndSoonAfterTheRefresh) {
  testing::RewritingRelay relay(mail_servers().imap_port, {});
  write_account(testing::harness_account_behind_relay("work", relay.port()));
  SyncEngine engine(store_, accounts_);
  imapctl({"create", "Gap12"});
  for (const char* subject : {"plan", "budget", "minutes"}) append_message("Gap12", message(subject));
  std::vector<std::string> moved;
  for (int i = 0; i < 4; ++i) {
    moved.push_back("into-gap-" + std::to_string(i));
    append_message("INBOX", message(moved.back()));
  }
  ASSERT_TRUE(engine.sync(std::string("work"), std::string("*")));

  relay.away();
  mutation_queue::MutationQueue queue(store_, engine);
  ASSERT_TRUE(queue.start());
  std::vector<std::string> ids;
  for (const auto& subject : moved) {
    auto move = queue.enqueue_move_message("work", hash_of("INBOX"), hash_of("Gap12"), listed_key("INBOX", subject));
    ASSERT_TRUE(move) << move.error().chain_text();
    ids.push_back(move->id);
  }
  for (const char* subject : {"plan", "budget"}) {
    auto star = queue.enqueue_set_flags("work", hash_of("Gap12"), listed_key("Gap12", subject), std::nullopt, true);
    ASSERT_TRUE(star) << star.error().chain_text();
    ids.push_back(star->id);
  }
  // Seven waits of the moves for the server, the last of them 64 s: more than a minute away.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      const auto change = operation(id);
      return change.status == "queued" && (change.kind != mail_store::PendingOperationKind::move_message ||
                                           change.unreachable_waits >= 7);
    });
  }, std::chrono::minutes(4)));
  imapctl({"delete", "Gap12"});
  relay.back();

  const auto refreshed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.sync(std::string("work"), hash_of("INBOX")));
  // Each change's first try after the Refresh finds Gap12 missing from the listing and
  // waits again: its count begun at the Refresh's listing, not the eighth of the outage.
  std::map<std::string, uint32_t> first_wait;
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids) {
      if (first_wait.contains(id)) continue;
      const auto change = operation(id);
      if (!change.is_active()) {
        first_wait[id] = 0;
      } else if (change.last_error.value_or("").find("missing from the server's listing") != std::string::npos) {
        first_wait[id] = change.unreachable_waits;
      }
    }
    return first_wait.size() == ids.size();
  }, std::chrono::minutes(3)));
  for (const auto& [id, waits] : first_wait) EXPECT_LE(waits, 2u) << id;
  EXPECT_TRUE(eventually([&] {
    return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return operation(id).is_active(); });
  }, std::chrono::minutes(5)));
  const auto ended_after = std::chrono::steady_clock::now() - refreshed_at;
  std::cout << "[ figure ] the deleted folder's changes ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()
            << " ms after the Refresh\n";
  queue.stop();
  for (const auto& id : ids) {
    const auto change = operation(id);
    EXPECT_EQ(change.status, "failed");
    EXPECT_EQ(change.last_error.value_or(""), "Mailbox `Gap12` is no longer on the server; the change was not applied");
  }
  // The moved messages stay where they are, in the INBOX.
  EXPECT_EQ(testing::server_messages("INBOX").size(), moved.size());
}

}  // namespace
}  // namespace wrenbox_core::sync
