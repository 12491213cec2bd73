#pragma once

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_core/account_config.h"
#include "wrenbox_core/mail_store/outbox.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/reads.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/send_queue/flush.h"

// Store records into protocol records. Each conversion takes its record by value, moves
// its texts across and drops what the protocol does not carry; none can fail.
namespace wrenboxd {

// Only id, display name (empty when none) and identity: the server settings, and with
// them every password source, never leave the daemon.
wrenbox::v1::Account account(wrenbox_core::account_store::AccountConfig config);

// The parent hash and the permissions stay in the store.
wrenbox::v1::Mailbox mailbox(wrenbox_core::mail_store::MailboxRecord record);

// The flag set becomes seen (0x04), flagged (0x20) and replied (0x02). Cc, Bcc, the Date
// header text, the raw path, the headers and the body are never part of a summary.
wrenbox::v1::MessageSummary message_summary(wrenbox_core::mail_store::MessageRecord record);

// The latest message is always present, even when all its texts are empty.
wrenbox::v1::ThreadSummary thread_summary(wrenbox_core::mail_store::ThreadRecord record);

// Absent flags stay absent; an absent last error becomes "" and an absent completion 0.
wrenbox::v1::PendingOperation pending_operation(wrenbox_core::mail_store::PendingOperation operation);

// The raw message never leaves the daemon. An absent last error becomes "" and an absent
// sending time 0.
wrenbox::v1::OutboxEntry outbox_entry(wrenbox_core::mail_store::OutboxMessage message);

// The counts, and every message that did not reach all its recipients with the refusals.
wrenbox::v1::FlushOutboxResponse flush_outbox_response(wrenbox_core::send_queue::FlushReport report);

}  // namespace wrenboxd
