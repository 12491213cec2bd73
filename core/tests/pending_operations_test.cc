#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/waiting_copies.h"

namespace wrenbox_core::mail_store {
namespace {

// The steps of SQLite's plan for the query, its parameters bound by `bind`.
std::vector<std::string> plan_steps(sqlite::Connection& connection, std::string_view query,
                                    const std::function<void(sqlite::Statement&)>& bind) {
  std::vector<std::string> steps;
  auto plan = connection.prepare("EXPLAIN QUERY PLAN " + std::string(query));
  EXPECT_TRUE(plan) << plan.error().chain_text();
  if (!plan) return steps;
  bind(*plan);
  for (auto row = plan->step(); row && *row; row = plan->step()) steps.push_back(plan->column_text(3).value_or(""));
  return steps;
}

// Two accounts, each with INBOX (100), Archive (200) and three cached messages in INBOX.
class PendingOperationsTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    for (const std::string account : {"a", "b"}) {
      auto saved =
          store_.cache().upsert_mailboxes({mailbox(account, "100", "INBOX"), mailbox(account, "200", "Archive")});
      ASSERT_TRUE(saved) << saved.error().chain_text();
      for (const std::string envelope : {"1", "2", "3"}) {
        store(message(account, "100", envelope, "m" + envelope + "@x"));
      }
    }
  }

  PendingOperation flag(const std::string& account, const std::string& envelope = "1") {
    auto queued = store_.changes().enqueue_set_flags_operation(account, "100", envelope, true, std::nullopt);
    EXPECT_TRUE(queued) << queued.error().chain_text();
    return queued.value_or(PendingOperation{});
  }

  // Every claim is first looked for as an idle worker looks (a read on a connection of its
  // own): the look must say "due" exactly when the claim then takes an operation.
  std::optional<PendingOperation> claim() {
    auto reader = store_.connect();
    EXPECT_TRUE(reader) << reader.error().chain_text();
    auto due = reader ? ChangeQueue::pending_operation_due_with_conn(*reader) : Result<bool>(false);
    EXPECT_TRUE(due) << due.error().chain_text();
    auto claimed = store_.changes().claim_next_pending_operation();
    EXPECT_TRUE(claimed) << claimed.error().chain_text();
    EXPECT_EQ(due.value_or(false), claimed && claimed->has_value()) << "the look disagrees with the claim";
    return claimed.value_or(std::nullopt);
  }

  // Moves an operation's retry time into the past, as if its delay had passed.
  void make_due(const std::string& id) {
    auto connection = open();
    ASSERT_TRUE(connection.run("UPDATE pending_operations SET next_attempt_at = 0 WHERE id = ?1", id));
  }

  void set_column(const std::string& id, const std::string& assignment) {
    auto connection = open();
    auto done = connection.run("UPDATE pending_operations SET " + assignment + " WHERE id = ?1", id);
    ASSERT_TRUE(done) << done.error().message();
  }
};

TEST_F(PendingOperationsTest, EnqueuedOperationReadsBackComplete) {
  auto queued = store_.changes().enqueue_move_operation("a", "100", "archive", "2");
  ASSERT_TRUE(queued) << queued.error().chain_text();
  const PendingOperation& op = *queued;
  EXPECT_EQ(op.id.size(), 36u);
  EXPECT_EQ(op.id[14], '4');
  EXPECT_EQ(op.account_id, "a");
  EXPECT_EQ(op.kind, PendingOperationKind::move_message);
  EXPECT_EQ(op.status, "queued");
  EXPECT_EQ(op.source_mailbox_hash, "100");
  EXPECT_EQ(op.destination_mailbox, "archive");
  EXPECT_EQ(op.destination_mailbox_hash, "200");
  EXPECT_EQ(op.envelope_hash, "2");
  EXPECT_EQ(op.seen, std::nullopt);
  EXPECT_EQ(op.flagged, std::nullopt);
  EXPECT_EQ(op.attempts, 0u);
  EXPECT_EQ(op.max_attempts, 3u);
  EXPECT_EQ(op.last_error, std::nullopt);
  EXPECT_EQ(op.created_at, op.updated_at);
  EXPECT_EQ(op.created_at, op.next_attempt_at);
  EXPECT_EQ(op.completed_at, std::nullopt);
  EXPECT_EQ(text("SELECT kind FROM pending_operations"), "move_message");

  auto flags = store_.changes().enqueue_set_flags_operation("a", "100", "1", false, true);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->seen, false);
  EXPECT_EQ(flags->flagged, true);
  EXPECT_EQ(flags->destination_mailbox, "");
  EXPECT_EQ(scalar("SELECT seen IS 0 AND flagged IS 1 FROM pending_operations WHERE kind = 'set_flags'"), 1);
}

