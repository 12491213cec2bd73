#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "wrenbox_core/imap/types.h"

namespace wrenbox_core::imap {

// Where the session last saw a message: its UID and mailbox.
struct UidEntry {
  uint64_t uid = 0;
  MailboxHash mailbox_hash = 0;
};

// The map from envelope hash to (UID, mailbox), filled by every fetch, listing and
// refresh, and used to address messages by UID.
//
// Thread safety: every member takes the index's own lock.
class UidIndex {
 public:
  std::optional<UidEntry> lookup(EnvelopeHash hash) const;
  void insert(EnvelopeHash hash, UidEntry entry);
  void erase(EnvelopeHash hash);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<EnvelopeHash, UidEntry> entries_;
};

}  // namespace wrenbox_core::imap
