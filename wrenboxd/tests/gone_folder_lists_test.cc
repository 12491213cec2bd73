// Moves into a folder that another client deletes on the server, through the real daemon
// over real gRPC against the test harness's real Dovecot: the INBOX's lists, read without
// pause from the user's Refresh on, show every message whose move the server did not make,
// where it is, until and after the move fails. Every test runs in its own process and so
// gets a fresh server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/mail_daemon.h"
#include "support/mail_servers.h"
#include "support/rewriting_relay.h"
#include "wrenbox_core/account_store.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace config = wrenbox_core::account_store;
using wrenbox_core::testing::eventually;

// A scripted relay in front of the real Dovecot's cleartext port, for what the real server
// does not do on demand. It answers a STATUS of a missing mailbox with the NONEXISTENT
// response code or without it, as the case wants (the test Dovecot's tagged "NO Mailbox
// doesn't exist" gains the code, or any NONEXISTENT code is taken out), and it keeps one
// answer back until the test lets it go: so the moment right after the daemon dropped a
// folder lasts while the test reads. Everything else passes unchanged. Clients must not
// compress.
//
// Thread safety: construct, arm and release on the test thread; the relay calls in on its
// own threads, under the mutex.
class GoneFolderRelay {
 public:
  enum class Code { stripped, added };

  explicit GoneFolderRelay(Code code)
      : code_(code),
        relay_(
            wrenbox_core::testing::mail_servers().imap_port,
            [this](std::string_view command) -> std::optional<std::string> {
              note_command(command);
              return std::nullopt;
            },
            [this](std::string line) { return answer(std::move(line)); }) {}
  // Nothing is kept back once the relay goes, so that its connections can end.
  ~GoneFolderRelay() { stop_holding(); }
  GoneFolderRelay(const GoneFolderRelay&) = delete;
  GoneFolderRelay& operator=(const GoneFolderRelay&) = delete;

  uint16_t port() const { return relay_.port(); }
  // Keeps back the answer to the next command that holds `command`.
  void hold_answer_to(std::string command) { arm(std::move(command), 1, false); }
  // Keeps back the answer to the first command sent after the nth from now that holds
  // `command`.
  void hold_answer_after(std::string command, int nth) { arm(std::move(command), nth, true); }
  // Whether an answer is kept back now.
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Lets the answer kept back go on (or the next one, when none is kept back yet).
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Keeps nothing back from now on.
  void stop_holding() {
    std::lock_guard lock(mutex_);
    hold_tag_.clear();
    remaining_ = 0;
    then_next_ = false;
    released_ = true;
    stopped_ = true;
    changed_.notify_all();
  }
  // Tagged refusals whose code was added or taken out.
  int recoded() {
    std::lock_guard lock(mutex_);
    return recoded_;
  }

 private:
  void arm(std::string command, int nth, bool then_next) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    match_ = std::move(command);
    remaining_ = nth;
    then_next_ = then_next;
    hold_tag_.clear();
  }

  void note_command(std::string_view line) {
    std::lock_guard lock(mutex_);
    const std::string tag(line.substr(0, line.find(' ')));
    if (remaining_ == 0 && then_next_ && hold_tag_.empty()) {
      hold_tag_ = tag;
      then_next_ = false;
    } else if (remaining_ > 0 && line.find(match_) != std::string_view::npos && --remaining_ == 0 && !then_next_) {
      hold_tag_ = tag;
    }
  }

  std::string answer(std::string line) {
    static const std::regex missing("^([^* ]+) NO (Mailbox doesn't exist.*)$");
    static const std::regex coded("^([^* ]+) NO \\[NONEXISTENT\\] (.*)$");
    std::smatch match;
    std::unique_lock lock(mutex_);
    if (code_ == Code::added && std::regex_match(line, match, missing)) {
      line = match[1].str() + " NO [NONEXISTENT] " + match[2].str();
      ++recoded_;
    } else if (code_ == Code::stripped && std::regex_match(line, match, coded)) {
      line = match[1].str() + " NO " + match[2].str();
      ++recoded_;
    }
    if (!hold_tag_.empty() && line.starts_with(hold_tag_ + " ")) {
      hold_tag_.clear();
      holding_ = true;
      changed_.wait(lock, [&] { return released_; });
      released_ = stopped_;
      holding_ = false;
    }
    return line;
  }

  const Code code_;
  std::mutex mutex_;  // guards everything below but the relay
  std::condition_variable changed_;
  std::string match_;
  int remaining_ = 0;
  bool then_next_ = false;
  std::string hold_tag_;  // the tag whose answer is kept back once it comes
  bool holding_ = false;
  bool released_ = false;
  bool stopped_ = false;
  int recoded_ = 0;
  wrenbox_core::testing::RewritingRelay relay_;  // declared last: relays once the rest is set
};

