#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/types.h"

namespace wrenbox_core::imap {

class ImapBackend;

// The batches of a mailbox fetch: first a UID and flag listing of the whole mailbox (which
// fills the UID index), then the headers, newest UIDs first, a batch per call. Holds a
// pointer to its backend, which must outlive it.
//
// Thread safety: none; one thread drives a stream.
class EnvelopeStream {
 public:
  // The next batch, or nothing when the mailbox is exhausted.
  Result<std::optional<std::vector<Envelope>>> next();
  // The mailbox's UIDVALIDITY as the stream's SELECT reported it; 0 before the first
  // next() or when the server sent none.
  uint64_t uidvalidity() const { return uidvalidity_; }

 private:
  friend class ImapBackend;
  EnvelopeStream(ImapBackend* backend, MailboxHash mailbox) : backend_(backend), mailbox_(mailbox) {}
  ImapBackend* backend_;
  MailboxHash mailbox_;
  bool listed_ = false;
  uint64_t uidvalidity_ = 0;
  std::vector<uint64_t> pending_uids_;  // ascending; batches are taken from the back
};

// A whole mailbox as a full pass compares it with its cache: UID, flags, size and arrival
// time of every message, without header bytes.
struct MailboxListing {
  uint64_t uidvalidity = 0;         // as the SELECT reported it; 0 when the server sent none
  std::vector<Envelope> envelopes;  // header_bytes empty; newest UIDs first
};

// What one listing command may cover: a mailbox of more messages is listed by several
// commands over UID ranges, so that no single answer comes near a command's bounds.
inline constexpr uint64_t kListingMessagesPerCommand = 100000;

// The UID ranges of a listing ("1:*", or "1:50000", "50001:*", ...) for a mailbox of
// `exists` messages whose next UID is `uidnext` (0 when unknown): one range per
// kListingMessagesPerCommand messages, of equal UID width, the last open-ended.
std::vector<std::string> listing_uid_ranges(uint64_t exists, uint64_t uidnext);

}  // namespace wrenbox_core::imap
