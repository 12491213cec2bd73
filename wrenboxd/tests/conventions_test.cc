#include "conventions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;

// Stands in for the server (a fake: the calls here have no connection): records how a
// call was answered, and says the client has gone once the test says so.
class RecordedCompletion final : public wrenbox_server::CallCompletion {
 public:
  bool cancelled() const override { return gone.load(); }
  std::atomic<bool> gone = false;

  void finish(google::protobuf::Message&& response) override {
    promise_.set_value(grpc::Status(grpc::StatusCode::OK, response.SerializeAsString()));
  }
  void finish(grpc::Status status) override { promise_.set_value(std::move(status)); }
  grpc::Status answer() { return answered_.get(); }
  std::shared_future<grpc::Status> answered() const { return answered_; }

 private:
  std::promise<grpc::Status> promise_;
  std::shared_future<grpc::Status> answered_ = promise_.get_future().share();
};

TEST(ConventionsTest, RequiredAndOptionalTexts) {
  auto missing = require_value("account_id", "   ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error().error_message(), "account_id is required");
  EXPECT_FALSE(require_value("envelope_hash", "\u00a0\t"));
  EXPECT_EQ(require_value("account_id", " a "), " a ");

  EXPECT_EQ(non_empty(" "), std::nullopt);
  EXPECT_EQ(non_empty(" INBOX"), " INBOX");
  EXPECT_EQ(empty_to_none(""), std::nullopt);
  EXPECT_EQ(empty_to_none("x"), "x");
  EXPECT_EQ(empty_as_star("  "), "*");
  EXPECT_EQ(empty_as_star(" a"), " a");
}

TEST(ConventionsTest, InternalLogsTheChainAndAnswersTheOutermostText) {
  wrenbox_core::logging::LogCapture capture;
  grpc::Status status =
      internal("ListAccounts", wrenbox_core::Error("No such file or directory").context("Reading /x/accounts.toml"));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Reading /x/accounts.toml");
  EXPECT_TRUE(capture.contains("Request failed: Reading /x/accounts.toml: No such file or directory", "grpc"));
}

TEST(ConventionsTest, AFullDiskAnswersResourceExhaustedWithTheSameText) {
  wrenbox_core::logging::LogCapture capture;
  const auto full = wrenbox_core::Error("database or disk is full", wrenbox_core::Error::Kind::kStorageFull)
                        .context("Storing messages failed");
  grpc::Status status = internal("Sync", full);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Storing messages failed");
  EXPECT_TRUE(capture.contains("Request failed: Storing messages failed: database or disk is full", "grpc"));
}

// A caller's mistake is answered with a code the client can act on and the same text, and
// logged at info naming the request, never as the daemon's failure; the kind survives the
// contexts wrapped around it.
TEST(ConventionsTest, ACallersMistakeAnswersItsOwnCodeWithTheSameText) {
  using Kind = wrenbox_core::Error::Kind;
  struct Case {
    Kind kind;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{Kind::kNotFound, grpc::StatusCode::NOT_FOUND},
                        Case{Kind::kInvalidInput, grpc::StatusCode::INVALID_ARGUMENT},
                        Case{Kind::kWrongState, grpc::StatusCode::FAILED_PRECONDITION},
                        Case{Kind::kNeverRetry, grpc::StatusCode::FAILED_PRECONDITION}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    wrenbox_core::logging::LogCapture capture;
    grpc::Status status = internal("Sync", wrenbox_core::Error("No IMAP mailbox matched selector `Gone`", c.kind)
                                               .context("Syncing account `work`"));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), "Syncing account `work`");
    EXPECT_TRUE(capture.contains(
        "Request refused method=Sync: Syncing account `work`: No IMAP mailbox matched selector `Gone`", "grpc"));
    EXPECT_FALSE(capture.contains("Request failed", "grpc"));
  }
}

// What only time or the user mends is answered with a code that says so and the same
// text, and logged as a warning: a server out of reach and a busy store as a failure to
// try again later, an accounts file half edited as a refusal.
TEST(ConventionsTest, WhatOnlyTimeOrTheUserMendsIsAWarningWithItsOwnCode) {
  using Kind = wrenbox_core::Error::Kind;
  struct Case {
    Kind kind;
    grpc::StatusCode code;
    std::string logged;
  };
  const Case cases[] = {
      {Kind::kUnreachable, grpc::StatusCode::UNAVAILABLE, "Request failed: Syncing account `work`: cause"},
      {Kind::kBusy, grpc::StatusCode::UNAVAILABLE, "Request failed: Syncing account `work`: cause"},
      {Kind::kBrokenAccountsFile, grpc::StatusCode::FAILED_PRECONDITION,
       "Request refused method=Sync: Syncing account `work`: cause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    wrenbox_core::logging::LogCapture capture;
    grpc::Status status = internal("Sync", wrenbox_core::Error("cause", c.kind).context("Syncing account `work`"));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), "Syncing account `work`");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records().front().level, wrenbox_core::logging::Level::warn);
    EXPECT_TRUE(capture.contains(c.logged, "grpc"));
  }
}

TEST(ConventionsTest, AMethodsLabelIsItsNameInWords) {
  EXPECT_EQ(label_of("ListMessages"), "list messages");
  EXPECT_EQ(label_of("GetMessage"), "get message");
  EXPECT_EQ(label_of("Sync"), "sync");
  EXPECT_EQ(label_of("ListPendingOperations"), "list pending operations");
}

