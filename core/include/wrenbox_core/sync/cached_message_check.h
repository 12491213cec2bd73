#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/message_identity.h"

// Whether the server's message at a UID is still the one a cached row stands for: the one
// question every check asks before it lets a change reach a message, or keeps a cache
// (a replayed change, the batched flag changes, the pass that checks a mailbox that went
// back, and the test of a changed login). Each asks the server once, with
// ImapBackend::fetch_message_facts, and compares the answer here, the same way.
//
// Free functions over the caller's store and backend: as thread-safe as those are (the
// backend serialises its own commands).
namespace wrenbox_core::sync {

// The server's facts as a message identity.
mail_store::MessageIdentity server_identity(const imap::MessageFacts& facts);

// Whether the server holds another message at the row's UID than the row stands for: by
// the identity the row recorded; a row from before identities were recorded compares as
// it always did (its size, and its threading key and Date field read from the server's
// fields the way the row was made).
Result<bool> is_another_message(std::string_view account_id, imap::MailboxHash mailbox, imap::EnvelopeHash envelope,
                                const mail_store::CachedMessageIdentity& cached, const imap::MessageFacts& server);

// The server's answer for cached rows at their UIDs.
struct UidCheck {
  std::set<imap::EnvelopeHash> replaced;  // another message holds the UID
  std::set<imap::EnvelopeHash> same;      // the cached message holds it
  std::set<imap::EnvelopeHash> gone;      // no message holds it
};

// Asks the server once about the mailbox's cached rows at the given UIDs (UID -> the
// row's envelope hash) and compares: with the identity `expected` gives for the envelope
// (what a queued change recorded of its message), else with the row's. A row not cached
// and not expected is in no set; one at a UID the server does not answer for is gone. A row
// found the same that had no identity recorded records the server's now.
Result<UidCheck> check_cached_at_uids(const mail_store::MailStore& store, imap::ImapBackend& backend,
                                      std::string_view account_id, imap::MailboxHash mailbox,
                                      const std::map<uint64_t, imap::EnvelopeHash>& at_uids,
                                      const std::map<imap::EnvelopeHash, mail_store::MessageIdentity>& expected = {});

}  // namespace wrenbox_core::sync
