#pragma once

#include <cstdint>

namespace wrenbox_core::imap {

// What a SELECT reported of a mailbox.
struct SelectInfo {
  uint64_t uidvalidity = 0;
  uint64_t uidnext = 0;
  uint64_t exists = 0;
  uint64_t highest_modseq = 0;  // 0 without CONDSTORE or with NOMODSEQ

  bool operator==(const SelectInfo&) const = default;
};

}  // namespace wrenbox_core::imap
