/*
 * Checks what an error keeps while callers wrap it. `context` puts a new outermost text on a chain
 * that ends in the root cause, and `fail_like` starts a fresh text from an existing error; the
 * kind, and the reason a message is gone, must come through both. For output, `chain_text` joins
 * the chain on one line and `fatal_report` spreads it over several.
 */
#include "wrenbox_core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace wrenbox_core {
namespace {

TEST(ErrorTest, ContextWrapsOutermostFirst) {
  // The last `context` call is the outermost, so `message()` gives that text alone, while
  // `chain_text()` runs from it inwards to the root.
  Error error = Error("No such file or directory").context("Reading /tmp/accounts.toml").context("Loading accounts");
  EXPECT_EQ(error.message(), "Loading accounts");
  EXPECT_EQ(error.chain_text(), "Loading accounts: Reading /tmp/accounts.toml: No such file or directory");
}

TEST(ErrorTest, KindSurvivesContextAndFoldingIntoANewText) {
  const Error lost = Error("Connection refused").with_kind(Error::Kind::kUnreachable);
  EXPECT_EQ(lost.context("Connecting failed").kind(), Error::Kind::kUnreachable);
  // The text here is new, so the kind can come just from the error given as the first argument.
  EXPECT_EQ(fail_like(lost, "Connecting failed: " + lost.message()).error().kind(), Error::Kind::kUnreachable);
  EXPECT_EQ(fail_like(Error("NO refused"), "Moving failed").error().kind(), Error::Kind::kOther);
  EXPECT_EQ(Error("plain").kind(), Error::Kind::kOther);
}

// Why a message is gone is a fact of the error that the words wrapped around it keep, so
// the change that meets it can end in the words of its reason.
TEST(ErrorTest, WhyAMessageIsGoneSurvivesContextAndFoldingIntoANewText) {
  const Error gone = Error::message_gone(Error::Gone::kNotInFolder, "Message `7` is not listed in its mailbox");
  EXPECT_EQ(gone.kind(), Error::Kind::kMessageGone);
  EXPECT_EQ(gone.context("Deleting failed").gone(), Error::Gone::kNotInFolder);
  const Error folded = fail_like(gone, "IMAP delete failed: " + gone.message()).error();
  EXPECT_EQ(folded.kind(), Error::Kind::kMessageGone);
  EXPECT_EQ(folded.gone(), Error::Gone::kNotInFolder);
  EXPECT_EQ(folded.message(), "IMAP delete failed: Message `7` is not listed in its mailbox");
  // Another kind says nothing of a message gone; an error of the kind without a reason
  // has none.
  EXPECT_FALSE(Error(gone).with_kind(Error::Kind::kNeverRetry).gone());
  EXPECT_FALSE(Error("gone", Error::Kind::kMessageGone).gone());
  EXPECT_FALSE(Error("plain").gone());
}

TEST(ErrorTest, WithContextLeavesSuccessAlone) {
  Result<int> ok = 7;
  EXPECT_EQ(with_context(ok, "outer").value(), 7);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().chain_text(), "outer: inner");
}

TEST(ErrorTest, FatalReportLayouts) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  // A lone cause is indented four spaces and has no number. Two or more are numbered from 0, and a
  // cause's further lines are indented seven spaces, so `more` lines up under `inner`.
  const Case cases[] = {
      {{"transport error"}, "Error: transport error\n"},
      {{"Invalid listen address `localhost:1`", "invalid socket address syntax"},
       "Error: Invalid listen address `localhost:1`\n\nCaused by:\n    invalid socket address syntax\n"},
      {{"outer", "line one\nline two"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"outer", "middle", "inner\nmore"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       more\n"},
  };
  for (const auto& c : cases) {
    Error error(c.chain.back());
    // Chains are written outermost first but must be built from the root, hence the reverse walk:
    // `inner` is wrapped in `middle`, then in `outer`. With one entry the loop does not run.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::move(error).context(*it);
    EXPECT_EQ(error.fatal_report(), c.expected);
  }
}

TEST(ErrorTest, AFullDiskKeepsItsKindThroughContext) {
  struct Case {
    int error_number;
    Error::Kind kind;
  };
  // A used-up quota counts as full storage just as a full disk does; EACCES shows that other error
  // numbers stay `kOther`.
  for (const Case& c : {Case{ENOSPC, Error::Kind::kStorageFull}, Case{EDQUOT, Error::Kind::kStorageFull},
                        Case{EACCES, Error::Kind::kOther}}) {
    const Error error = errno_error(c.error_number).context("Writing /x/1.eml").context("Storing messages");
    EXPECT_EQ(error.kind(), c.kind) << c.error_number;
    EXPECT_EQ(error.chain().back(), errno_text(c.error_number));
  }
  EXPECT_EQ(Error("plain").kind(), Error::Kind::kOther);
}

}  // namespace
}  // namespace wrenbox_core
