#include "wrenbox_core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace wrenbox_core {
namespace {

TEST(ErrorTest, ContextWrapsOutermostFirst) {
  Error error = Error("No such file or directory").context("Reading /tmp/accounts.toml").context("Loading accounts");
  EXPECT_EQ(error.message(), "Loading accounts");
  EXPECT_EQ(error.chain_text(), "Loading accounts: Reading /tmp/accounts.toml: No such file or directory");
}

TEST(ErrorTest, KindSurvivesContextAndFoldingIntoANewText) {
  const Error lost = Error("Connection refused").with_kind(Error::Kind::kUnreachable);
  EXPECT_EQ(lost.context("Connecting failed").kind(), Error::Kind::kUnreachable);
  EXPECT_EQ(fail_like(lost, "Connecting failed: " + lost.message()).error().kind(), Error::Kind::kUnreachable);
  EXPECT_EQ(fail_like(Error("NO refused"), "Moving failed").error().kind(), Error::Kind::kOther);
  EXPECT_EQ(Error("plain").kind(), Error::Kind::kOther);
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
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::move(error).context(*it);
    EXPECT_EQ(error.fatal_report(), c.expected);
  }
}

TEST(ErrorTest, AFullDiskKeepsItsKindThroughContext) {
  struct Case {
    int error_number;
    Error::Kind kind;
  };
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
