// Cached folders the server's listing lacks, against a real Dovecot on loopback and a
// real mail store: a folder goes only when the server says so for its name, or when
// listings far enough apart both lacked it without a word of its name (judge_presence);
// until then it is hidden, its mail and queued changes kept. These tests count any later
// listing as far enough unless they say otherwise, so that each listing they make tells.
// Every test runs in its own process and so gets a fresh server.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/mail_servers.h"
#include "support/mail_store_fixture.h"
#include "support/rewriting_relay.h"
#include "support/temp_dir.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

using account_store::AccountStore;
using account_store::AccountStoreFile;
using logging::LogCapture;
using testing::append_message;
using testing::eventually;
using testing::imapctl;
using testing::mail_servers;
using testing::server_flags;

std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: wren@localhost\r\nSubject: " + subject +
         "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

// A fake server for what the test Dovecot will not do: say that a mailbox does not exist
// with the NONEXISTENT response code (it answers a STATUS of a missing mailbox with a bare
// NO). A scripted relay to the real Dovecot's cleartext port: its tagged "NO Mailbox
// doesn't exist" answers gain the code on the way back, and everything else passes
// unchanged.
class FakeServerSayingNonexistent {
 public:
  uint16_t port() const { return relay_.port(); }
  // Tagged answers that gained the code.
  int coded() const { return *coded_; }

 private:
  std::shared_ptr<std::atomic<int>> coded_ = std::make_shared<std::atomic<int>>(0);
  testing::RewritingRelay relay_{
      mail_servers().imap_port, {}, [coded = coded_](std::string line) -> std::optional<std::string> {
        static const std::regex refusal("^([^* ]+) NO (Mailbox doesn't exist)");
        std::smatch match;
        if (!std::regex_search(line, match, refusal)) return line;
        ++*coded;
        return match[1].str() + " NO [NONEXISTENT] " + match[2].str() + match.suffix().str();
      }};
};

class UnlistedMailboxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_servers();  // starts the servers and trusts their CA
    ASSERT_TRUE(store_.initialize());
    write_account(testing::harness_account("work"));
  }

  void write_account(account_store::AccountConfig account) {
    AccountStoreFile file;
    file.accounts = {std::move(account)};
    ASSERT_TRUE(accounts_.save_file(file));
  }

  void sync_all() {
    auto report = engine_.sync(std::string("work"), std::string("*"));
    ASSERT_TRUE(report) << report.error().chain_text();
  }

  std::set<std::string> subjects(const std::string& mailbox) {
    auto listed = store_.list_messages("work", mailbox, 500, 0, std::nullopt);
    if (!listed) return {"(" + listed.error().message() + ")"};
    std::set<std::string> out;
    for (const auto& record : *listed) out.insert(record.subject);
    return out;
  }

  // A folder of three messages, synchronised, with a star queued on one of them.
  std::string folder_with_a_queued_star(const std::string& name) {
    imapctl({"create", name});
    for (const char* subject : {"plan", "budget", "minutes"}) append_message(name, message(subject));
    sync_all();
    const std::string hash = std::to_string(imap::mailbox_hash(name));
    auto listed = store_.list_messages("work", name, 500, 0, std::nullopt);
    EXPECT_TRUE(listed && listed->size() == 3u);
    auto starred =
        store_.changes().enqueue_set_flags_operation("work", hash, listed->front().envelope_hash, std::nullopt, true);
    EXPECT_TRUE(starred) << starred.error().chain_text();
    return starred ? starred->id : "";
  }

  // Runs the change queue on the engine until none of the changes is open, and expects
  // each made.
  void run_until_made(SyncEngine& engine, const std::vector<std::string>& changes) {
    {
      mutation_queue::MutationQueue queue(store_, engine);
      ASSERT_TRUE(queue.start());
      EXPECT_TRUE(eventually([&] {
        return std::none_of(changes.begin(), changes.end(),
                            [&](const std::string& id) { return operation(id)->is_active(); });
      }, std::chrono::minutes(2)));
      queue.stop();
    }
    for (const auto& id : changes)
      EXPECT_EQ(operation(id)->status, "succeeded") << operation(id)->last_error.value_or("");
  }

  std::set<std::string> folder_paths() {
    auto listed = store_.list_mailboxes("work");
    if (!listed) return {"(" + listed.error().message() + ")"};
    std::set<std::string> out;
    for (const auto& mailbox : *listed) out.insert(mailbox.path);
    return out;
  }

  // The paths of the folders holding the account-wide search's hits for the text.
  std::multiset<std::string> found_in(const std::string& text) {
    auto found = store_.list_messages("work", std::nullopt, 500, 0, text);
    if (!found) return {"(" + found.error().message() + ")"};
    auto listed = store_.list_mailboxes("work");
    std::multiset<std::string> out;
    for (const auto& record : *found) {
      std::string path = "(hidden)";
      for (const auto& mailbox : listed ? *listed : std::vector<mail_store::MailboxRecord>{})
        if (mailbox.hash == record.mailbox_hash) path = mailbox.path;
      out.insert(path);
    }
    return out;
  }

  std::optional<mail_store::PendingOperation> operation(const std::string& id) {
    return mail_store::testing::find_pending_operation(store_, id);
  }

  const std::set<std::string> kAll = {"plan", "budget", "minutes"};
  testing::TempDir dir_;
  mail_store::MailStore store_{dir_ / "wrenbox.sqlite3", dir_ / "mail"};
  AccountStore accounts_{dir_ / "accounts.toml"};
  SyncEngine engine_{store_, accounts_, SyncEngine::kDefaultBlockingThreads, kDefaultPasswordCommandTimeout,
                     std::chrono::seconds(0)};
};