TEST_F(PendingOperationsTest, RefusedEnqueuesWriteNothing) {
  struct Case {
    std::string name;
    std::function<Result<PendingOperation>()> enqueue;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no flag",
       [&] { return store_.changes().enqueue_set_flags_operation("a", "100", "1", std::nullopt, std::nullopt); },
       "At least one flag change is required"},
      {"uncached message", [&] { return store_.changes().enqueue_delete_operation("a", "100", "9"); },
       "No message `9` in mailbox `100` for account `a`"},
      {"wrong mailbox",
       [&] { return store_.changes().enqueue_set_flags_operation("a", "200", "1", true, std::nullopt); },
       "No message `1` in mailbox `200` for account `a`"},
      {"other account", [&] { return store_.changes().enqueue_delete_operation("c", "100", "1"); },
       "No message `1` in mailbox `100` for account `c`"},
      {"same mailbox by name", [&] { return store_.changes().enqueue_copy_operation("a", "100", "inbox", "1"); },
       "Source and destination mailboxes are the same"},
      {"same mailbox by hash", [&] { return store_.changes().enqueue_move_operation("a", "100", "100", "1"); },
       "Source and destination mailboxes are the same"},
      {"unknown destination", [&] { return store_.changes().enqueue_move_operation("a", "100", "Nowhere", "1"); },
       "No mailbox `Nowhere` is cached for account `a`"},
  };
  for (const auto& c : cases) {
    auto result = c.enqueue();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain_text(), c.error) << c.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations"), 0);
}

TEST_F(PendingOperationsTest, EightClaimersNeverShareAnOperationOrRunTwoOfOneAccount) {
  constexpr int kPerAccount = 30;
  std::map<std::string, std::vector<std::string>> queued_order;
  for (int i = 0; i < kPerAccount; ++i) {
    for (const std::string account : {"a", "b"}) {
      queued_order[account].push_back(flag(account, std::to_string(1 + i % 3)).id);
    }
  }

  std::mutex mutex;
  std::set<std::string> running_accounts;  // accounts with an operation claimed and not yet finished
  std::set<std::string> claimed_ids;
  std::map<std::string, std::vector<std::string>> claim_order;
  std::vector<std::string> violations;
  std::atomic<int> finished{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 8; ++t) {
    claimers.emplace_back([&] {
      while (finished.load() < 2 * kPerAccount) {
        auto claimed = store_.changes().claim_next_pending_operation();
        if (!claimed) {
          std::lock_guard lock(mutex);
          violations.push_back("claim failed: " + claimed.error().chain_text());
          return;
        }
        if (!*claimed) {
          std::this_thread::yield();
          continue;
        }
        const PendingOperation& op = **claimed;
        {
          std::lock_guard lock(mutex);
          if (!claimed_ids.insert(op.id).second) violations.push_back("claimed twice: " + op.id);
          if (!running_accounts.insert(op.account_id).second) violations.push_back("two running in " + op.account_id);
          claim_order[op.account_id].push_back(op.id);
          // Released before the row is finished, so the next claim of this account can
          // only come after the database says the operation is done.
          running_accounts.erase(op.account_id);
        }
        auto done = store_.changes().mark_pending_operation_succeeded(op.id);
        if (!done) {
          std::lock_guard lock(mutex);
          violations.push_back("finish failed: " + done.error().chain_text());
        }
        ++finished;
      }
    });
  }
  for (auto& claimer : claimers) claimer.join();

  EXPECT_TRUE(violations.empty()) << violations.front();
  EXPECT_EQ(claimed_ids.size(), 2u * kPerAccount);
  EXPECT_EQ(claim_order, queued_order);  // first in, first out within each account
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations WHERE status = 'succeeded' AND attempts = 1"),
            2 * kPerAccount);
}

TEST_F(PendingOperationsTest, AttemptLifeCycleWaitsOneThenTwoSecondsThenFails) {
  const std::string id = flag("a").id;
  const int64_t expected_delays[] = {1, 2};
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto claimed = claim();
    ASSERT_TRUE(claimed) << "attempt " << attempt;
    EXPECT_EQ(claimed->id, id);
    EXPECT_EQ(claimed->status, "running");
    EXPECT_EQ(claimed->attempts, attempt);
    auto failed = store_.changes().mark_pending_operation_attempt_failed(id, "boom " + std::to_string(attempt));
    ASSERT_TRUE(failed) << failed.error().chain_text();
    EXPECT_EQ(failed->last_error, "boom " + std::to_string(attempt));
    if (attempt < 3) {
      EXPECT_EQ(failed->status, "queued");
      EXPECT_EQ(failed->next_attempt_at - failed->updated_at, expected_delays[attempt - 1]);
      EXPECT_EQ(failed->completed_at, std::nullopt);
      make_due(id);
    } else {
      EXPECT_EQ(failed->status, "failed");
      EXPECT_EQ(failed->attempts, 3u);
      EXPECT_EQ(failed->completed_at, failed->updated_at);
      EXPECT_FALSE(failed->final_failure);  // out of attempts: a retry may still go through
    }
  }
  EXPECT_EQ(claim(), std::nullopt);  // a failed operation is never claimed again
}

// A failure no retry can mend ends the operation at its first attempt and says so; a
// manual retry, which the user may still ask for, takes the mark away again.
TEST_F(PendingOperationsTest, AFinalFailureEndsAtOnceMarkedAndARetryClearsTheMark) {
  const std::string id = flag("a").id;
  ASSERT_TRUE(claim());
  auto failed = store_.changes().mark_pending_operation_attempt_failed(id, "not allowed here", true);
  ASSERT_TRUE(failed) << failed.error().chain_text();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->attempts, 1u);
  EXPECT_TRUE(failed->final_failure);
  auto retried = store_.changes().retry_pending_operation(id);
  ASSERT_TRUE(retried) << retried.error().chain_text();
  EXPECT_FALSE(retried->final_failure);
}

