// The rule of a cached mailbox's presence (judge_presence) over sequences of listings, each
// with what the server said of the mailbox's name and when, on both clocks: the whole rule
// as one table.
#include "wrenbox_core/sync/mailbox_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenbox_core::sync {
namespace {

using A = NameAnswer;
using P = Presence;
using std::chrono::seconds;

// One listing: `at` seconds into the run on the monotonic clock, the wall clock stepped
// `stepped` seconds by then (negative: back), what it and the question about the name
// told. A listing `after_restart` is the first of a new run: only what the store keeps
// (the wall-clock reading) comes through.
struct Listing {
  int64_t at;
  NameAnswer answer;
  int64_t stepped = 0;
  bool after_restart = false;
};

struct Case {
  std::string name;
  std::vector<Listing> listings;
  std::vector<Presence> after_each;  // the presence after each listing
};

// A folder's listings by their server answers alone: the rule reads no name, so a folder
// whose name is not ASCII ("Z&APw-rich", "Zürich") or holds "&" is judged like any other
// once its name was asked by the server's own name; the tests against the real server show
// that the question reaches the server by that name.
TEST(MailboxPresenceTest, ListingsWithTimesDecideWhetherAMailboxIsListedHiddenOrGone) {
  const int64_t apart = kAbsenceConfirmation.count();
  constexpr int64_t kTwoHours = 2 * 3600;
  constexpr int64_t kDay = 24 * 3600;
  const std::vector<Case> cases = {
      {"a gap: left out of two listings close together, then listed",
       {{0, A::kUnknown}, {1, A::kUnknown}, {4, A::kListed}},
       {P::kHidden, P::kHidden, P::kListed}},
      {"a gap with its name refused for now, however long",
       {{0, A::kRefusedForNow}, {apart, A::kRefusedForNow}, {60 * apart, A::kRefusedForNow},
        {61 * apart, A::kListed}},
       {P::kHidden, P::kHidden, P::kHidden, P::kListed}},
      {"a refusal for now starts no wait: the absence counts from the first silence",
       {{0, A::kRefusedForNow}, {apart, A::kUnknown}, {apart + 1, A::kUnknown}, {2 * apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kHidden, P::kGone}},
      {"a refusal for now between two silences neither ends nor restarts the wait",
       {{0, A::kUnknown}, {1, A::kRefusedForNow}, {apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kGone}},
      {"deleted, the server saying so for its name: gone at once",
       {{0, A::kNonexistent}},
       {P::kGone}},
      {"deleted, the server saying nothing: gone at the first listing far enough after",
       {{0, A::kUnknown}, {apart - 1, A::kUnknown}, {apart, A::kUnknown}},
       {P::kHidden, P::kHidden, P::kGone}},
      {"renamed by another client: the old name goes like a deleted one",
       {{0, A::kUnknown}, {2 * apart, A::kUnknown}},
       {P::kHidden, P::kGone}},
      {"left out of the listing while the server answers for its name: there",
       {{0, A::kPresent}, {2 * apart, A::kPresent}},
       {P::kListed, P::kListed}},
      {"back after a gap with a word of its name",
       {{0, A::kUnknown}, {2 * apart, A::kPresent}},
       {P::kHidden, P::kListed}},
      {"two gaps: the listing between them ends the first absence, the second counts alone",
       {{0, A::kUnknown}, {2, A::kUnknown}, {5, A::kListed}, {apart + 5, A::kUnknown}, {apart + 7, A::kUnknown},
        {apart + 9, A::kListed}},
       {P::kHidden, P::kHidden, P::kListed, P::kHidden, P::kHidden, P::kListed}},
      {"two gaps, the second long enough: gone, counted from its own first listing",
       {{0, A::kUnknown}, {2, A::kListed}, {apart + 1, A::kUnknown}, {2 * apart, A::kUnknown},
        {2 * apart + 1, A::kUnknown}},
       {P::kHidden, P::kListed, P::kHidden, P::kHidden, P::kGone}},
      {"three gaps, each shorter than the spacing, ended by the server answering for its name",
       {{0, A::kUnknown}, {apart - 1, A::kPresent}, {apart, A::kUnknown}, {2 * apart - 1, A::kPresent},
        {2 * apart, A::kUnknown}, {3 * apart - 1, A::kUnknown}},
       {P::kHidden, P::kListed, P::kHidden, P::kListed, P::kHidden, P::kHidden}},
      {"the wall clock stepped two hours ahead during a gap: still a gap",
       {{0, A::kUnknown}, {1, A::kUnknown, kTwoHours}, {2, A::kUnknown, kTwoHours}, {4, A::kListed, kTwoHours}},
       {P::kHidden, P::kHidden, P::kHidden, P::kListed}},
      {"the wall clock stepped a day back after a deletion: gone within the spacing still",
       {{0, A::kUnknown}, {1, A::kUnknown, -kDay}, {apart, A::kUnknown, -kDay}},
       {P::kHidden, P::kHidden, P::kGone}},
      {"the wall clock stepped back before the gap began: the same spacing",
       {{0, A::kListed}, {1, A::kUnknown, -kDay}, {apart, A::kUnknown, -kDay}, {apart + 1, A::kUnknown, -kDay}},
       {P::kListed, P::kHidden, P::kHidden, P::kGone}},
      {"a long time away before the gap: the absence counts from the first listing that lacked it",
       {{0, A::kListed}, {3600, A::kUnknown}, {3602, A::kUnknown}, {3604, A::kListed}},
       {P::kListed, P::kHidden, P::kHidden, P::kListed}},
      {"a long time away before the gap, the folder deleted: gone once two listings are far enough apart",
       {{0, A::kListed}, {3600, A::kUnknown}, {3600 + apart, A::kUnknown}},
       {P::kListed, P::kHidden, P::kGone}},
      {"a mark an earlier run left: read on the wall clock",
       {{0, A::kUnknown}, {apart, A::kUnknown, 0, true}},
       {P::kHidden, P::kGone}},
      {"a mark an earlier run left, written before the clock went back a day: counts from now",
       {{0, A::kUnknown}, {1, A::kUnknown, -kDay, true}, {2, A::kUnknown, -kDay}, {apart + 1, A::kUnknown, -kDay}},
       {P::kHidden, P::kHidden, P::kHidden, P::kGone}},
  };
  constexpr int64_t kWallStart = 1'800'000'000;
  const auto steady_start = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.listings.size(), c.after_each.size());
    std::optional<HiddenMark> kept;  // what is kept between listings
    for (size_t i = 0; i < c.listings.size(); ++i) {
      const auto& listing = c.listings[i];
      if (kept && listing.after_restart) kept->absent_since_in_run.reset();
      const ListingTime now{kWallStart + listing.at + listing.stepped, steady_start + seconds(listing.at)};
      const auto verdict = judge_presence(listing.answer, kept, now);
      EXPECT_EQ(verdict.presence, c.after_each[i]) << "after listing " << i;
      kept = verdict.presence == P::kHidden ? std::optional(verdict.mark) : std::nullopt;
      if (verdict.presence == P::kGone) break;
    }
  }
}

// A test that deletes folders on the server settles them at any later listing.
TEST(MailboxPresenceTest, WithoutASpacingAnyLaterSilentListingConfirmsTheAbsence) {
  const ListingTime now = ListingTime::now();
  const auto first = judge_presence(NameAnswer::kUnknown, std::nullopt, now, seconds(0));
  ASSERT_EQ(first.presence, Presence::kHidden);
  EXPECT_EQ(judge_presence(NameAnswer::kUnknown, first.mark, now, seconds(0)).presence, Presence::kGone);
  EXPECT_EQ(judge_presence(NameAnswer::kRefusedForNow, first.mark, now, seconds(0)).presence, Presence::kHidden);
}

}  // namespace
}  // namespace wrenbox_core::sync