// A server that says a folder moved aside does not exist under its name: the folder goes
// at once, failing its queued change. When it is put back, the session knows nothing of
// the old folder: its first pass is a full one and brings all its mail back.
TEST_F(UnlistedMailboxesTest, AFolderTheServerSaysIsGoneLeavesAtOnceAndComesBackWithAFullPass) {
  FakeServerSayingNonexistent fake;
  write_account(testing::harness_account_behind_relay("work", fake.port()));
  const std::string star = folder_with_a_queued_star("Projects");
  imapctl({"rename", "Projects", "Aside"});
  sync_all();
  EXPECT_GT(fake.coded(), 0);
  EXPECT_EQ(subjects("Projects"), std::set<std::string>{"(No mailbox `Projects` is cached for account `work`)"});
  EXPECT_EQ(operation(star)->status, "failed");
  EXPECT_EQ(operation(star)->last_error.value_or(""),
            "Mailbox `Projects` is no longer on the server; the change was not applied");

  imapctl({"rename", "Aside", "Projects"});
  LogCapture capture;
  sync_all();
  EXPECT_EQ(subjects("Projects"), kAll);
  const std::string hash = std::to_string(imap::mailbox_hash("Projects"));
  EXPECT_TRUE(capture.contains("Fetching mailbox account=work mailbox=Projects hash=" + hash + " mode=full", "sync"));
  EXPECT_EQ(capture.count("Incremental refresh"), 0u);
}

// Another client renames one folder and deletes another; the test Dovecot does not say
// which mailboxes do not exist. After one `Sync *` each folder is listed under one name
// and each message is found once: the old names leave the list and the searches at once.
// The star queued on a message of the renamed folder is kept until the second listing
// also lacks the old name (here a sync's; the listing of the star's own try does the
// same); then it fails in the open.
TEST_F(UnlistedMailboxesTest, RenamedAndDeletedFoldersLeaveTheListAtOnceTheirChangesWaitForTheSecondListing) {
  const std::string star = folder_with_a_queued_star("Projects");
  imapctl({"create", "Old"});
  append_message("Old", message("bygones"));
  sync_all();
  const std::set<std::string> standard = {"INBOX", "Drafts", "Sent", "Trash", "Archive", "Junk"};
  auto with = [&](std::initializer_list<std::string> more) {
    auto paths = standard;
    paths.insert(more);
    return paths;
  };
  ASSERT_EQ(folder_paths(), with({"Projects", "Old"}));

  imapctl({"rename", "Projects", "Plans"});
  imapctl({"delete", "Old"});
  sync_all();
  EXPECT_EQ(folder_paths(), with({"Plans"}));
  for (const auto& subject : kAll) EXPECT_EQ(found_in(subject), std::multiset<std::string>{"Plans"}) << subject;
  EXPECT_TRUE(found_in("bygones").empty());
  auto everything = store_.list_messages("work", std::nullopt, 500, 0, std::nullopt);
  ASSERT_TRUE(everything) << everything.error().chain_text();
  EXPECT_EQ(everything->size(), kAll.size());
  EXPECT_EQ(operation(star)->status, "queued");

  sync_all();
  EXPECT_EQ(folder_paths(), with({"Plans"}));
  for (const auto& subject : kAll) EXPECT_EQ(found_in(subject), std::multiset<std::string>{"Plans"}) << subject;
  EXPECT_EQ(operation(star)->status, "failed");
  EXPECT_EQ(operation(star)->last_error.value_or(""),
            "Mailbox `Projects` is no longer on the server; the change was not applied");
}

