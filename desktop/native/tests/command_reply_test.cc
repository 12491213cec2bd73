// The answer handle: exactly one answer, also when a call is dropped unanswered.
#include "wrenbox_desktop/command_reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace wrenbox_desktop_lib {
namespace {

TEST(CommandReplyTest, AnsweredOnceOnly) {
  std::vector<CommandOutcome> delivered;
  {
    // `delivered` is declared outside the inner block, so it outlives both handles and also
    // catches an answer given by a destructor.
    CommandReply reply([&delivered](CommandOutcome outcome) { delivered.push_back(std::move(outcome)); });
    reply.succeed("[]");
    reply.fail("again");
    // Both the emptied handle and the new one are destroyed at the end of the block, and neither
    // may add a second answer.
    CommandReply moved = std::move(reply);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "[]");
}

TEST(CommandReplyTest, DroppedUnansweredAnswersWithAnError) {
  std::vector<CommandOutcome> delivered;
  {
    CommandReply reply([&delivered](CommandOutcome outcome) { delivered.push_back(std::move(outcome)); });
    // Of the two handles destroyed here just the one moved into still owes an answer, hence a
    // count of one and not two.
    CommandReply moved = std::move(reply);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].error(), "The command was dropped before it answered");
}

TEST(CommandReplyTest, ErrorTextsAreMadeValidUtf8) {
  std::optional<CommandOutcome> delivered;
  CommandReply reply([&delivered](CommandOutcome outcome) { delivered = std::move(outcome); });
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes are ef bf bd,
  // and the text around it stays.
  reply.fail("Reading /home/\xff/accounts.toml");
  EXPECT_EQ(delivered->error(), "Reading /home/\xef\xbf\xbd/accounts.toml");
}

TEST(CommandReplyTest, AReplyToAReceiverThatIsGoneIsDropped) {
  struct Window {
    int answers = 0;
  };
  auto window = std::make_shared<Window>();
  auto reply = reply_to<Window>(window, [](Window& w, CommandOutcome) { ++w.answers; });
  auto kept = reply_to<Window>(window, [](Window& w, CommandOutcome) { ++w.answers; });
  kept.succeed("null");
  EXPECT_EQ(window->answers, 1);
  // Drops the test's own reference, while `reply` was made when the window still existed.
  window.reset();
  reply.succeed("null");  // nothing to deliver to, and nothing breaks
}

}  // namespace
}  // namespace wrenbox_desktop_lib
