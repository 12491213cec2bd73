// The rule of a cached mailbox's presence (judge_presence) over sequences of listings, each
// with what the server said of the mailbox's name and when: the whole rule as one table.
#include "wrenbox_core/sync/mailbox_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenbox_core::sync {
namespace {

using A = NameAnswer;
using P = Presence;

// One listing: at `at` seconds, what it and the question about the name told.
struct Listing {
  int64_t at;
  NameAnswer answer;
};

struct Case {
  std::string name;
  std::vector<Listing> listings;
  std::vector<Presence> after_each;  // the presence after each listing
};

TEST(MailboxPresenceTest, ListingsAndAnswersDecideWhetherAMailboxIsListedHiddenOrGone) {
  constexpr int64_t t = 1'700'000'000;
  const int64_t apart = kAbsenceConfirmation.count();
  const std::vector<Case> cases = {
      {"a gap: left out of two listings close together, then listed",
       {{t, A::kUnknown}, {t + 1, A::kUnknown}, {t + 4, A::kListed}},
       {P::kHidden, P::kHidden, P::kListed}},
      {"a gap with its name refused for now, however long",
       {{t, A::kRefusedForNow}, {t + apart, A::kRefusedForNow}, {t + 60 * apart, A::kRefusedForNow},
        {t + 61 * apart, A::kListed}},
       {P::kHidden, P::kHidden, P::kHidden, P::kListed}},
      {"a refusal for now starts no wait: the absence counts from the first silence",
       {{t, A::kRefusedForNow}, {t + apart, A::kUnknown}, {t + apart + 1, A::kUnknown},
        {t + 2 * apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kHidden, P::kGone}},
      {"a refusal for now between two silences neither ends nor restarts the wait",
       {{t, A::kUnknown}, {t + 1, A::kRefusedForNow}, {t + apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kGone}},
      {"deleted, the server saying so for its name: gone at once",
       {{t, A::kNonexistent}},
       {P::kGone}},
      {"deleted, the server saying nothing: gone at the first listing far enough after",
       {{t, A::kUnknown}, {t + apart - 1, A::kUnknown}, {t + apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kGone}},
      {"renamed by another client: the old name goes like a deleted one",
       {{t, A::kUnknown}, {t + 2 * apart, A::kUnknown}},
       {P::kHidden, P::kGone}},
      {"left out of the listing while the server answers for its name: there",
       {{t, A::kPresent}, {t + 2 * apart, A::kPresent}},
       {P::kListed, P::kListed}},
      {"back after a gap, then left out again: the wait starts anew",
       {{t, A::kUnknown}, {t + 2, A::kListed}, {t + apart + 1, A::kUnknown}, {t + apart + 2, A::kUnknown},
        {t + 2 * apart + 1, A::kUnknown}},
       {P::kHidden, P::kListed, P::kHidden, P::kHidden, P::kGone}},
      {"back after a gap with a word of its name",
       {{t, A::kUnknown}, {t + 2 * apart, A::kPresent}},
       {P::kHidden, P::kListed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.listings.size(), c.after_each.size());
    std::optional<HiddenMark> kept;  // what the store keeps between listings
    for (size_t i = 0; i < c.listings.size(); ++i) {
      const auto verdict = judge_presence(c.listings[i].answer, kept, c.listings[i].at);
      EXPECT_EQ(verdict.presence, c.after_each[i]) << "after listing " << i;
      kept = verdict.presence == P::kHidden ? std::optional(verdict.mark) : std::nullopt;
      if (verdict.presence == P::kGone) break;
    }
  }
}

// A test that deletes folders on the server settles them at any later listing.
TEST(MailboxPresenceTest, WithoutASpacingAnyLaterSilentListingConfirmsTheAbsence) {
  const auto first = judge_presence(NameAnswer::kUnknown, std::nullopt, 100, std::chrono::seconds(0));
  ASSERT_EQ(first.presence, Presence::kHidden);
  EXPECT_EQ(judge_presence(NameAnswer::kUnknown, first.mark, 100, std::chrono::seconds(0)).presence, Presence::kGone);
  EXPECT_EQ(judge_presence(NameAnswer::kRefusedForNow, first.mark, 100, std::chrono::seconds(0)).presence,
            Presence::kHidden);
}

}  // namespace
}  // namespace wrenbox_core::sync