// A folder moved aside for one sync, on a server that does not say which mailboxes do not
// exist (the test Dovecot answers a bare NO): the listing without it keeps its mail and
// its queued star; put back, the folder gets a full pass and the star reaches the server.
// Missing from two listings in a row (a pass over any mailbox lists them all), the folder
// goes, and its queued change fails.
TEST_F(UnlistedMailboxesTest, AFolderMissingFromOneListingKeepsItsMailAndChangesAndGoesAfterTwo) {
  const std::string star = folder_with_a_queued_star("Projects");

  imapctl({"rename", "Projects", "Aside"});
  LogCapture capture;
  sync_all();
  EXPECT_EQ(folder_paths().count("Projects"), 0u);
  EXPECT_EQ(subjects("Projects"), kAll);
  EXPECT_EQ(operation(star)->status, "queued");
  EXPECT_TRUE(capture.contains("Mailbox missing from the listing; hidden until a listing shows it or it is found "
                               "gone account=work mailbox=Projects",
                               "sync"));

  imapctl({"rename", "Aside", "Projects"});
  sync_all();
  EXPECT_EQ(folder_paths().count("Projects"), 1u);
  EXPECT_EQ(subjects("Projects"), kAll);
  const std::string hash = std::to_string(imap::mailbox_hash("Projects"));
  EXPECT_TRUE(capture.contains("Fetching mailbox account=work mailbox=Projects hash=" + hash + " mode=full", "sync"));
  mutation_queue::MutationQueue queue(store_, engine_);
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return !operation(star)->is_active(); }));
  EXPECT_EQ(operation(star)->status, "succeeded") << operation(star)->last_error.value_or("");
  queue.stop();
  size_t flagged = 0;
  for (const auto& [uid, flags] : server_flags("Projects")) flagged += flags == "\\Flagged";
  EXPECT_EQ(flagged, 1u);

  auto listed = store_.list_messages("work", "Projects", 500, 0, std::nullopt);
  ASSERT_TRUE(listed);
  auto again =
      store_.changes().enqueue_set_flags_operation("work", hash, listed->front().envelope_hash, true, std::nullopt);
  ASSERT_TRUE(again);
  imapctl({"rename", "Projects", "Aside"});
  sync_all();
  EXPECT_EQ(folder_paths().count("Projects"), 0u);
  EXPECT_EQ(subjects("Projects"), kAll);
  EXPECT_EQ(operation(again->id)->status, "queued");
  // A pass over the INBOX alone lists the folders too: the second listing that lacks it
  // drops it.
  auto inbox = engine_.sync(std::string("work"), std::string("INBOX"));
  ASSERT_TRUE(inbox) << inbox.error().chain_text();
  EXPECT_EQ(subjects("Projects"), std::set<std::string>{"(No mailbox `Projects` is cached for account `work`)"});
  EXPECT_EQ(operation(again->id)->status, "failed");
  EXPECT_EQ(operation(again->id)->last_error.value_or(""),
            "Mailbox `Projects` is no longer on the server; the change was not applied");
}

// Moves into folders that another client deletes, renames, or moves aside and back while
// the moves wait for a server out of reach (the test Dovecot answers a STATUS of a missing
// mailbox with a bare NO, so the user's Refresh only hides the first two). That one Refresh
// ends the moves into the folders the server no longer has, failed in words that name
// each folder, and the one into the folder that is there after all goes through; from the
// Refresh on, the INBOX lists every message whose move the server did not make.
TEST_F(UnlistedMailboxesTest, MovesIntoFoldersGoneWhileTheServerWasAwayEndAfterOneRefreshAndTheirMailStaysListed) {
  struct Case {
    std::string folder;
    std::vector<std::string> on_server;  // imapctl while the moves wait; the Refresh comes after
    std::vector<std::string> after_refresh;
    std::string outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Gone", {"delete", "Gone"}, {}, "failed",
       "Mailbox `Gone` is no longer on the server; the change was not applied"},
      {"Renamed", {"rename", "Renamed", "Elsewhere"}, {}, "failed",
       "Mailbox `Renamed` is no longer on the server; the change was not applied"},
      {"Aside", {"rename", "Aside", "Away"}, {"rename", "Away", "Aside"}, "succeeded", ""},
  };
  std::map<std::string, std::vector<std::string>> subjects_into;  // folder -> subjects moved there
  std::set<std::string> everything;
  for (const auto& c : cases) {
    imapctl({"create", c.folder});
    for (int i = 0; i < 2; ++i) {
      const std::string subject = c.folder + "-" + std::to_string(i);
      append_message("INBOX", message(subject));
      subjects_into[c.folder].push_back(subject);
      everything.insert(subject);
    }
  }
  sync_all();
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox) << inbox.error().chain_text();
  ASSERT_EQ(inbox->size(), everything.size());
  const std::string inbox_hash = std::to_string(imap::mailbox_hash("INBOX"));

  // The moves meet the outage and wait for the server; the queue stops meanwhile, so that
  // nothing runs before the Refresh.
  testing::stop_imap_server();
  std::map<std::string, std::string> folder_of;  // operation id -> folder
  {
    mutation_queue::MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    for (const auto& record : *inbox) {
      const std::string folder = record.subject.substr(0, record.subject.find('-'));
      auto moved = queue.enqueue_move_message("work", inbox_hash, std::to_string(imap::mailbox_hash(folder)),
                                              record.envelope_hash);
      ASSERT_TRUE(moved) << moved.error().chain_text();
      folder_of[moved->id] = folder;
    }
    ASSERT_TRUE(eventually([&] {
      return std::all_of(folder_of.begin(), folder_of.end(), [&](const auto& entry) {
        auto waiting = operation(entry.first);
        return waiting->status == "queued" && waiting->unreachable_waits >= 1;
      });
    }));
    queue.stop();
  }
  testing::start_imap_server();
  for (const auto& c : cases) imapctl(c.on_server);

  auto refreshed = engine_.sync(std::string("work"), inbox_hash);
  ASSERT_TRUE(refreshed) << refreshed.error().chain_text();
  for (const auto& c : cases)
    if (!c.after_refresh.empty()) imapctl(c.after_refresh);
  EXPECT_EQ(subjects("INBOX"), everything);

  std::set<std::string> missing_meanwhile;
  {
    mutation_queue::MutationQueue queue(store_, engine_);
    ASSERT_TRUE(queue.start());
    EXPECT_TRUE(eventually([&] {
      // What never moves is listed where it is all along. (A move the server made leaves
      // the list as the cache follows it, a moment before the change reads succeeded.)
      const auto listed = subjects("INBOX");
      for (const auto& c : cases)
        for (const auto& subject : subjects_into[c.folder])
          if (c.outcome == "failed" && !listed.contains(subject)) missing_meanwhile.insert(subject);
      return std::none_of(folder_of.begin(), folder_of.end(),
                          [&](const auto& entry) { return operation(entry.first)->is_active(); });
    }, std::chrono::minutes(2)));
    queue.stop();
  }
  EXPECT_TRUE(missing_meanwhile.empty()) << fmt::format("{}", fmt::join(missing_meanwhile, ", "));
  std::set<std::string> left_in_inbox;
  for (const auto& c : cases) {
    for (const auto& [id, folder] : folder_of) {
      if (folder != c.folder) continue;
      auto change = operation(id);
      EXPECT_EQ(change->status, c.outcome) << c.folder << ": " << change->last_error.value_or("");
      EXPECT_EQ(change->last_error.value_or(""), c.error) << c.folder;
    }
    if (c.outcome != "succeeded") left_in_inbox.insert(subjects_into[c.folder].begin(), subjects_into[c.folder].end());
  }
  EXPECT_EQ(subjects("INBOX"), left_in_inbox);
  EXPECT_EQ(testing::server_messages("INBOX").size(), left_in_inbox.size());
  EXPECT_EQ(testing::server_messages("Aside").size(), 2u);
  EXPECT_TRUE(testing::server_messages("Elsewhere").empty());
}

