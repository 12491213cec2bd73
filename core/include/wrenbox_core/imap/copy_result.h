#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "wrenbox_core/imap/types.h"

namespace wrenbox_core::imap {

// What a copy or move reported of its result, from the COPYUID that only a server with
// UIDPLUS sends: the destination's UIDVALIDITY, and the envelope hash each message has in
// the destination (taken over its new UID and the destination's name).
struct CopyResult {
  std::optional<uint64_t> destination_uidvalidity;
  std::map<EnvelopeHash, EnvelopeHash> destination_hashes;  // source envelope -> its copy
};

// What tells the copy that a copy or move is about to make from every other message of
// the destination, read before the server is asked: the destination's UIDVALIDITY and
// UIDNEXT (the copy gets a UID at or above it) and the message's RFC822.SIZE, INTERNALDATE
// and a SipHash of its header bytes, all of which the server keeps when it copies.
struct CopyMark {
  uint64_t destination_uidvalidity = 0;
  uint64_t destination_uidnext = 0;  // 0 when the server did not say
  uint64_t size = 0;
  int64_t internal_date = 0;
  uint64_t header_hash = 0;

  bool operator==(const CopyMark&) const = default;
};

}  // namespace wrenbox_core::imap
