#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"

// The outbox flush the daemon runs on demand and on its periodic timer. The service and
// the periodic task reach it through one function, so that both always run the same work.
namespace wrenboxd {

// Counters of one outbox flush; attempted is sent plus failed.
struct FlushCounters {
  uint32_t attempted = 0;
  uint32_t sent = 0;
  uint32_t failed = 0;
};

// Sends the queued and failed outbox rows of one account (or of all when absent). Blocks
// until the flush is done.
using FlushFunction = std::function<wrenbox_core::Result<FlushCounters>(std::optional<std::string> account_id)>;

// The flush with at most one run at a time across all its copies. A flush reads its rows
// without claiming them, so two overlapping flushes (a FlushOutbox call during the
// periodic flush) would send the same queued message twice; the second one waits instead
// and then finds the rows the first has already sent.
FlushFunction one_flush_at_a_time(FlushFunction flush);

// A stand-in until the daemon carries an SMTP sender: it does what needs no network (the
// empty flush); rows that would need sending fail the flush with a clear text instead of
// pretending to succeed.
FlushFunction flush_without_smtp(wrenbox_core::mail_store::MailStore store);

}  // namespace wrenboxd