// How often the recorded client input holds the command (" LIST ", " STATUS ").
size_t commands_sent(const testing::MailServers& servers, const std::string& command) {
  const std::string input = testing::imap_input_recorded(servers);
  size_t count = 0;
  for (size_t at = input.find(command); at != std::string::npos; at = input.find(command, at + 1)) ++count;
  return count;
}

// Moves out of a folder, and moves into one, that another client deletes while the moves
// wait for a server out of reach, on a Dovecot that gives no counts with its listing (no
// LIST-STATUS; each mailbox's counts would take a STATUS of its own) and records what
// clients send. The user's one Refresh (a sync of the INBOX that lists the folders) hides
// the folder; the queue's first try lists the names again, finds it still gone and ends
// every move at once, failed in words that name the folder: no move is tried alone or
// more than once, no try lists the counts of every folder. A star made after the Refresh
// does not wait behind them, and from the Refresh on no folder's count says more than its
// list shows.
TEST_F(UnlistedMailboxesTest, MovesOfAFolderDeletedWhileTheServerWasAwayEndTogetherAfterOneRefresh) {
  const auto& servers = testing::mail_servers_recording_without_list_status();
  write_account(testing::harness_account_behind_relay("work", servers.imap_port));
  struct Case {
    std::string source;
    std::string destination;
    std::string deleted;  // by another client while the moves wait
  };
  const std::vector<Case> cases = {
      {"Doomed", "Kept", "Doomed"},
      {"Sorted", "Gone", "Gone"},
  };
  constexpr int kMoves = 100;
  testing::seed_maildir_on(servers, "INBOX", {{message("star me"), ""}});
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> messages;
    for (int i = 0; i < kMoves; ++i) messages.emplace_back(message(c.source + "-" + std::to_string(i)), "");
    testing::seed_maildir_on(servers, c.source, messages);
    testing::seed_maildir_on(servers, c.destination, {});
  }
  sync_all();
  const std::string inbox_hash = std::to_string(imap::mailbox_hash("INBOX"));
  auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
  ASSERT_TRUE(inbox && inbox->size() == 1u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    const std::string source_hash = std::to_string(imap::mailbox_hash(c.source));
    auto listed = store_.list_messages("work", c.source, 500, 0, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().chain_text();
    ASSERT_EQ(listed->size(), static_cast<size_t>(kMoves));

    testing::stop_imap_server(servers);
    std::vector<std::string> moves;
    {
      mutation_queue::MutationQueue queue(store_, engine_);
      ASSERT_TRUE(queue.start());
      for (const auto& record : *listed) {
        auto moved = queue.enqueue_move_message("work", source_hash, c.destination, record.envelope_hash);
        ASSERT_TRUE(moved) << moved.error().chain_text();
        moves.push_back(moved->id);
      }
      ASSERT_TRUE(eventually([&] {
        return std::all_of(moves.begin(), moves.end(), [&](const std::string& id) {
          auto waiting = operation(id);
          return waiting->status == "queued" && waiting->unreachable_waits >= 1;
        });
      }, std::chrono::minutes(2)));
      queue.stop();
    }
    testing::start_imap_server(servers);
    testing::imapctl_on(servers, {"delete", c.deleted});

    auto refreshed = engine_.sync(std::string("work"), inbox_hash);
    ASSERT_TRUE(refreshed) << refreshed.error().chain_text();
    // No folder's count says more than its list shows.
    auto folders = store_.list_mailboxes("work");
    ASSERT_TRUE(folders) << folders.error().chain_text();
    for (const auto& folder : *folders) EXPECT_EQ(folder.total, subjects(folder.path).size()) << folder.path;

    const size_t lists_before = commands_sent(servers, " LIST ");
    const size_t statuses_before = commands_sent(servers, " STATUS ");
    mutation_queue::MutationQueue queue(store_, engine_);
    auto star = queue.enqueue_set_flags("work", inbox_hash, inbox->front().envelope_hash, std::nullopt, true);
    ASSERT_TRUE(star) << star.error().chain_text();
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(eventually([&] {
      return !operation(star->id)->is_active() &&
             std::none_of(moves.begin(), moves.end(), [&](const std::string& id) { return operation(id)->is_active(); });
    }, std::chrono::minutes(2)));
    queue.stop();
    EXPECT_EQ(operation(star->id)->status, "succeeded") << operation(star->id)->last_error.value_or("");
    for (const auto& id : moves) {
      auto move = operation(id);
      EXPECT_EQ(move->status, "failed") << id;
      EXPECT_EQ(move->last_error.value_or(""),
                "Mailbox `" + c.deleted + "` is no longer on the server; the change was not applied");
      EXPECT_LE(move->attempts, 1u) << id;
    }
    // A try for the moves together and one for the star, a listing of the names each, and
    // one question about the folder that listing lacks.
    EXPECT_LE(commands_sent(servers, " LIST ") - lists_before, 3u);
    EXPECT_LE(commands_sent(servers, " STATUS ") - statuses_before, 1u);
    folders = store_.list_mailboxes("work");
    ASSERT_TRUE(folders) << folders.error().chain_text();
    for (const auto& folder : *folders) EXPECT_EQ(folder.total, subjects(folder.path).size()) << folder.path;
    EXPECT_EQ(folder_paths().count(c.deleted), 0u);
  }
}