TEST_F(PendingOperationsTest, RetryDelays) {
  const std::pair<uint32_t, int64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {60, 32}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(pending_retry_delay_seconds(attempts), delay) << attempts;
}

TEST_F(PendingOperationsTest, ClaimOrderHoldsBackLaterOperationsOfTheSameMessageOnly) {
  const std::string a1 = flag("a", "1").id;
  const std::string a1_again = flag("a", "1").id;
  const std::string a2 = flag("a", "2").id;
  const std::string b1 = flag("b", "1").id;

  ASSERT_EQ(claim()->id, a1);
  ASSERT_EQ(claim()->id, b1);  // a's others wait while a1 runs (one session per account); b is independent
  EXPECT_EQ(claim(), std::nullopt);
  ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(a1, "later"));
  set_column(a1, "next_attempt_at = next_attempt_at + 3600");  // well inside its retry delay
  EXPECT_EQ(claim()->id, a2) << "another message goes ahead while a1 waits for its retry";
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(a2));
  EXPECT_EQ(claim(), std::nullopt) << "a1's later change must wait while a1 waits for its retry";
  make_due(a1);
  EXPECT_EQ(claim()->id, a1);
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(a1));
  EXPECT_EQ(claim()->id, a1_again);
}

// A move into a mailbox holds back the later changes of the message it brings there (they
// name the copy it makes), until it is done; the mailbox's own messages and the changes of
// other mailboxes go ahead. The listing of the queue says what holds each held change.
TEST_F(PendingOperationsTest, AnOpenMoveIntoAMailboxHoldsBackOnlyTheChangesOfTheMessageItBrings) {
  store(message("a", "200", "7", "m7@x"));
  const PendingOperation into_archive = *store_.changes().enqueue_move_operation("a", "100", "Archive", "1");
  const std::string of_moved =
      store_.changes().enqueue_set_flags_operation("a", "200", into_archive.copy_key, std::nullopt, true)->id;
  const std::string in_archive = store_.changes().enqueue_delete_operation("a", "200", "7")->id;
  const std::string in_inbox = flag("a", "2").id;
  ASSERT_EQ(claim()->id, into_archive.id);
  ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(into_archive.id, "later").has_value());
  set_column(into_archive.id, "next_attempt_at = next_attempt_at + 3600");
  EXPECT_EQ(claim()->id, in_archive) << "Archive's own message goes ahead";
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(in_archive));
  EXPECT_EQ(claim()->id, in_inbox) << "a change of another mailbox goes ahead";
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(in_inbox));
  EXPECT_EQ(claim(), std::nullopt) << "the change of the moved message waits for the move";

  auto listed = store_.changes().list_pending_operations(std::string("a"), false, 10);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  std::map<std::string, std::optional<HeldBehind>> held;
  for (const auto& operation : *listed) held[operation.id] = operation.held_behind;
  EXPECT_EQ(held.at(into_archive.id), std::nullopt);
  EXPECT_EQ(held.at(of_moved),
            (HeldBehind{.operation_id = into_archive.id, .kind = PendingOperationKind::move_message,
                        .destination = "Archive"}));

  make_due(into_archive.id);
  EXPECT_EQ(claim()->id, into_archive.id);
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(into_archive.id));
  EXPECT_EQ(claim()->id, of_moved);
}

// Finding the next change is a handful of index seeks whatever the table holds: its plan
// reads no table or index from end to end and sorts nothing, here with a long history of
// finished changes, a bulk of queued ones behind a running one, and a second account.
TEST_F(PendingOperationsTest, TheNextClaimIsFoundBySeeksAloneWhateverTheTableHolds) {
  {
    auto connection = open();
    auto inserted = connection.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
        "destination_mailbox_hash, envelope_hash, attempts, max_attempts, created_at, updated_at, next_attempt_at) "
        "SELECT 'bulk' || i, 'a', 'move_message', CASE WHEN i <= 10000 THEN 'succeeded' ELSE 'queued' END, '100', "
        "'Archive', '200', 'e' || i, 0, 3, 0, 0, 0 FROM n");
    ASSERT_TRUE(inserted) << inserted.error().chain_text();
  }
  const std::string other = flag("b").id;
  const std::optional<PendingOperation> running = claim();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->id, "bulk10001");
  EXPECT_EQ(claim()->id, other) << "b's change is not held up by a's bulk";
  // Beside a's running change, the changes of the bulk that follow it in queue order.
  auto beside = store_.changes().claim_batch(*running, 2);
  ASSERT_TRUE(beside) << beside.error().chain_text();
  ASSERT_EQ(beside->size(), 2u);
  EXPECT_EQ((*beside)[0].id, "bulk10002");
  EXPECT_EQ((*beside)[1].id, "bulk10003");

  // Both claims read the rule, the next change's and the batch's beside a running one.
  struct Query {
    std::string name;
    std::string_view text;
    std::function<void(sqlite::Statement&)> bind;
  };
  const std::vector<Query> queries = {
      {"next claim", ChangeQueue::next_claimable_query(), [](sqlite::Statement& plan) { plan.bind(1, int64_t{0}); }},
      {"batch", ChangeQueue::batch_candidates_query(),
       [&](sqlite::Statement& plan) {
         plan.bind_all(int64_t{0}, running->account_id, as_str(running->kind), running->source_mailbox_hash,
                       running->destination_mailbox_hash, running->destination_mailbox, std::optional<int64_t>(),
                       std::optional<int64_t>(), running->id, int64_t{10});
       }},
  };
  auto connection = open();
  // The same plan whether or not SQLite has statistics of the table.
  for (const bool analyzed : {false, true}) {
    if (analyzed) {
      ASSERT_TRUE(connection.execute("ANALYZE"));
    }
    for (const Query& query : queries) {
      SCOPED_TRACE(query.name + (analyzed ? ", analyzed" : ""));
      const auto steps = plan_steps(connection, query.text, query.bind);
      ASSERT_FALSE(steps.empty());
      std::string all;
      for (const auto& step : steps) all += step + "\n";
      for (const auto& step : steps) {
        // Only the few accounts the recursive step found are read one after another.
        if (step.starts_with("SCAN")) {
          EXPECT_EQ(step, "SCAN w") << all;
        }
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << all;
        if (step.starts_with("SEARCH") && step.find(" USING ") != std::string::npos) {
          EXPECT_NE(step.find("="), std::string::npos) << "a search with no key to seek: " << all;
        }
      }
    }
  }
}

