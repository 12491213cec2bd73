#include "wrenbox_core/process.h"

#include <gtest/gtest.h>

namespace wrenbox_core {
namespace {

TEST(ProcessTest, CapturesBothStreamsAndStatus) {
  auto output = run_shell_command("printf 'secret\\n'; echo oops >&2; exit 3");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output, "secret\n");
  EXPECT_EQ(output->standard_error, "oops\n");
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_FALSE(output->succeeded());
  EXPECT_EQ(output->status_text(), "exit status 3");
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto output = run_shell_command("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output.size(), 300000u);
  EXPECT_EQ(output->standard_error.size(), 300000u);
}

TEST(ProcessTest, ReportsSignalAndMissingProgram) {
  auto killed = run_shell_command("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal_number, 9);
  EXPECT_FALSE(killed->succeeded());

  auto missing = run_process({"wrenbox-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("wrenbox-no-such-program"), std::string::npos);
}

TEST(ProcessTest, StandardInputIsEmpty) {
  auto output = run_shell_command("cat");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output, "");
}

}  // namespace
}  // namespace wrenbox_core