// What a scripted relay in front of the real Dovecot does to one folder, or to every
// listing, while `on` holds: the passing trouble of a server that the real one will not
// show on demand.
struct PassingTrouble {
  bool leaves_folder_out = false;      // the folder's lines are left out of every LIST answer
  std::string status_answer;           // a STATUS of the folder is answered so, when not empty
  bool refuses_listing = false;        // every LIST is answered NO [UNAVAILABLE]
};

// Whether a LIST or STATUS line of the server's names the folder.
bool names_folder(std::string_view line, const std::string& folder) {
  const bool list = line.starts_with("* LIST ") || line.starts_with("* LSUB ");
  if (list) return line.ends_with(" " + folder) || line.ends_with(" \"" + folder + "\"");
  return line.starts_with("* STATUS " + folder + " ") || line.starts_with("* STATUS \"" + folder + "\" ");
}

// What the relay refuses in the server's place, and which of its lines it leaves out.
std::pair<testing::RewritingRelay::Refusal, testing::RewritingRelay::Rewrite> trouble_script(
    const PassingTrouble& trouble, const std::string& folder, std::shared_ptr<std::atomic<bool>> on) {
  return {
      [=](std::string_view line) -> std::optional<std::string> {
        if (!*on) return std::nullopt;
        const std::string_view command = line.substr(line.find(' ') + 1);  // after the tag
        if (trouble.refuses_listing && command.starts_with("LIST "))
          return "NO [UNAVAILABLE] Listing is not possible now (scripted)";
        const bool status_of_folder = command.starts_with("STATUS " + folder + " ") ||
                                      command.starts_with("STATUS \"" + folder + "\" ");
        if (!trouble.status_answer.empty() && status_of_folder) return trouble.status_answer;
        return std::nullopt;
      },
      [=](std::string line) -> std::optional<std::string> {
        if (*on && trouble.leaves_folder_out && names_folder(line, folder)) return std::nullopt;
        return line;
      }};
}