// Runs its action when it goes.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> action_;
};

grpc::Status sync(v1::Wrenbox::Stub& stub, const std::string& mailbox) {
  v1::SyncRequest request;
  request.set_account_id("work");
  request.set_mailbox(mailbox);
  grpc::ClientContext context;
  v1::SyncResponse report;
  return stub.Sync(&context, request, &report);
}

std::map<std::string, std::string> folders(v1::Wrenbox::Stub& stub) {
  v1::ListMailboxesResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMailboxes, testing::of_account<v1::ListMailboxesRequest>("work"),
                            &response)
                  .ok());
  std::map<std::string, std::string> paths;
  for (const auto& mailbox : response.mailboxes()) paths[mailbox.path()] = mailbox.hash();
  return paths;
}

std::vector<v1::PendingOperation> operations(v1::Wrenbox::Stub& stub) {
  v1::ListPendingOperationsRequest request;
  request.set_include_finished(true);
  request.set_limit(500);
  v1::ListPendingOperationsResponse response;
  EXPECT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListPendingOperations, request, &response).ok());
  return {response.operations().begin(), response.operations().end()};
}

// How many of the moved messages the INBOX's messages list and its threads list show.
struct Shown {
  int messages = 0;
  int in_threads = 0;
};

constexpr int kMoves = 40;
const std::string kSubject = "Into projects ";

Shown shown_in_inbox(v1::Wrenbox::Stub& stub, const std::string& inbox) {
  Shown shown;
  v1::ListMessagesRequest messages;
  messages.set_account_id("work");
  messages.set_mailbox(inbox);
  messages.set_limit(500);
  v1::ListMessagesResponse listed;
  if (testing::call(stub, &v1::Wrenbox::Stub::ListMessages, messages, &listed).ok())
    for (const auto& message : listed.messages()) shown.messages += message.subject().starts_with(kSubject);
  v1::ListThreadsRequest threads;
  threads.set_account_id("work");
  threads.set_mailbox(inbox);
  threads.set_limit(500);
  v1::ListThreadsResponse threaded;
  if (testing::call(stub, &v1::Wrenbox::Stub::ListThreads, threads, &threaded).ok())
    for (const auto& thread : threaded.threads())
      if (thread.latest().subject().starts_with(kSubject)) shown.in_threads += static_cast<int>(thread.message_count());
  return shown;
}

