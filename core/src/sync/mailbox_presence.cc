#include "wrenbox_core/sync/mailbox_presence.h"

#include <algorithm>
#include <ctime>

namespace wrenbox_core::sync {
namespace {

// The mark as of this listing, both readings filled: one an earlier run left gains the
// monotonic reading the wall clock gives it, a wall time ahead of now counting as now.
HiddenMark absence_begun(const HiddenMark& mark, const ListingTime& now) {
  if (mark.absent_since_in_run) return mark;
  if (!mark.absent_since) return {now.unix_seconds, now.steady};
  const int64_t since = std::min(*mark.absent_since, now.unix_seconds);
  return {since, now.steady - std::chrono::seconds(now.unix_seconds - since)};
}

}  // namespace

ListingTime ListingTime::now() {
  return {static_cast<int64_t>(std::time(nullptr)), std::chrono::steady_clock::now()};
}

PresenceVerdict judge_presence(NameAnswer answer, const std::optional<HiddenMark>& hidden, const ListingTime& now,
                               std::chrono::seconds confirmation) {
  switch (answer) {
    case NameAnswer::kListed:
    case NameAnswer::kPresent:
      return {Presence::kListed, {}};
    case NameAnswer::kNonexistent:
      return {Presence::kGone, {}};
    case NameAnswer::kRefusedForNow:
      return {Presence::kHidden, hidden.value_or(HiddenMark{})};
    case NameAnswer::kUnknown: {
      const HiddenMark mark = absence_begun(hidden.value_or(HiddenMark{}), now);
      if (hidden && (hidden->absent_since || hidden->absent_since_in_run) &&
          now.steady - *mark.absent_since_in_run >= confirmation)
        return {Presence::kGone, {}};
      return {Presence::kHidden, mark};
    }
  }
  return {Presence::kHidden, hidden.value_or(HiddenMark{})};
}

}  // namespace wrenbox_core::sync