// Passing trouble of a server (a scripted relay in front of the real Dovecot) while moves
// into a folder and a star on one of its messages wait: the folder left out of the
// listings while its STATUS is refused for now, or refused with a bare NO for less time
// than two listings must be apart to count a folder gone, or answered; every LIST refused
// for now. Meanwhile no change uses a try (those that cannot be made wait, as for a server
// out of reach) and the folder's mail stays listed; once the trouble ends, the next Refresh
// wakes them and every move and the star are made on the server.
TEST_F(UnlistedMailboxesTest, APassingFaultOfTheServerCostsNoChangeAndEveryChangeIsMadeOnceItEnds) {
  struct Case {
    std::string name;
    PassingTrouble trouble;
    std::chrono::seconds absence_confirmation;
    bool made_meanwhile;  // whether the changes are made while the trouble lasts
  };
  const std::vector<Case> cases = {
      {"folder left out, its STATUS refused for now", {true, "NO [UNAVAILABLE] Try again later (scripted)", false},
       std::chrono::seconds(0), false},
      {"folder left out, its STATUS refused with a bare NO, within the spacing",
       {true, "NO Mailbox doesn't exist (scripted)", false}, std::chrono::hours(1), false},
      {"folder left out of the names, its STATUS answered", {true, "", false}, std::chrono::seconds(0), true},
      {"every LIST refused for now", {false, "", true}, std::chrono::seconds(0), false},
  };
  constexpr int kMoves = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "Projects" + std::to_string(&c - cases.data());
    auto on = std::make_shared<std::atomic<bool>>(false);
    auto [refusal, rewrite] = trouble_script(c.trouble, folder, on);
    testing::RewritingRelay relay(mail_servers().imap_port, refusal, rewrite);
    write_account(testing::harness_account_behind_relay("work", relay.port()));
    SyncEngine engine(store_, accounts_, SyncEngine::kDefaultBlockingThreads, kDefaultPasswordCommandTimeout,
                      c.absence_confirmation);
    imapctl({"create", folder});
    for (const char* subject : {"plan", "budget", "minutes"}) append_message(folder, message(folder + subject));
    std::set<std::string> moved;
    for (int i = 0; i < kMoves; ++i) {
      moved.insert(folder + "-move-" + std::to_string(i));
      append_message("INBOX", message(*moved.rbegin()));
    }
    ASSERT_TRUE(engine.sync(std::string("work"), std::string("*")));
    const std::string folder_hash = std::to_string(imap::mailbox_hash(folder));
    const std::string inbox_hash = std::to_string(imap::mailbox_hash("INBOX"));
    const auto in_folder = subjects(folder);
    ASSERT_EQ(in_folder.size(), 3u);
    auto inbox = store_.list_messages("work", "INBOX", 500, 0, std::nullopt);
    auto listed = store_.list_messages("work", folder, 500, 0, std::nullopt);
    ASSERT_TRUE(inbox && listed);
    std::vector<std::string> changes;
    for (const auto& record : *inbox) {
      if (!moved.contains(record.subject)) continue;
      auto move = store_.changes().enqueue_move_operation("work", inbox_hash, folder_hash, record.envelope_hash);
      ASSERT_TRUE(move) << move.error().chain_text();
      changes.push_back(move->id);
    }
    auto star =
        store_.changes().enqueue_set_flags_operation("work", folder_hash, listed->front().envelope_hash, std::nullopt,
                                                     true);
    ASSERT_TRUE(star) << star.error().chain_text();
    changes.push_back(star->id);
    ASSERT_EQ(changes.size(), static_cast<size_t>(kMoves + 1));

    *on = true;
    // The user's Refresh during the trouble: the folder's mail stays where it is.
    (void)engine.sync(std::string("work"), inbox_hash);
    EXPECT_TRUE(std::ranges::includes(subjects(folder), in_folder));
    {
      mutation_queue::MutationQueue queue(store_, engine);
      ASSERT_TRUE(queue.start());
      // The star waits for its folder as the moves do, none of them using a try (a move
      // into its folder no longer holds it back); the moves wait more than once.
      EXPECT_TRUE(eventually([&] {
        return std::all_of(changes.begin(), changes.end(), [&](const std::string& id) {
          auto change = operation(id);
          if (c.made_meanwhile) return change->status == "succeeded";
          return change->status == "queued" && (id == star->id || change->unreachable_waits >= 2);
        });
      }, std::chrono::minutes(2)));
      queue.stop();
    }
    for (const auto& id : changes) {
      auto change = operation(id);
      if (!c.made_meanwhile) {
        EXPECT_EQ(change->attempts, 0u) << change->last_error.value_or("");
      }
      EXPECT_NE(change->status, "failed") << change->last_error.value_or("");
    }
    EXPECT_TRUE(std::ranges::includes(subjects(folder), in_folder));

    *on = false;
    ASSERT_TRUE(engine.sync(std::string("work"), inbox_hash));
    run_until_made(engine, changes);
    EXPECT_EQ(testing::server_messages(folder).size(), 3u + kMoves);
    size_t flagged = 0;
    for (const auto& [uid, flags] : server_flags(folder)) flagged += flags.find("\\Flagged") != std::string::npos;
    EXPECT_EQ(flagged, 1u);
    for (const auto& subject : moved) EXPECT_FALSE(subjects("INBOX").contains(subject)) << subject;
    EXPECT_TRUE(folder_paths().contains(folder));
  }
}

// Moves from the INBOX into a folder and a star on one of its messages, queued for the
// folder by its server name; the changes' ids.
struct QueuedChanges {
  std::vector<std::string> ids;
  std::set<std::string> moved;  // the moved messages' subjects
};

