// The mutation queue's own rules over a real mail store: start once, recovery and
// clean-up at start, the stop that lets in-flight operations finish, and at most four
// operations at once. The server side is a stand-in remote that holds every call until
// the test releases it, since a real server cannot be held in the middle of a change on
// demand; the replay against a real Dovecot is in mutation_replay_test.cc.

#include "wrenbox_core/mutation_queue/mutation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/loopback_listener.h"
#include "support/mail_store_fixture.h"
#include "wrenbox_core/log.h"

namespace wrenbox_core::mutation_queue {
namespace {

using namespace std::chrono_literals;
using logging::LogCapture;
using wrenbox_core::testing::eventually;

// Stand-in remote: every call counts as running until release() lets it succeed.
class HeldRemote final : public RemoteOperations {
 public:
  Status set_flags(std::string_view account, std::string_view, std::string_view, const FlagChanges&) override {
    return hold(account);
  }
  Status copy_message(std::string_view account, std::string_view, std::string_view, std::string_view) override {
    return hold(account);
  }
  Status move_message(std::string_view account, std::string_view, std::string_view, std::string_view) override {
    return hold(account);
  }
  Status delete_message(std::string_view account, std::string_view, std::string_view) override {
    return hold(account);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  size_t running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  size_t most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  std::multiset<std::string> accounts_called() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Status hold(std::string_view account) {
    std::unique_lock lock(mutex_);
    calls_.insert(std::string(account));
    ++running_;
    most_at_once_ = std::max(most_at_once_, running_);
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return {};
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  size_t running_ = 0;
  size_t most_at_once_ = 0;
  std::multiset<std::string> calls_;
};

class MutationQueueTest : public mail_store::testing::MailStoreTest {
 protected:
  // One cached message of the account and a set-flags change of it.
  std::string enqueue(const std::string& account) {
    const std::string envelope = std::to_string(++envelope_);
    EXPECT_TRUE(store_.cache().upsert_mailboxes({mailbox(account, "1", "INBOX")}));
    store(message(account, "1", envelope, "<" + envelope + "@example.org>"));
    auto queued = store_.changes().enqueue_set_flags_operation(account, "1", envelope, true, std::nullopt);
    EXPECT_TRUE(queued) << queued.error().chain_text();
    return queued ? queued->id : std::string();
  }

  mail_store::PendingOperation operation(const std::string& id) {
    auto listed = store_.changes().list_pending_operations(std::nullopt, true, 500);
    EXPECT_TRUE(listed);
    for (auto& op : *listed)
      if (op.id == id) return op;
    ADD_FAILURE() << "no operation " << id;
    return {};
  }

  void set_completed_days_ago(const std::string& id, std::string_view status, int days) {
    auto connection = store_.connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->run("UPDATE pending_operations SET status = ?2, completed_at = ?3 WHERE id = ?1", id,
                                std::string(status), mail_store::unix_now() - days * 86400));
  }

  std::shared_ptr<HeldRemote> remote_ = std::make_shared<HeldRemote>();
  int envelope_ = 100;
};

TEST_F(MutationQueueTest, StartingTwiceOnACopyRunsFourWorkersAtMost) {
  for (int account = 0; account < 6; ++account) enqueue("account" + std::to_string(account));
  MutationQueue queue(store_, remote_);
  MutationQueue copy = queue;
  LogCapture capture;
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(copy.start());
  ASSERT_TRUE(eventually([&] { return remote_->running() == 4; }));
  // Two accounts wait although their operations are due: every worker is busy.
  EXPECT_EQ(remote_->accounts_called().size(), 4u);
  remote_->release();
  ASSERT_TRUE(eventually([&] { return remote_->accounts_called().size() == 6; }));
  queue.stop();
  EXPECT_EQ(remote_->most_at_once(), 4u);
  std::set<std::string> workers;
  for (const auto& record : capture.records())
    if (record.message.starts_with("Worker ")) workers.insert(record.message.substr(0, 8));
  EXPECT_EQ(workers, (std::set<std::string>{"Worker 0", "Worker 1", "Worker 2", "Worker 3"}));
}

TEST_F(MutationQueueTest, StartRecoversInterruptedOperationsAndDeletesOldSucceededOnes) {
  const std::string interrupted_a = enqueue("a"), interrupted_b = enqueue("b");
  ASSERT_TRUE(store_.changes().claim_next_pending_operation());
  ASSERT_TRUE(store_.changes().claim_next_pending_operation());
  ASSERT_EQ(operation(interrupted_a).status, "running");
  const std::string old_success = enqueue("c"), recent_success = enqueue("c"), old_failure = enqueue("c");
  set_completed_days_ago(old_success, "succeeded", 8);
  set_completed_days_ago(recent_success, "succeeded", 6);
  set_completed_days_ago(old_failure, "failed", 30);

  remote_->release();
  LogCapture capture;
  MutationQueue queue(store_, remote_);
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return operation(interrupted_a).status == "succeeded"; }));
  ASSERT_TRUE(eventually([&] { return operation(interrupted_b).status == "succeeded"; }));
  queue.stop();