// A copy, move or delete that an earlier try may have carried out is checked alone before
// it is made again; one that only waited for a server out of reach, or failed before the
// server was asked, was never asked and goes with the others. What each outcome says of that, seen by the change beside which a batch
// is claimed and by a change among the candidates.
TEST_F(PendingOperationsTest, OnlyAChangeAnEarlierTryMayHaveMadeIsKeptOutOfABatch) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> earlier_try;  // on the running change
    bool may_have_been_made;
  };
  const std::vector<Case> cases = {
      {"WaitedForTheServer",
       [&](const std::string& id) {
         ASSERT_TRUE(store_.changes().mark_pending_operations_unreachable({id}, "Connection refused"));
       },
       false},
      {"AskedAndLostTheConnection",
       [&](const std::string& id) {
         ASSERT_TRUE(store_.changes().mark_pending_operations_unreachable({id}, "Connection closed by the server",
                                                                         Asked::yes));
       },
       true},
      {"AskedAndRefused",
       [&](const std::string& id) {
         ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(id, "NO", false, Asked::yes));
       },
       true},
      // A later try that never reached the server takes nothing back from an earlier one
      // that did.
      {"AskedThenATryThatNeverAsked",
       [&](const std::string& id) {
         ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(id, "NO", false, Asked::yes));
         make_due(id);
         ASSERT_EQ(claim()->id, id);
         ASSERT_TRUE(store_.changes().mark_pending_operations_unreachable({id}, "Connection refused"));
         make_due(id);
         ASSERT_EQ(claim()->id, id);
         ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(
             id, "Message `2` was not found while preparing flag update"));
       },
       true},
      // A try that failed before the server was asked reached nothing there: the next try
      // is no check for being done, which an absent message would pass.
      {"FailedBeforeTheServerWasAsked",
       [&](const std::string& id) {
         ASSERT_TRUE(store_.changes().mark_pending_operation_attempt_failed(
             id, "Message `2` was not found while preparing flag update"));
       },
       false},
      {"StoppedWhileItRan",
       [&](const std::string&) { ASSERT_TRUE(store_.changes().recover_interrupted_pending_operations()); }, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(open().execute("DELETE FROM pending_operations"));
    // "1" is queued first but not due yet, so the earlier try is "2"'s.
    const std::string first = store_.changes().enqueue_move_operation("a", "100", "Archive", "1")->id;
    const std::string tried = store_.changes().enqueue_move_operation("a", "100", "Archive", "2")->id;
    const std::string third = store_.changes().enqueue_move_operation("a", "100", "Archive", "3")->id;
    set_column(first, "next_attempt_at = next_attempt_at + 3600");
    set_column(third, "next_attempt_at = next_attempt_at + 3600");
    ASSERT_EQ(claim()->id, tried);
    test.earlier_try(tried);
    make_due(first);
    make_due(tried);
    make_due(third);
    auto after = mail_store::testing::find_pending_operation(store_, tried);
    EXPECT_EQ(after->outcome_unknown, test.may_have_been_made);
    EXPECT_TRUE(after->last_error) << "the user reads why it is not done yet";

    // Beside another change, it is a candidate only when it cannot have been made.
    auto running = claim();
    ASSERT_EQ(running->id, first);
    auto beside = store_.changes().claim_batch(*running, 10);
    ASSERT_TRUE(beside) << beside.error().chain_text();
    std::vector<std::string> ids;
    for (const auto& operation : *beside) ids.push_back(operation.id);
    const std::vector<std::string> expected =
        test.may_have_been_made ? std::vector<std::string>{third} : std::vector<std::string>{tried, third};
    EXPECT_EQ(ids, expected);
    ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(first));
    for (const auto& id : ids) ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(id));

    // Run first, it takes others along only when it cannot have been made.
    if (!test.may_have_been_made) continue;
    const std::string fourth = store_.changes().enqueue_move_operation("a", "100", "Archive", "3")->id;
    running = claim();
    ASSERT_EQ(running->id, tried);
    auto alone = store_.changes().claim_batch(*running, 10);
    ASSERT_TRUE(alone) << alone.error().chain_text();
    EXPECT_TRUE(alone->empty()) << "it is checked alone first";
    ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(tried));
    EXPECT_EQ(claim()->id, fourth);
  }
}

