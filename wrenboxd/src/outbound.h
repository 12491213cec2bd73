#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"

// The network work the daemon runs on demand and on its periodic timer: synchronising
// accounts from IMAP and flushing the outbox over SMTP. The service and the periodic
// tasks reach it through these two functions, so that both always run the same work.
namespace wrenboxd {

// Counters of one synchronisation, summed over its accounts.
struct SyncCounters {
  uint32_t accounts_synced = 0;
  uint32_t mailboxes_synced = 0;
  uint32_t messages_seen = 0;
  uint32_t messages_stored = 0;
};

// Counters of one outbox flush; attempted is sent plus failed.
struct FlushCounters {
  uint32_t attempted = 0;
  uint32_t sent = 0;
  uint32_t failed = 0;
};

// Synchronises one account (or every account when absent) and one mailbox selector (the
// INBOX when absent, every mailbox for "*"). Blocks until the accounts are done.
using SyncFunction =
    std::function<wrenbox_core::Result<SyncCounters>(std::optional<std::string> account_id,
                                                     std::optional<std::string> mailbox)>;
// Sends the queued and failed outbox rows of one account (or of all when absent). Blocks
// until the flush is done.
using FlushFunction = std::function<wrenbox_core::Result<FlushCounters>(std::optional<std::string> account_id)>;

// The flush with at most one run at a time across all its copies. A flush reads its rows
// without claiming them, so two overlapping flushes (a FlushOutbox call during the
// periodic flush) would send the same queued message twice; the second one waits instead
// and then finds the rows the first has already sent.
FlushFunction one_flush_at_a_time(FlushFunction flush);

// Stand-ins until the daemon carries an IMAP synchronisation engine and an SMTP sender.
// They do everything that needs no network: the account selection of a sync (unknown id,
// the no-accounts warning and its all-zero report) and the empty flush. Any work that
// would need the network fails with a clear text instead of pretending to succeed.
SyncFunction sync_without_imap(wrenbox_core::account_store::AccountStore accounts);
FlushFunction flush_without_smtp(wrenbox_core::mail_store::MailStore store);

}  // namespace wrenboxd