  EXPECT_TRUE(capture.contains("Recovered 2 interrupted pending operation(s)", "mutation"));
  EXPECT_TRUE(capture.contains("Cleaned up 1 old completed operation(s)", "mutation"));
  auto listed = store_.changes().list_pending_operations(std::nullopt, true, 500);
  ASSERT_TRUE(listed);
  std::set<std::string> left;
  for (const auto& op : *listed) left.insert(op.id);
  EXPECT_EQ(left, (std::set<std::string>{interrupted_a, interrupted_b, recent_success, old_failure}));
}

TEST_F(MutationQueueTest, StartWithNothingToRecoverLogsNoRecoveryLine) {
  LogCapture capture;
  MutationQueue queue(store_, remote_);
  ASSERT_TRUE(queue.start());
  queue.stop();
  EXPECT_FALSE(capture.contains("Recovered", "mutation"));
  EXPECT_FALSE(capture.contains("Cleaned up", "mutation"));
}

TEST_F(MutationQueueTest, StopLetsTheRunningOperationRecordItsOutcomeAndClaimsNothingMore) {
  LogCapture capture;
  const std::string running = enqueue("a");
  MutationQueue queue(store_, remote_);
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return remote_->running() == 1; }));
  // Queued behind the running one in the same account, so no idle worker can take it
  // before the stop: only the busy worker could, once its operation is done.
  const std::string waiting = enqueue("a");

  auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
  // Release the held operation only once the stop has been requested, so the worker sees
  // the stop after recording its outcome however slowly the stopping thread got going.
  ASSERT_TRUE(eventually([&] { return capture.contains("Stopping mutation workers", "mutation"); }));
  // The stop waits for the operation in flight.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  remote_->release();
  stopped.get();

  EXPECT_EQ(operation(running).status, "succeeded");
  // Nothing was claimed after the stop: the later operation waits for the next start.
  EXPECT_EQ(operation(waiting).status, "queued");
  EXPECT_EQ(operation(waiting).attempts, 0u);
  EXPECT_EQ(remote_->accounts_called().count("a"), 1u);
}

TEST_F(MutationQueueTest, EnqueueWakesAndRetryRequeuesAFailedOperationForThreeMoreAttempts) {
  remote_->release();
  const std::string failed = enqueue("a");
  ASSERT_TRUE(store_.changes().claim_next_pending_operation());
  set_completed_days_ago(failed, "failed", 0);
  MutationQueue queue(store_, remote_);
  LogCapture capture;
  auto retried = queue.retry(failed);
  ASSERT_TRUE(retried) << retried.error().chain_text();
  EXPECT_EQ(retried->max_attempts - retried->attempts, 3u);
  EXPECT_TRUE(capture.contains("Queued operation id=" + failed + " kind=set_flags account=a mailbox=1 envelope=101",
                               "mutation"));
  ASSERT_TRUE(queue.start());
  ASSERT_TRUE(eventually([&] { return operation(failed).status == "succeeded"; }));
  // A refused enqueue stores nothing and wakes nobody.
  auto refused = queue.enqueue_set_flags("a", "1", "2", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "At least one flag change is required");
  auto records = capture.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& record) { return record.message.starts_with("Queued operation"); }),
            1);
}

}  // namespace
}  // namespace wrenbox_core::mutation_queue
