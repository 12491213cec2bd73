// The map from envelope hash to where the session last saw the message.

#include "wrenbox_core/imap/uid_index.h"

namespace wrenbox_core::imap {

std::optional<UidEntry> UidIndex::lookup(EnvelopeHash hash) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(hash);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void UidIndex::insert(EnvelopeHash hash, UidEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[hash] = entry;
}

void UidIndex::erase(EnvelopeHash hash) {
  std::lock_guard lock(mutex_);
  entries_.erase(hash);
}

size_t UidIndex::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace wrenbox_core::imap
