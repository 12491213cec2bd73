#include "wrenbox_core/sync/mailbox_presence.h"

namespace wrenbox_core::sync {

PresenceVerdict judge_presence(NameAnswer answer, const std::optional<HiddenMark>& hidden, int64_t now,
                               std::chrono::seconds confirmation) {
  const std::optional<int64_t> since = hidden ? hidden->absent_since : std::nullopt;
  switch (answer) {
    case NameAnswer::kListed:
    case NameAnswer::kPresent:
      return {Presence::kListed, {}};
    case NameAnswer::kNonexistent:
      return {Presence::kGone, {}};
    case NameAnswer::kRefusedForNow:
      return {Presence::kHidden, {since}};
    case NameAnswer::kUnknown:
      if (since && now - *since >= confirmation.count()) return {Presence::kGone, {}};
      return {Presence::kHidden, {since.value_or(now)}};
  }
  return {Presence::kHidden, {since}};
}

}  // namespace wrenbox_core::sync