TEST_F(PendingOperationsTest, FutureOperationIsNotClaimedAndNothingChanges) {
  const std::string id = flag("a").id;
  set_column(id, "next_attempt_at = next_attempt_at + 3600");
  const std::string before = text("SELECT status || attempts || updated_at FROM pending_operations");
  EXPECT_EQ(claim(), std::nullopt);
  EXPECT_EQ(text("SELECT status || attempts || updated_at FROM pending_operations"), before);
}

TEST_F(PendingOperationsTest, RetriedOperationWaitsForTheRunningOneThenGoesFirst) {
  const std::string first = flag("a", "1").id;
  const std::string second = flag("a", "2").id;
  const std::string third = flag("a", "3").id;
  set_column(first, "status = 'failed', attempts = 3, completed_at = 1");
  ASSERT_EQ(claim()->id, second);
  auto retried = store_.changes().retry_pending_operation(first);
  ASSERT_TRUE(retried) << retried.error().chain_text();
  EXPECT_EQ(claim(), std::nullopt);
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(second));
  EXPECT_EQ(claim()->id, first);
  ASSERT_TRUE(store_.changes().mark_pending_operation_succeeded(first));
  EXPECT_EQ(claim()->id, third);
}

TEST_F(PendingOperationsTest, RetryOnlyFromFailed) {
  const std::string id = flag("a").id;
  for (const std::string status : {"queued", "running", "succeeded"}) {
    set_column(id, "status = '" + status + "'");
    auto retried = store_.changes().retry_pending_operation(id);
    ASSERT_FALSE(retried) << status;
    EXPECT_EQ(retried.error().message(), "Only failed operations can be retried; `" + id + "` is " + status);
  }
  set_column(id, "status = 'failed', attempts = 3, last_error = 'x', completed_at = 5, next_attempt_at = 0");
  auto retried = store_.changes().retry_pending_operation(id);
  ASSERT_TRUE(retried) << retried.error().chain_text();
  EXPECT_EQ(retried->status, "queued");
  EXPECT_EQ(retried->attempts, 0u);
  EXPECT_EQ(retried->last_error, std::nullopt);
  EXPECT_EQ(retried->completed_at, std::nullopt);
  EXPECT_EQ(retried->next_attempt_at, retried->updated_at);

  auto missing = store_.changes().retry_pending_operation("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No pending operation `nope`");
}

// A failed change goes back into the queue only while the store still names its message
// as it did when the change was queued: the same login and host (without case or
// trailing dot; the port is how the server is reached), the same mailbox numbering, and
// under the message's name a message with its Message-ID and size.
TEST_F(PendingOperationsTest, RetryRefusesAChangeWhoseMessageTheStoreNowNamesOtherwise) {
  {
    auto connection = open();
    ASSERT_TRUE(connection.execute("INSERT INTO account_origins VALUES ('a', 'mail.example.org', 993, 'ann');"
                                   "INSERT INTO mailbox_uidvalidity VALUES ('a', '100', 7)"));
  }
  const PendingOperation queued = flag("a", "2");
  EXPECT_EQ(queued.addressed, (ChangeAddress{"ann@mail.example.org", 7u, "m2@x", queued.addressed.size, std::nullopt}));
  struct Case {
    const char* name;
    const char* now;  // what the store records when the retry is asked for
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"same", "UPDATE mailbox_uidvalidity SET uidvalidity = 7", std::nullopt},
      {"host spelled otherwise", "UPDATE account_origins SET host = 'MAIL.Example.org.', port = 143", std::nullopt},
      {"renumbered", "UPDATE mailbox_uidvalidity SET uidvalidity = 8",
       "the mailbox was renumbered on the server; the change was not applied"},
      {"other login", "UPDATE account_origins SET username = 'bob'",
       "Account `a` now reads mail from bob@mail.example.org in place of ann@mail.example.org; the change was not "
       "applied"},
      {"another message under its name", "UPDATE messages SET message_id = 'other@x' WHERE envelope_hash = '2'",
       "the message was replaced on the server; the change was not applied"},
      {"another size under its name", "UPDATE messages SET size = size + 1 WHERE envelope_hash = '2'",
       "the message was replaced on the server; the change was not applied"},
      {"no longer cached", "DELETE FROM messages WHERE envelope_hash = '2'", std::nullopt},
  };
  for (const auto& c : cases) {
    {
      auto connection = open();
      ASSERT_TRUE(connection.execute("UPDATE mailbox_uidvalidity SET uidvalidity = 7;"
                                     "UPDATE account_origins SET host = 'mail.example.org', username = 'ann'"));
      ASSERT_TRUE(connection.run("UPDATE messages SET message_id = 'm2@x', size = ?1 WHERE envelope_hash = '2'",
                                 static_cast<int64_t>(queued.addressed.size.value_or(0))));
      ASSERT_TRUE(connection.execute(c.now));
    }
    set_column(queued.id, "status = 'failed', attempts = 1, last_error = 'x', completed_at = 5");
    auto retried = store_.changes().retry_pending_operation(queued.id);
    if (!c.refusal) {
      ASSERT_TRUE(retried) << c.name << ": " << retried.error().chain_text();
      EXPECT_EQ(retried->status, "queued") << c.name;
      continue;
    }
    ASSERT_FALSE(retried) << c.name;
    EXPECT_EQ(retried.error().message(), "Pending operation `" + queued.id + "` cannot be retried: " + *c.refusal)
        << c.name;
    EXPECT_EQ(text("SELECT status || ' ' || last_error FROM pending_operations WHERE id = '" + queued.id + "'"),
              "failed x")
        << c.name;
  }
}