// Twice, a folder stutters: left out of the listing while its STATUS gets a bare NO, seen
// so by the user's Refresh, then listed again by the try of the changes waiting for it. Any
// later listing that lacks a folder without a word of its name counts as far enough apart
// here, so that a mark the first gap left would drop the folder at the second. From each
// try's end on, before any sync, the folder list shows the folder and the list of all
// folders its mail; every change is made, in both gaps.
TEST_F(UnlistedMailboxesTest, AListingThatShowsAHiddenFolderShowsItAtOnceAndEndsItsAbsence) {
  const std::string folder = "Stutter";
  auto on = std::make_shared<std::atomic<bool>>(false);
  auto [refusal, rewrite] =
      trouble_script({true, "NO Mailbox doesn't exist (scripted)", false}, folder, on);
  testing::RewritingRelay relay(mail_servers().imap_port, refusal, rewrite);
  write_account(testing::harness_account_behind_relay("work", relay.port()));
  imapctl({"create", folder});
  for (const char* subject : {"plan", "budget", "minutes"}) append_message(folder, message(folder + subject));
  constexpr int kMoves = 5;
  for (int gap = 0; gap < 2; ++gap)
    for (int i = 0; i < kMoves; ++i) append_message("INBOX", message(fmt::format("gap{}-move-{}", gap, i)));
  ASSERT_TRUE(engine_.sync(std::string("work"), std::string("*")));
  const std::string folder_hash = std::to_string(imap::mailbox_hash(folder));
  const std::string inbox_hash = std::to_string(imap::mailbox_hash("INBOX"));

  for (int gap = 0; gap < 2; ++gap) {
    SCOPED_TRACE(fmt::format("gap {}", gap + 1));
    std::vector<std::string> changes;
    std::set<std::string> moved;
    auto inbox = store_.list_messages("work", inbox_hash, 500, 0, std::nullopt);
    auto in_folder = store_.list_messages("work", folder_hash, 500, 0, std::nullopt);
    ASSERT_TRUE(inbox && in_folder && !in_folder->empty());
    for (const auto& record : *inbox) {
      if (!record.subject.starts_with(fmt::format("gap{}-", gap))) continue;
      auto move = store_.changes().enqueue_move_operation("work", inbox_hash, folder_hash, record.envelope_hash);
      ASSERT_TRUE(move) << move.error().chain_text();
      changes.push_back(move->id);
      moved.insert(record.subject);
    }
    auto star = store_.changes().enqueue_set_flags_operation("work", folder_hash, in_folder->front().envelope_hash,
                                                             std::nullopt, gap == 0);
    ASSERT_TRUE(star) << star.error().chain_text();
    changes.push_back(star->id);
    ASSERT_EQ(moved.size(), static_cast<size_t>(kMoves));

    *on = true;
    (void)engine_.sync(std::string("work"), inbox_hash);  // the user's Refresh during the gap
    EXPECT_FALSE(folder_paths().contains(folder));
    *on = false;
    run_until_made(engine_, changes);
    // No sync since the Refresh during the gap: only the tries listed the folder again.
    EXPECT_TRUE(folder_paths().contains(folder));
    auto everywhere = store_.list_messages("work", std::nullopt, 500, 0, std::nullopt);
    ASSERT_TRUE(everywhere);
    std::set<std::string> listed;
    for (const auto& record : *everywhere)
      if (record.mailbox_hash == folder_hash) listed.insert(record.subject);
    for (const auto& subject : moved) EXPECT_TRUE(listed.contains(subject)) << subject;
    auto unlisted = store_.cache().unlisted_mailbox_marks("work");
    ASSERT_TRUE(unlisted);
    EXPECT_FALSE(unlisted->contains(folder_hash));
  }
  EXPECT_EQ(testing::server_messages(folder).size(), 3u + 2 * kMoves);
}

// A folder whose name is not ASCII ("Zürich", "Z&APw-rich" on the wire) or holds "&"
// ("R&D", "R&-D") is asked about by the server's own name when a listing lacks it: the
// name kept from the session's listing, or, in a session that never listed it, its path
// encoded back. Left out of two listings with its STATUS refused for now, it is hidden,
// never dropped, and the moves into it and the star on its mail are made once it is back.
TEST_F(UnlistedMailboxesTest, AFolderIsAskedAboutByTheServersOwnNameWhateverItsCharacters) {
  struct Case {
    std::string name;
    std::string server_name;
    std::string path;
    bool new_session;  // whether the listings that lack it are the first of a session
  };
  const std::vector<Case> cases = {
      {"not ASCII, listed before in the session", "Z&APw-rich", "Z\u00fcrich", false},
      {"not ASCII, in a session that never listed it", "Z&APw-rich-2", "Z\u00fcrich-2", true},
      {"holding &, listed before in the session", "R&-D", "R&D", false},
      {"holding &, in a session that never listed it", "R&-D &ZeVnLIqe-", "R&D \u65e5\u672c\u8a9e", true},
  };
  constexpr int kMoves = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto on = std::make_shared<std::atomic<bool>>(false);
    auto [refusal, rewrite] =
        trouble_script({true, "NO [UNAVAILABLE] Try again later (scripted)", false}, c.server_name, on);
    testing::RewritingRelay relay(mail_servers().imap_port, refusal, rewrite);
    write_account(testing::harness_account_behind_relay("work", relay.port()));
    auto engine = std::make_unique<SyncEngine>(store_, accounts_, SyncEngine::kDefaultBlockingThreads,
                                               kDefaultPasswordCommandTimeout, std::chrono::seconds(0));
    imapctl({"create", c.server_name});
    const std::string tag = "case" + std::to_string(&c - cases.data());
    for (const char* subject : {"plan", "budget"}) append_message(c.server_name, message(tag + subject));
    std::set<std::string> moved;
    for (int i = 0; i < kMoves; ++i) {
      moved.insert(tag + "-move-" + std::to_string(i));
      append_message("INBOX", message(*moved.rbegin()));
    }
    ASSERT_TRUE(engine->sync(std::string("work"), std::string("*")));
    ASSERT_TRUE(folder_paths().contains(c.path));
    const std::string folder_hash = std::to_string(imap::mailbox_hash(c.server_name));
    const std::string inbox_hash = std::to_string(imap::mailbox_hash("INBOX"));
    auto inbox = store_.list_messages("work", inbox_hash, 500, 0, std::nullopt);
    auto in_folder = store_.list_messages("work", folder_hash, 500, 0, std::nullopt);
    ASSERT_TRUE(inbox && in_folder && in_folder->size() == 2u);
    std::vector<std::string> changes;
    for (const auto& record : *inbox) {
      if (!moved.contains(record.subject)) continue;
      auto move = store_.changes().enqueue_move_operation("work", inbox_hash, folder_hash, record.envelope_hash);
      ASSERT_TRUE(move) << move.error().chain_text();
      changes.push_back(move->id);
    }
    auto star = store_.changes().enqueue_set_flags_operation("work", folder_hash, in_folder->front().envelope_hash,
                                                             std::nullopt, true);
    ASSERT_TRUE(star) << star.error().chain_text();
    changes.push_back(star->id);
    if (c.new_session)
      engine = std::make_unique<SyncEngine>(store_, accounts_, SyncEngine::kDefaultBlockingThreads,
                                            kDefaultPasswordCommandTimeout, std::chrono::seconds(0));

    *on = true;
    for (int refresh = 0; refresh < 2; ++refresh) (void)engine->sync(std::string("work"), inbox_hash);
    EXPECT_GE(relay.refused(), 2);  // its STATUS reached the server's name, both times
    EXPECT_FALSE(folder_paths().contains(c.path));
    for (const auto& id : changes) EXPECT_EQ(operation(id)->status, "queued") << operation(id)->last_error.value_or("");
    *on = false;
    ASSERT_TRUE(engine->sync(std::string("work"), inbox_hash));
    EXPECT_TRUE(folder_paths().contains(c.path));
    run_until_made(*engine, changes);
    EXPECT_EQ(testing::server_messages(c.server_name).size(), 2u + kMoves);
  }
}

