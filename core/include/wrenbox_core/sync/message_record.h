#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/mail_store/records.h"

namespace wrenbox_core::sync {

// The record the store keeps for a message the synchronisation just fetched: the envelope
// gives the hash, flags and arrival time, the raw bytes everything read from the message
// itself (headers, addresses, subject, Date, body text, thread ids). Reads and writes
// nothing outside its arguments and never fails on any input.
Result<mail_store::MessageRecord> message_record_from_envelope(std::string_view account_id,
                                                               imap::MailboxHash mailbox_hash,
                                                               const imap::Envelope& envelope,
                                                               std::string_view raw);

// "<account id>/<mailbox hash>/<envelope hash>.eml": identifies the raw file; the store
// works out the real location itself.
std::string store_raw_placeholder(std::string_view account_id, imap::MailboxHash mailbox_hash,
                                  imap::EnvelopeHash envelope_hash);

}  // namespace wrenbox_core::sync
