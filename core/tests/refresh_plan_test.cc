// The one decision every refresh of a mailbox starts from: the state a cached copy was
// made at against what the server's SELECT reports now.

#include "wrenbox_core/imap/refresh_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wrenbox_core::imap {
namespace {

TEST(RefreshPlanTest, RecordedStateAgainstTheServersState) {
  const SelectInfo recorded{.uidvalidity = 7, .uidnext = 100, .exists = 90, .highest_modseq = 500};
  const SelectInfo without_modseq{.uidvalidity = 7, .uidnext = 100, .exists = 90, .highest_modseq = 0};
  auto server = [&](auto change) {
    SelectInfo info = recorded;
    change(info);
    return info;
  };
  struct Case {
    std::string name;
    std::optional<SelectInfo> recorded;
    SelectInfo server;
    bool listed;
    RefreshPlan plan;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", std::nullopt, recorded, true, RefreshPlan::full_pass},
      {"same state", recorded, recorded, false, RefreshPlan::unchanged},
      {"same state, listed", recorded, recorded, true, RefreshPlan::unchanged},
      {"flags changed", recorded, server([](auto& s) { s.highest_modseq = 510; }), false, RefreshPlan::catch_up},
      {"messages arrived", recorded, server([](auto& s) { s.uidnext = 103; s.exists = 93; s.highest_modseq = 503; }),
       false, RefreshPlan::catch_up},
      {"messages expunged", recorded, server([](auto& s) { s.exists = 80; s.highest_modseq = 501; }), false,
       RefreshPlan::catch_up},
      {"other UIDVALIDITY", recorded, server([](auto& s) { s.uidvalidity = 8; s.uidnext = 3; }), true,
       RefreshPlan::full_pass},
      {"restored from a backup", recorded, server([](auto& s) { s.uidnext = 60; s.exists = 55; }), true,
       RefreshPlan::verifying_pass},
      {"restored, then more mail", recorded,
       server([](auto& s) { s.uidnext = 61; s.exists = 56; s.highest_modseq = 900; }), false,
       RefreshPlan::verifying_pass},
      {"index rebuilt", recorded, server([](auto& s) { s.highest_modseq = 4; }), true, RefreshPlan::verifying_pass},
      {"index rebuilt, then restarted", recorded, server([](auto& s) { s.highest_modseq = 4; }), false,
       RefreshPlan::verifying_pass},
      {"no UIDNEXT sent", recorded, server([](auto& s) { s.uidnext = 0; s.highest_modseq = 501; }), false,
       RefreshPlan::catch_up},
      {"no CONDSTORE, listed", without_modseq, without_modseq, true, RefreshPlan::catch_up},
      {"no CONDSTORE, not listed", without_modseq, without_modseq, false, RefreshPlan::full_pass},
      {"no CONDSTORE, restored", without_modseq, SelectInfo{.uidvalidity = 7, .uidnext = 60, .exists = 55}, true,
       RefreshPlan::verifying_pass},
      {"CONDSTORE gone, listed", recorded, server([](auto& s) { s.highest_modseq = 0; }), true,
       RefreshPlan::catch_up},
      {"CONDSTORE gone, not listed", recorded, server([](auto& s) { s.highest_modseq = 0; }), false,
       RefreshPlan::full_pass},
  };
  for (const auto& test : cases)
    EXPECT_EQ(plan_refresh(test.recorded, test.server, test.listed), test.plan) << test.name;
}

// A pass leaves a mailbox unselected only when the listing told its state and that state
// is exactly the recorded one under mod-sequences.
TEST(RefreshPlanTest, ListedStateSettlesAMailboxOnlyWhenItIsTheRecordedOne) {
  const SelectInfo recorded{.uidvalidity = 7, .uidnext = 100, .exists = 90, .highest_modseq = 500};
  auto listed = [&](auto change) {
    SelectInfo info = recorded;
    change(info);
    return std::optional<SelectInfo>(info);
  };
  struct Case {
    std::string name;
    std::optional<SelectInfo> recorded;
    std::optional<SelectInfo> listed;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"same state", recorded, recorded, true},
      {"nothing recorded", std::nullopt, recorded, false},
      // The mailbox selected in the session, or a listing without CONDSTORE.
      {"state not listed", recorded, std::nullopt, false},
      {"flags changed", recorded, listed([](auto& s) { s.highest_modseq = 501; }), false},
      {"message arrived", recorded, listed([](auto& s) { s.uidnext = 101; s.exists = 91; s.highest_modseq = 501; }),
       false},
      {"expunged and arrived", recorded, listed([](auto& s) { s.uidnext = 101; s.highest_modseq = 502; }), false},
      {"created again", recorded, listed([](auto& s) { s.uidvalidity = 8; }), false},
      {"went back", recorded, listed([](auto& s) { s.uidnext = 90; s.exists = 80; }), false},
      {"no mod-sequences", recorded, listed([](auto& s) { s.highest_modseq = 0; }), false},
      {"recorded without mod-sequences", listed([](auto& s) { s.highest_modseq = 0; }),
       listed([](auto& s) { s.highest_modseq = 0; }), false},
  };
  for (const auto& test : cases)
    EXPECT_EQ(unchanged_by_listing(test.recorded, test.listed), test.unchanged) << test.name;
}

}  // namespace
}  // namespace wrenbox_core::imap