TEST(ConventionsTest, RunBlockingAnswersFromThePool) {
  wrenbox_core::logging::LogCapture capture;
  wrenbox_server::ReplyBudget budget;
  ClientPool pool("test", 2, 2, budget);
  auto respond_with = [](int value) {
    v1::SyncResponse response;
    response.set_accounts_synced(static_cast<uint32_t>(value));
    return response;
  };

  RecordedCompletion succeeded;
  run_blocking<int, v1::SyncResponse>(
      pool, "ListMessages", [](const ClientGone&) { return wrenbox_core::Result<int>(7); }, respond_with,
      wrenbox_server::Responder<v1::SyncResponse>(&succeeded));
  v1::SyncResponse response;
  ASSERT_TRUE(response.ParseFromString(succeeded.answer().error_message()));
  EXPECT_EQ(response.accounts_synced(), 7u);

  RecordedCompletion failed;
  run_blocking<int, v1::SyncResponse>(
      pool, "ListMessages",
      [](const ClientGone&) { return wrenbox_core::Result<int>(wrenbox_core::fail("No mailbox `x`")); },
      respond_with, wrenbox_server::Responder<v1::SyncResponse>(&failed));
  grpc::Status status = failed.answer();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "No mailbox `x`");

  RecordedCompletion panicked;
  run_blocking<int, v1::SyncResponse>(
      pool, "ListMessages", [](const ClientGone&) -> wrenbox_core::Result<int> { throw std::runtime_error("boom"); },
      respond_with,
      wrenbox_server::Responder<v1::SyncResponse>(&panicked));
  status = panicked.answer();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "list messages task panicked: boom");
  EXPECT_TRUE(capture.contains("Request failed: list messages task panicked: boom", "grpc"));
}

TEST(ConventionsTest, WorkDroppedAtShutdownStillAnswers) {
  RecordedCompletion dropped;
  {
    wrenbox_server::ReplyBudget budget;
    ClientPool pool("test", 1, 1, budget);
    // Holds the only thread until the queued work has answered, which happens only when
    // the stop drops it.
    pool.submit(0, [answered = dropped.answered()] { answered.wait(); }, {});
    run_blocking<int, v1::SyncResponse>(
        pool, "GetThread", [](const ClientGone&) { return wrenbox_core::Result<int>(1); },
        [](int) { return v1::SyncResponse(); },
        wrenbox_server::Responder<v1::SyncResponse>(&dropped));
  }
  grpc::Status status = dropped.answer();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "get thread task panicked: the task was dropped before it ran");
}

// A call whose client has gone is not carried out: not started when the client went before
// its turn, stopped at the work's next step when it went during the work. Neither is a
// failure: one DEBUG line, no "Request failed" and no panic. The work here has two steps,
// and the client goes where the case says.
TEST(ConventionsTest, TheCallOfAClientThatHasGoneIsNotCarriedOut) {
  struct Case {
    std::string name;
    bool gone_before_start;
    int steps_run;  // of 2
    std::string line;
  };
  const Case cases[] = {
      {"gone before its turn", true, 0, "Dropped a get message call unrun: its client has gone"},
      {"gone during the first step", false, 1, "Stopped a get message call: its client has gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrenbox_core::logging::LogCapture capture;
    RecordedCompletion completion;
    completion.gone = c.gone_before_start;
    std::atomic<int> steps = 0;
    bool converted = false;
    {
      wrenbox_server::ReplyBudget budget;
      ClientPool pool("test", 1, 1, budget);
      run_blocking<int, v1::SyncResponse>(
          pool, "GetMessage",
          [&](const ClientGone& gone) -> wrenbox_core::Result<int> {
            ++steps;
            completion.gone = true;  // the client resets the stream while the first step runs
            if (gone()) return wrenbox_core::fail("The read was given up");
            ++steps;
            return 1;
          },
          [&](int) {
            converted = true;
            return v1::SyncResponse();
          },
          wrenbox_server::Responder<v1::SyncResponse>(&completion));
      // An answer into nothing, as the server's call takes it once its client has gone.
      EXPECT_EQ(completion.answer().error_message(), "The client has gone");
    }
    EXPECT_EQ(steps.load(), c.steps_run);
    EXPECT_FALSE(converted);
    EXPECT_TRUE(capture.contains(c.line, "grpc"));
    EXPECT_FALSE(capture.contains("Request failed", "grpc"));
  }
}

// A lane already holding its running call and as many waiting as it takes: the next call
// of that account is answered at once, and another account's call still runs.
TEST(ConventionsTest, FullLaneAnswersResourceExhausted) {
  AccountLanes lanes(1);
  RecordedCompletion release;  // answered by the test; holds the lane's running call
  RecordedCompletion running;
  RecordedCompletion waiting;
  RecordedCompletion refused;
  RecordedCompletion elsewhere;
  auto run = [&lanes](const std::string& lane, RecordedCompletion& completion,
                      std::move_only_function<wrenbox_core::Result<int>()> work) {
    run_in_lane<int, v1::SyncResponse>(lanes, lane, "Too many Sync requests are waiting for account `a`", "Sync",
                                       std::move(work), [](int) { return v1::SyncResponse(); },
                                       wrenbox_server::Responder<v1::SyncResponse>(&completion));
  };
  std::promise<void> started;
  run("sync/a", running, [&started, answered = release.answered()] {
    started.set_value();
    answered.wait();
    return wrenbox_core::Result<int>(1);
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  run("sync/a", waiting, [] { return wrenbox_core::Result<int>(2); });
  run("sync/a", refused, [] { return wrenbox_core::Result<int>(3); });
  grpc::Status status = refused.answer();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many Sync requests are waiting for account `a`");
  run("sync/b", elsewhere, [] { return wrenbox_core::Result<int>(4); });
  EXPECT_TRUE(elsewhere.answer().ok());

  release.finish(grpc::Status::OK);
  EXPECT_TRUE(running.answer().ok());
  EXPECT_TRUE(waiting.answer().ok());
}

}  // namespace
}  // namespace wrenboxd
