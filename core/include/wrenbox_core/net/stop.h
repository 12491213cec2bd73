#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "wrenbox_core/error.h"

// What a stop of the program does to the mail work in progress: the one promise every
// queue that owns such work (the outbox flush, the change replay, the synchronisation)
// builds on. Its bound is the grace; its order is cut, grace, record.
//
//  1. Cut. Every mail connection is shut down and every new one is refused; every wait
//     already running on a mail socket wakes at once, whatever time-out it had (each
//     wait polls the stop's event descriptor beside its socket).
//  2. Grace. A step whose outcome decides what a queue records (MailStream::
//     set_must_finish: the server's answer to a transmitted message and the QUIT after
//     it, a change on an IMAP server) keeps its connection and goes on for at most the
//     grace, counted from the stop, whatever time-out it had before; then it fails with
//     kStoppedUnansweredText.
//  3. Record. The step's owner records what it learnt. An answer that came is recorded as
//     usual. One that never came is recorded as unanswered, never as done, so the work is
//     done again later: at least once, never silently dropped (the outbox marks the row
//     failed with the text below and its next flush sends the message again). A process
//     killed before it could record leaves its rows as they stood; the owner's start-up
//     puts them back (an outbox row left sending is queued again).
//
// The waits of mail work that are not on a mail socket come under the cut as well: a
// running password command is ended with everything it started, and a name lookup is
// abandoned where it stands (its answer, if one ever comes, is dropped).
//
// A stop is final: only a process on its way out stops its mail work, so the waits of
// the program's last seconds are the only ones it bounds.
namespace wrenbox_core::net {

// The grace a stopping program gives a must-finish step unless it says otherwise: the
// ordinary time-out of one mail exchange.
inline constexpr std::chrono::milliseconds kDefaultStopGrace{30'000};

// The start of the error of a must-finish step whose grace ran out.
inline constexpr std::string_view kStoppedUnansweredText = "The program stopped before the server answered";

// Cuts every mail connection of this process and starts the grace of the must-finish
// steps under way (see above). Later calls change nothing.
void stop_mail_work(std::chrono::milliseconds grace = kDefaultStopGrace);

// Waits until the mail work is stopped or the time passes, whichever comes first; whether
// it is stopped. For an owner that waits before trying to record an outcome again: the
// stop wakes it at once, to make its last try.
bool wait_for_stop(std::chrono::milliseconds limit);

// After a stop, how much of its grace is left (zero once it has run out); nothing before a
// stop. The owner of a must-finish step may go on trying to record what it learnt for as
// long: the step's answer came, and recording it is the last of the promise.
std::optional<std::chrono::milliseconds> grace_left();

// The record step for a store write that must not be lost (what a server answered, the
// outcome of a claimed row): tries `write` for as long as it fails (another process holds
// the database's write lock past the busy time-out, a full disk), so the row is never left
// claimed by work that has ended. Before a stop the waits between tries double from 1 s to
// 60 s and the stop ends the wait at once; from the stop on the write is tried every second
// until the grace runs out, and then the last failure is returned with the context "The
// program stopped before <what> could be saved". Logs, under `target`, WARN "Could not save
// <what> (try <n>), trying again: <error>" for each refusal and INFO "Saved <what> at try
// <n>" once a retried write is taken. Blocking.
Status keep_recording(std::string_view target, std::string_view what, const std::function<Status()>& write);

// Readable from the stop on, for good (never read, never closed): a wait of mail work on
// something other than a mail socket polls it beside what it waits for, and so wakes at
// the cut. -1 when the process could not make one.
int stop_event_fd();

}  // namespace wrenbox_core::net