TEST_F(PendingOperationsTest, RecoveryRequeuesRunningOperationsAndKeepsTheirAttempts) {
  const std::string last_try = flag("a", "1").id;
  const std::string with_error = flag("b", "1").id;
  const std::string untouched = flag("b", "2").id;
  set_column(last_try, "status = 'running', attempts = 3");
  set_column(with_error, "status = 'running', attempts = 1, last_error = 'timed out'");

  auto recovered = store_.changes().recover_interrupted_pending_operations();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, 2u);
  EXPECT_EQ(text("SELECT last_error FROM pending_operations WHERE id = '" + last_try + "'"),
            "Daemon stopped while the operation was running");
  EXPECT_EQ(text("SELECT last_error FROM pending_operations WHERE id = '" + with_error + "'"), "timed out");
  EXPECT_EQ(scalar("SELECT last_error IS NULL FROM pending_operations WHERE id = '" + untouched + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations WHERE status = 'queued'"), 3);

  auto again = claim();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, last_try);
  EXPECT_EQ(again->attempts, 3u);  // the interrupted attempt counted
  auto failed = store_.changes().mark_pending_operation_attempt_failed(last_try, "still down");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
}

// A next try that the last run's clock put further ahead than any back-off (the wall
// clock stepped back between the runs) is cut to the longest back-off of its kind of wait
// at the start; one within it stays.
TEST_F(PendingOperationsTest, AtTheStartAStoredNextTryFurtherAheadThanAnyBackOffIsCutToIt) {
  const int64_t day = 86400;
  struct Case {
    std::string name;
    std::string assignment;
    int64_t most_ahead;  // seconds from now the next try may lie after the start
    int64_t least_ahead;
  };
  const std::vector<Case> cases = {
      {"refused, a day ahead", "attempts = 1, next_attempt_at = next_attempt_at + " + std::to_string(day),
       kPendingRetryMaxDelaySeconds, kPendingRetryMaxDelaySeconds - 2},
      {"waiting for the server, a day ahead",
       "unreachable_waits = 4, next_attempt_at = next_attempt_at + " + std::to_string(day),
       kPendingUnreachableMaxDelaySeconds, kPendingUnreachableMaxDelaySeconds - 2},
      {"refused, within its back-off", "attempts = 1, next_attempt_at = next_attempt_at + 20", 20, 18},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(flag("a", std::to_string(ids.size() + 1)).id);
    set_column(ids.back(), c.assignment);
  }
  ASSERT_TRUE(store_.changes().recover_interrupted_pending_operations());
  const int64_t now = change_clock_now();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t ahead =
        scalar("SELECT next_attempt_at FROM pending_operations WHERE id = '" + ids[i] + "'") - now;
    EXPECT_LE(ahead, cases[i].most_ahead) << cases[i].name;
    EXPECT_GE(ahead, cases[i].least_ahead) << cases[i].name;
  }
}

