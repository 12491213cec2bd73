#include "wrenbox_server/reply_budget.h"

#include <gtest/gtest.h>

namespace wrenbox_server {
namespace {

constexpr std::size_t kShare = ReplyBudget::kClientShare;
constexpr std::size_t kBudget = ReplyBudget::kBudget;

// Nearly every reply is given back by a client far below its share: waking every pool
// thread for it would cost each small call many wake-ups. Only a give-back that can make
// room for someone held back tells the listeners.
TEST(ReplyBudgetTest, OnlyAGiveBackThatMakesRoomForAHeldBackClientTellsTheListeners) {
  struct Case {
    const char* what;
    std::size_t client_held;  // client 1's bytes before its give-back
    std::size_t others_held;  // client 2's bytes
    bool told;
  };
  const Case cases[] = {
      {"a small reply of a client below its share", 4096, 0, false},
      {"a client at its share", kShare, 0, true},
      {"a client over its share", kShare + 4096, 0, true},
      {"a small reply while the process is at its budget", 4096, kBudget, true},
      {"a small reply just under the budget", 4096, kBudget - 8192, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyBudget budget;
    int told = 0;
    const int id = budget.subscribe([&] { ++told; });
    budget.take(1, c.client_held);
    budget.take(2, c.others_held);
    budget.give_back(1, 4096);
    EXPECT_EQ(told, c.told ? 1 : 0);
    EXPECT_EQ(budget.held(1), c.client_held - 4096);
    EXPECT_EQ(budget.held(), c.client_held + c.others_held - 4096);
    budget.unsubscribe(id);
  }
}

TEST(ReplyBudgetTest, AClientAtItsShareHasRoomAgainOnceItsBytesAreSent) {
  ReplyBudget budget;
  budget.take(1, kShare);
  EXPECT_FALSE(budget.has_room(1));
  EXPECT_TRUE(budget.has_room(2));  // a client holding nothing may always start
  budget.give_back(1, kShare);
  EXPECT_TRUE(budget.has_room(1));
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace wrenbox_server