// A server that says a deleted folder does not exist (NONEXISTENT) makes the user's Refresh
// drop it at once; one that does not hides it, and the first try of a move into it, whose
// listing lacks it a second time, drops it. Either way the move running then, claimed
// before the drop, ends with it.
struct Case {
  std::string name;
  GoneFolderRelay::Code code;
  int dropping_status;  // which STATUS of the folder from the Refresh on drops it
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GoneFolderListsTest : public ::testing::TestWithParam<Case> {};

// 40 moves into Projects are queued while the user's Refresh is under way (its listing
// kept back by the relay, so that the first move is claimed and waits for the session);
// another client had deleted Projects. From the moment the Refresh's listing hid or dropped
// Projects, the INBOX's lists are read without pause until every move ended; whichever
// listing drops the folder, the answer to the daemon's next command is kept back while
// the test reads, so that the moment right after the drop is seen on any machine. Every
// read shows all 40, and each move fails naming the folder, with nothing in the daemon's
// log of a cache update refused or of an outcome that could not be saved.
TEST_P(GoneFolderListsTest, MovesIntoAFolderDeletedOnTheServerStayListedUntilTheyFailAndAfter) {
  const Case& c = GetParam();
  wrenbox_core::testing::mail_servers();
  wrenbox_core::testing::imapctl({"create", "Projects"});
  std::vector<std::string> messages;
  for (int i = 0; i < kMoves; ++i)
    messages.push_back("From: ann@example.org\r\nSubject: " + kSubject + std::to_string(i) +
                       "\r\nMessage-ID: <projects-" + std::to_string(i) + "@example.org>\r\n\r\nHi\r\n");
  wrenbox_core::testing::seed_maildir("INBOX", messages);
  GoneFolderRelay relay(c.code);
  auto account = wrenbox_core::testing::harness_account_behind_relay("work", relay.port());
  config::AccountStoreFile file;
  file.accounts = {account};
  testing::AccountsDaemon daemon(file);
  auto& stub = daemon.stub();
  ASSERT_TRUE(sync(stub, "*").ok()) << daemon.process().standard_error();
  auto paths = folders(stub);
  ASSERT_TRUE(paths.contains("INBOX") && paths.contains("Projects") && paths.contains("Archive"));
  const std::string inbox = paths["INBOX"];
  v1::ListMessagesRequest in_inbox;
  in_inbox.set_account_id("work");
  in_inbox.set_mailbox(inbox);
  in_inbox.set_limit(500);
  v1::ListMessagesResponse listed;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMessages, in_inbox, &listed).ok());
  ASSERT_EQ(listed.messages_size(), kMoves);

  // Another client deletes Projects, and files a message in Archive, which the user
  // refreshes: its pass selects it, so a later try selects the INBOX again.
  wrenbox_core::testing::imapctl({"delete", "Projects"});
  wrenbox_core::testing::append_message(
      "Archive", "From: bob@example.org\r\nSubject: Filed\r\nMessage-ID: <filed@example.org>\r\n\r\nHi\r\n");
  relay.hold_answer_to(" LIST ");
  grpc::Status refreshed;
  std::thread refresh([&, archive = paths["Archive"]] { refreshed = sync(stub, archive); });
  // However the test ends, what it kept back goes on and the threads it started end.
  std::atomic<bool> ended{false};
  std::thread reader;
  Finally joined([&] {
    ended = true;
    relay.stop_holding();
    if (refresh.joinable()) refresh.join();
    if (reader.joinable()) reader.join();
  });
  ASSERT_TRUE(eventually([&] { return relay.holding(); }, std::chrono::minutes(2)));
  for (const auto& message : listed.messages()) {
    v1::MoveMessageRequest move;
    move.set_account_id("work");
    move.set_source_mailbox_hash(inbox);
    move.set_destination_mailbox(paths["Projects"]);
    move.set_envelope_hash(message.envelope_hash());
    v1::MoveMessageResponse queued;
    ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::MoveMessage, move, &queued).ok());
  }
  ASSERT_TRUE(eventually([&] {
    int running = 0;
    for (const auto& operation : operations(stub)) running += operation.status() == "running";
    return running > 0;
  }, std::chrono::minutes(2)));

  // Until the Refresh's listing, the lists show the moves made, in Projects. From the
  // moment that listing hid or dropped Projects, the INBOX's lists are read without pause
  // until every move ended.
  relay.hold_answer_after("STATUS \"Projects\"", c.dropping_status);
  relay.release();
  ASSERT_TRUE(eventually([&] { return !folders(stub).contains("Projects"); }, std::chrono::minutes(2)));
  std::atomic<int> reads{0};
  std::mutex shortfalls_mutex;
  std::vector<std::string> shortfalls;
  reader = std::thread([&] {
    while (!ended) {
      const Shown shown = shown_in_inbox(stub, inbox);
      if (shown.messages != kMoves || shown.in_threads != kMoves) {
        std::lock_guard lock(shortfalls_mutex);
        shortfalls.push_back("messages " + std::to_string(shown.messages) + ", in threads " +
                             std::to_string(shown.in_threads) + " at read " + std::to_string(reads.load()));
      }
      ++reads;
    }
  });
  const auto moves_active = [&] {
    for (const auto& operation : operations(stub))
      if (operation.status() == "queued" || operation.status() == "running") return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return relay.holding() || !moves_active(); }, std::chrono::minutes(2)));
  if (relay.holding()) {
    // The folder is dropped and the daemon waits for the server: the lists are read a
    // number of times meanwhile.
    const int from = reads.load();
    EXPECT_TRUE(eventually([&] { return reads.load() >= from + 20; }, std::chrono::minutes(2)));
    relay.release();
  }
  EXPECT_TRUE(eventually([&] { return !moves_active(); }, std::chrono::minutes(2)))
      << daemon.process().standard_error();
  const int read_before_end = reads.load();
  EXPECT_TRUE(eventually([&] { return reads.load() >= read_before_end + 5; }, std::chrono::minutes(2)));
  ended = true;
  reader.join();
  refresh.join();
  EXPECT_TRUE(refreshed.ok()) << refreshed.error_message();

  {
    std::lock_guard lock(shortfalls_mutex);
    EXPECT_TRUE(shortfalls.empty()) << shortfalls.size() << " of " << reads.load() << " reads short, first: "
                                    << shortfalls.front();
  }
  int failed = 0;
  for (const auto& operation : operations(stub)) {
    if (operation.kind() != "move_message") continue;
    ++failed;
    EXPECT_EQ(operation.status(), "failed") << operation.id();
    EXPECT_EQ(operation.last_error(), "Mailbox `Projects` is no longer on the server; the change was not applied")
        << operation.id();
    EXPECT_LE(operation.attempts(), 1u) << "claimed again after the drop ended it: " << operation.id();
  }
  EXPECT_EQ(failed, kMoves);
  EXPECT_EQ(folders(stub).count("Projects"), 0u);
  EXPECT_EQ(wrenbox_core::testing::server_messages("INBOX").size(), static_cast<size_t>(kMoves));
  if (c.code == GoneFolderRelay::Code::added) {
    EXPECT_GT(relay.recoded(), 0);
  }
  const std::string log = daemon.process().standard_error();
  for (const char* fault : {"FOREIGN KEY", "persistence failed", "Could not save", "is not running"})
    EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GoneFolderListsTest,
    ::testing::Values(Case{"WithoutNonexistent", GoneFolderRelay::Code::stripped, 2},
                      Case{"SayingNonexistent", GoneFolderRelay::Code::added, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A move into Projects is claimed and waits for the session while the user's Refresh runs;
// another client had deleted Projects, and the Refresh's listing, told by the server that
// Projects does not exist, drops it and ends the move with it. Another client then makes
// Projects again under its name before the move's try holds the session. The ended move is
// never made: the message stays in the server's INBOX, the new Projects stays empty, and
// the move's row reads failed in the drop's words.
TEST(GoneFolderEndTest, AMoveADropEndedWhileItWaitedForTheSessionIsNeverMadeIntoAFolderMadeAgain) {
  wrenbox_core::testing::mail_servers();
  wrenbox_core::testing::imapctl({"create", "Projects"});
  wrenbox_core::testing::seed_maildir(
      "INBOX", {"From: ann@example.org\r\nSubject: Keep me here\r\nMessage-ID: <keep@example.org>\r\n\r\nHi\r\n"});
  GoneFolderRelay relay(GoneFolderRelay::Code::added);
  auto account = wrenbox_core::testing::harness_account_behind_relay("work", relay.port());
  config::AccountStoreFile file;
  file.accounts = {account};
  testing::AccountsDaemon daemon(file);
  auto& stub = daemon.stub();
  ASSERT_TRUE(sync(stub, "*").ok()) << daemon.process().standard_error();
  auto paths = folders(stub);
  ASSERT_TRUE(paths.contains("INBOX") && paths.contains("Projects"));
  const std::string inbox = paths["INBOX"];
  v1::ListMessagesRequest in_inbox;
  in_inbox.set_account_id("work");
  in_inbox.set_mailbox(inbox);
  in_inbox.set_limit(10);
  v1::ListMessagesResponse listed;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::ListMessages, in_inbox, &listed).ok());
  ASSERT_EQ(listed.messages_size(), 1);

  wrenbox_core::testing::imapctl({"delete", "Projects"});
  relay.hold_answer_to(" LIST ");
  grpc::Status refreshed;
  std::thread refresh([&] { refreshed = sync(stub, inbox); });
  Finally joined([&] {
    relay.stop_holding();
    if (refresh.joinable()) refresh.join();
  });
  ASSERT_TRUE(eventually([&] { return relay.holding(); }, std::chrono::minutes(2)));
  v1::MoveMessageRequest move;
  move.set_account_id("work");
  move.set_source_mailbox_hash(inbox);
  move.set_destination_mailbox(paths["Projects"]);
  move.set_envelope_hash(listed.messages(0).envelope_hash());
  v1::MoveMessageResponse queued;
  ASSERT_TRUE(testing::call(stub, &v1::Wrenbox::Stub::MoveMessage, move, &queued).ok());
  const std::string id = queued.operation_id();
  const auto status_of_move = [&]() -> std::string {
    for (const auto& operation : operations(stub))
      if (operation.id() == id) return operation.status();
    return "";
  };
  ASSERT_TRUE(eventually([&] { return status_of_move() == "running"; }, std::chrono::minutes(2)));

  // The Refresh's listing drops Projects; the answer to its next command is kept back, so
  // the Refresh still holds the session while the test looks and Projects is made again.
  relay.hold_answer_after("STATUS \"Projects\"", 1);
  relay.release();
  ASSERT_TRUE(eventually([&] { return relay.holding() && status_of_move() == "failed"; }, std::chrono::minutes(2)))
      << daemon.process().standard_error();
  EXPECT_FALSE(folders(stub).contains("Projects"));
  wrenbox_core::testing::imapctl({"create", "Projects"});
  relay.stop_holding();
  refresh.join();
  EXPECT_TRUE(refreshed.ok()) << refreshed.error_message();

  // The move's try holds the session once the Refresh let it go: it either stops, or (the
  // fault) moves the message into the new Projects.
  ASSERT_TRUE(eventually([&] {
    return daemon.process().standard_error().find("not made id=" + id) != std::string::npos ||
           wrenbox_core::testing::server_messages("INBOX").empty();
  }, std::chrono::minutes(2))) << daemon.process().standard_error();
  EXPECT_EQ(wrenbox_core::testing::server_messages("INBOX").size(), 1u);
  EXPECT_EQ(wrenbox_core::testing::server_messages("Projects").size(), 0u);
  EXPECT_EQ(status_of_move(), "failed");
  for (const auto& operation : operations(stub)) {
    if (operation.id() != id) continue;
    EXPECT_EQ(operation.last_error(), "Mailbox `Projects` is no longer on the server; the change was not applied");
  }
  const std::string log = daemon.process().standard_error();
  for (const char* fault : {"FOREIGN KEY", "persistence failed", "Moving succeeded"})
    EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;
}

}  // namespace
}  // namespace wrenboxd