TEST_F(PendingOperationsTest, OutcomesNeedARunningOperation) {
  const std::string id = flag("a").id;
  auto succeeded = store_.changes().mark_pending_operation_succeeded(id);
  ASSERT_FALSE(succeeded);
  EXPECT_EQ(succeeded.error().message(), "Pending operation `" + id + "` is not running");
  auto failed = store_.changes().mark_pending_operation_attempt_failed(id, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Pending operation `" + id + "` is not running");

  EXPECT_EQ(store_.changes().mark_pending_operation_succeeded("nope").error().message(),
            "Pending operation `nope` is not running");
  EXPECT_EQ(store_.changes().mark_pending_operation_attempt_failed("nope", "x").error().message(),
            "No pending operation `nope`");

  ASSERT_TRUE(claim());
  auto done = store_.changes().mark_pending_operation_succeeded(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->completed_at, done->updated_at);
}

// Moves into a mailbox that the cache drops as gone from the server while they run end
// failed in the drop's own write, with the queued one beside them, so that no read between
// the drop and the worker's return lays them over the INBOX into a folder that is no
// longer there: the INBOX lists its three messages from the drop on. Each outcome a try
// may then come back with keeps that end (no second end, nothing queued again or set to
// wait).
TEST_F(PendingOperationsTest, AMailboxDroppedAsGoneEndsItsRunningChangesInTheSameWriteAndTheirTriesKeepThatEnd) {
  const std::string gone = "Mailbox `Archive` is no longer on the server; the change was not applied";
  auto inbox_subjects = [&] {
    auto listed = store_.list_messages("a", std::string("INBOX"), 50, 0, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().chain_text();
    std::set<std::string> envelopes;
    for (const auto& record : listed.value_or(std::vector<MessageRecord>{})) envelopes.insert(record.envelope_hash);
    return envelopes;
  };
  std::vector<std::string> moves;
  for (const std::string envelope : {"1", "2", "3"}) {
    auto moved = store_.changes().enqueue_move_operation("a", "100", "200", envelope);
    ASSERT_TRUE(moved) << moved.error().chain_text();
    moves.push_back(moved->id);
  }
  auto running = claim();
  ASSERT_TRUE(running);
  auto beside = store_.changes().claim_batch(*running, 1);
  ASSERT_TRUE(beside && beside->size() == 1u);
  const std::vector<std::string> ran = {moves[0], moves[1]};
  EXPECT_EQ(testing::find_pending_operation(store_, moves[2])->status, "queued");
  EXPECT_TRUE(inbox_subjects().empty());  // the moves are shown made

  auto dropped = store_.cache().remove_mailboxes("a", {"200"});
  ASSERT_TRUE(dropped) << dropped.error().chain_text();
  ASSERT_EQ(*dropped, std::vector<std::string>{"Archive"});
  std::set<int64_t> written_at;
  for (const auto& id : moves) {
    auto move = testing::find_pending_operation(store_, id);
    EXPECT_EQ(move->status, "failed") << id;
    EXPECT_EQ(move->last_error.value_or(""), gone) << id;
    written_at.insert(move->completed_at.value_or(0));
  }
  EXPECT_EQ(written_at.size(), 1u) << "one write ends them all";
  EXPECT_EQ(inbox_subjects(), (std::set<std::string>{"1", "2", "3"}));

  // Whatever the tries come back with, the drop's end stands.
  using Outcome = std::function<Result<std::vector<PendingOperation>>()>;
  auto one = [](Result<PendingOperation> recorded) -> Result<std::vector<PendingOperation>> {
    if (!recorded) return fail(std::move(recorded.error()));
    return std::vector<PendingOperation>{std::move(*recorded)};
  };
  const std::vector<std::pair<std::string, Outcome>> outcomes = {
      {"succeeded", [&] { return one(store_.changes().mark_pending_operation_succeeded(ran[0])); }},
      {"succeeded together", [&] { return store_.changes().mark_pending_operations_succeeded(ran); }},
      {"failed, to be tried again",
       [&] { return one(store_.changes().mark_pending_operation_attempt_failed(ran[0], "later", false, Asked::yes)); }},
      {"failed for good", [&] { return one(store_.changes().mark_pending_operation_attempt_failed(ran[1], "no", true)); }},
      {"failed together", [&] { return store_.changes().mark_pending_operations_failed(ran, "gone"); }},
      {"server out of reach", [&] { return store_.changes().mark_pending_operations_unreachable(ran, "down", Asked::yes); }},
  };
  for (const auto& [name, outcome] : outcomes) {
    auto recorded = outcome();
    ASSERT_TRUE(recorded) << name << ": " << recorded.error().chain_text();
    for (const auto& change : *recorded) {
      EXPECT_EQ(change.status, "failed") << name;
      EXPECT_EQ(change.last_error.value_or(""), gone) << name;
    }
    for (const auto& id : ran) {
      auto stored = testing::find_pending_operation(store_, id);
      EXPECT_EQ(stored->status, "failed") << name;
      EXPECT_EQ(stored->last_error.value_or(""), gone) << name;
      EXPECT_EQ(stored->completed_at, std::optional<int64_t>(*written_at.begin())) << name;
      EXPECT_EQ(stored->unreachable_waits, 0u) << name;
      EXPECT_FALSE(stored->outcome_unknown) << name;
    }
  }
  EXPECT_FALSE(claim()) << "nothing was queued again";
}

TEST_F(PendingOperationsTest, ErrorTextsAreCutAt4096Characters) {
  struct Case {
    std::string error;
    std::string stored;
  };
  const std::string e_acute = "\xc3\xa9";
  std::string many_e_acute;
  for (int i = 0; i < 4097; ++i) many_e_acute += e_acute;
  const Case cases[] = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), std::string(4096, 'x') + "\u2026"},
      {many_e_acute, many_e_acute.substr(0, 2 * 4096) + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_pending_error(c.error), c.stored) << c.error.size();

  const std::string id = flag("a").id;
  ASSERT_TRUE(claim());
  auto failed = store_.changes().mark_pending_operation_attempt_failed(id, std::string(5000, 'y'));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_error, std::string(4096, 'y') + "\u2026");
}