// A folder the server answers for by name though its LIST leaves it out (a shared folder
// whose lookup right was taken away, read kept): one Refresh of all folders, and one of the
// folder itself, list the mail another client filed there and count it. Refused for now
// instead, the folder is hidden, and a Refresh of it says so, never that it is no longer on
// the server.
TEST_F(UnlistedMailboxesTest, AFolderTheServerAnswersForIsSyncedThoughItsListingLeavesItOut) {
  const std::string folder = "Shared";
  auto on = std::make_shared<std::atomic<bool>>(false);
  auto status_answer = std::make_shared<std::string>();
  PassingTrouble trouble{true, "", false};
  auto [refusal, rewrite] = trouble_script(trouble, folder, on);
  testing::RewritingRelay relay(
      mail_servers().imap_port,
      [&, refusal = refusal](std::string_view line) -> std::optional<std::string> {
        const std::string_view command = line.substr(line.find(' ') + 1);
        if (*on && !status_answer->empty() && command.starts_with("STATUS \"" + folder + "\" ")) return *status_answer;
        return refusal(line);
      },
      rewrite);
  write_account(testing::harness_account_behind_relay("work", relay.port()));
  imapctl({"create", folder});
  append_message(folder, message("first"));
  ASSERT_TRUE(engine_.sync(std::string("work"), std::string("*")));
  const std::string folder_hash = std::to_string(imap::mailbox_hash(folder));
  auto counted = [&]() -> std::optional<uint64_t> {
    auto listed = store_.list_mailboxes("work");
    if (!listed) return std::nullopt;
    for (const auto& mailbox : *listed)
      if (mailbox.hash == folder_hash) return mailbox.total;
    return std::nullopt;
  };

  *on = true;
  append_message(folder, message("filed-by-another-client"));
  auto all = engine_.sync(std::string("work"), std::string("*"));
  ASSERT_TRUE(all) << all.error().chain_text();
  EXPECT_EQ(subjects(folder_hash), (std::set<std::string>{"first", "filed-by-another-client"}));
  EXPECT_EQ(counted(), 2u);
  append_message(folder, message("filed-again"));
  auto one = engine_.sync(std::string("work"), folder_hash);
  ASSERT_TRUE(one) << one.error().chain_text();
  EXPECT_TRUE(subjects(folder_hash).contains("filed-again"));
  EXPECT_EQ(counted(), 3u);

  *status_answer = "NO [UNAVAILABLE] Try again later (scripted)";
  for (int refresh = 0; refresh < 2; ++refresh) {
    auto hidden = engine_.sync(std::string("work"), folder_hash);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind(), Error::Kind::kUnlisted);
    EXPECT_EQ(hidden.error().message(),
              "Mailbox `Shared` is missing from the server's listing for now; it is kept until the server lists it "
              "again or it is found gone");
  }
  *on = false;
  ASSERT_TRUE(engine_.sync(std::string("work"), folder_hash));
  EXPECT_TRUE(folder_paths().contains(folder));
  EXPECT_EQ(subjects(folder_hash).size(), 3u);
}

}  // namespace
}  // namespace wrenbox_core::sync
