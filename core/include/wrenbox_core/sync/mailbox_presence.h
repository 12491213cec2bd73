#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// Whether a cached mailbox is still on the server, from what the server's listings and
// its answers for the mailbox's name said, and when.
namespace wrenbox_core::sync {

// What one listing and the question that follows it told of a cached mailbox.
enum class NameAnswer {
  kListed,         // the listing shows it
  kPresent,        // the listing lacks it, but the server answers for its name (STATUS)
  kNonexistent,    // the listing lacks it and the server says its name does not exist
  kRefusedForNow,  // the listing lacks it and the server refused its name for now
  kUnknown,        // the listing lacks it and the server said nothing of its name
};

enum class Presence {
  kListed,  // shown, its changes made
  kHidden,  // out of the folder list and the searches; its mail and changes kept, waiting
  kGone,    // dropped from the cache, its changes failed
};

// When a listing was made, on two clocks. The wall clock may step (NTP after a suspend or
// a correction, a user setting it); the monotonic clock never does, but means nothing
// outside the run that read it. Within a run, how far apart two listings were is measured
// on the monotonic clock; only a mark an earlier run left is read on the wall clock.
struct ListingTime {
  int64_t unix_seconds = 0;
  std::chrono::steady_clock::time_point steady;

  static ListingTime now();
};

// What is kept of a hidden mailbox: since when the server's listings lacked it without a
// word of its name (nothing while it only refused the name for now). The store keeps the
// wall-clock reading, so that a later run knows it; the run that saw the absence keeps the
// monotonic one too.
struct HiddenMark {
  std::optional<int64_t> absent_since;  // Unix seconds
  std::optional<std::chrono::steady_clock::time_point> absent_since_in_run;
};

struct PresenceVerdict {
  Presence presence;
  HiddenMark mark;  // for a hidden mailbox, what is kept of it now
};

// How far apart two listings that lack a mailbox must be before it counts as gone. A
// server's listing may leave a folder out for a few seconds (a passing fault, a folder
// moved aside and back), and a change's try lists the folders again a fraction of a
// second after a Refresh did: two listings close together prove no more than one. Ten
// seconds outlast such a gap, and still end the changes of a folder that really went
// within a few of their waits (1, 2, 4, 8 s).
inline constexpr std::chrono::seconds kAbsenceConfirmation{10};

// The rule of a cached mailbox's presence, in full:
//   - listed when the listing shows it, or when the server answers for its name: a
//     mailbox the server stands behind is there, whatever its listing left out;
//   - gone when the server says its name does not exist (NO [NONEXISTENT]);
//   - gone when the server said nothing of its name (another refusal, or none could be
//     asked) at a listing `confirmation` or more after the first listing that lacked it so
//     (absent_since): both lacking it, so far apart, are no passing gap;
//   - hidden otherwise: lacked for the first time, or lacked again too soon, or refused
//     for now (NO [UNAVAILABLE], [INUSE]). A refusal the server calls passing is never a
//     sign of absence: it neither starts nor ends the wait, which goes on until the
//     server answers otherwise.
// What ends a mark: any listing that shows the mailbox, and any answer of the server for
// its name. The mailbox is shown at once, with its mail, and the mark is gone: a later
// listing that lacks it starts a new absence, counted from that listing. The other end is
// the mailbox found gone.
// How far apart: on the monotonic clock between listings of one run (absent_since_in_run),
// so that a step of the wall clock either way neither drops a folder nor keeps one. A mark
// an earlier run left is read on the wall clock, and a stored time later than now counts
// as now (the clock was stepped back since it was written): the count starts again.
// `hidden` is what was kept of the mailbox, nothing when it was shown; `now` the time of
// this listing.
PresenceVerdict judge_presence(NameAnswer answer, const std::optional<HiddenMark>& hidden, const ListingTime& now,
                               std::chrono::seconds confirmation = kAbsenceConfirmation);

}  // namespace wrenbox_core::sync