TEST_F(PendingOperationsTest, CleanupDeletesOnlyOldSucceededOperations) {
  const std::string old_done = flag("a", "1").id;
  const std::string recent_done = flag("a", "2").id;
  const std::string old_failed = flag("a", "3").id;
  const std::string queued = flag("b", "1").id;
  const std::string running = flag("b", "2").id;
  set_column(old_done, "status = 'succeeded', completed_at = 999");
  set_column(recent_done, "status = 'succeeded', completed_at = 1000");
  set_column(old_failed, "status = 'failed', completed_at = 1");
  set_column(queued, "created_at = 1");
  set_column(running, "status = 'running', created_at = 1");
  // Where keys listed before a move ran lead: kept as long as a succeeded change is.
  auto connection = open();
  ASSERT_TRUE(connection.execute(
      "INSERT INTO followed_keys (account_id, mailbox_hash, envelope_hash, followed_to, placed_in, followed_at) "
      "VALUES ('a', '2', '1', '21', '2', 999), ('a', '2', '2', '22', '2', 1000)"));

  auto deleted = store_.changes().cleanup_finished_pending_operations(1000);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations WHERE id = '" + old_done + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_operations"), 4);
  EXPECT_EQ(text("SELECT group_concat(followed_to) FROM followed_keys"), "22");
}

TEST_F(PendingOperationsTest, ListingOrderFiltersAndLimits) {
  const std::string done = flag("a", "1").id;
  const std::string failed = flag("a", "2").id;
  const std::string open_b = flag("b", "1").id;
  set_column(done, "status = 'succeeded'");
  set_column(failed, "status = 'failed'");

  auto ids = [](const Result<std::vector<PendingOperation>>& list) {
    std::vector<std::string> out;
    for (const auto& op : list.value()) out.push_back(op.id);
    return out;
  };
  EXPECT_EQ(ids(store_.changes().list_pending_operations(std::nullopt, false, 50)), (std::vector{open_b, failed}));
  EXPECT_EQ(ids(store_.changes().list_pending_operations(std::nullopt, true, 50)), (std::vector{open_b, failed, done}));
  EXPECT_EQ(ids(store_.changes().list_pending_operations("a", true, 50)), (std::vector{failed, done}));
  EXPECT_EQ(ids(store_.changes().list_pending_operations("a", false, 0)), (std::vector{failed}));

  auto connection = open();
  ASSERT_TRUE(connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, envelope_hash, "
      "max_attempts, created_at, updated_at, next_attempt_at) "
      "SELECT 'bulk-' || i, 'c', 'delete_message', 'queued', '100', '1', 3, 0, 0, 0 FROM n"));
  EXPECT_EQ(store_.changes().list_pending_operations(std::nullopt, true, 100000)->size(), 500u);
  EXPECT_EQ(store_.changes().list_pending_operations("c", true, 100000)->front().id, "bulk-600");
  auto active = ChangeQueue::active_pending_operations_with_conn(connection, "c");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 600u);
  EXPECT_EQ(active->front().id, "bulk-1");
}

TEST_F(PendingOperationsTest, UnknownStoredKindFailsTheRead) {
  const std::string id = flag("a").id;
  set_column(id, "kind = 'rename_message'");
  auto listed = store_.changes().list_pending_operations(std::nullopt, true, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Unknown pending operation kind `rename_message`");
  EXPECT_EQ(parse_pending_operation_kind("copy_message").value(), PendingOperationKind::copy_message);
  EXPECT_EQ(as_str(PendingOperationKind::delete_message), "delete_message");
}

// Queueing a change reads the open changes of its key; with thousands of moves waiting
// that read is still two seeks, one on each key column's index, never a walk of the
// account's open changes (which made queueing thousands of moves grow with their square).
TEST_F(PendingOperationsTest, AKeysOpenChangesAreFoundBySeeksAloneWhateverWaits) {
  auto connection = open();
  ASSERT_TRUE(connection.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
      "destination_mailbox_hash, envelope_hash, attempts, max_attempts, created_at, updated_at, next_attempt_at, "
      "copy_key) SELECT 'bulk' || i, 'a', 'move_message', 'queued', '100', 'Archive', '200', 'e' || i, 0, 3, 0, 0, "
      "0, 'k' || i FROM n"));
  for (const bool analyzed : {false, true}) {
    if (analyzed) {
      ASSERT_TRUE(connection.execute("ANALYZE"));
    }
    const auto steps = plan_steps(connection, changes_of_key_query(), [](sqlite::Statement&) {});
    std::string all;
    for (const auto& step : steps) all += step + "\n";
    int seeks = 0;
    for (const auto& step : steps) {
      EXPECT_FALSE(step.starts_with("SCAN")) << all;
      if (step.starts_with("SEARCH pending_operations")) {
        ++seeks;
        EXPECT_TRUE(step.find("envelope_hash=?") != std::string::npos || step.find("copy_key=?") != std::string::npos)
            << "a seek on the key: " << all;
      }
    }
    EXPECT_EQ(seeks, 2) << all;
  }
  // And it answers: the move that makes the waiting copy k7, and the change of e7.
  auto query = connection.prepare(changes_of_key_query());
  ASSERT_TRUE(query);
  query->bind_all("a", "k7");
  ASSERT_TRUE(query->step().value());
  EXPECT_EQ(query->column_text(0).value(), "bulk7");
  EXPECT_FALSE(query->step().value());
}

}  // namespace
}  // namespace wrenbox_core::mail_store
