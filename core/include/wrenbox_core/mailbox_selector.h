#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "wrenbox_core/error.h"

// How a user's text names one mailbox of an account, the same for the cached mailboxes
// (reads, queued copies and moves) and for the server's live listing (synchronisation, the
// sent mailbox): people keep per-client and per-year folders, so "Archive" beside
// "Clients/Archive" and "2024/Archive" must find the top-level one, never another that
// merely shares its last level.
namespace wrenbox_core {

// One mailbox as a selector sees it.
struct SelectableMailbox {
  std::string_view hash;  // decimal
  std::string_view path;  // levels joined by "/"
  std::string_view name;  // last level
  bool inbox_use = false;  // its special use is Inbox
};

// The index of the mailbox the selector names, by the first of these rules that finds any:
//   1. its hash, exactly;
//   2. its path, exactly;
//   3. its path but for the case of the letters A to Z;
//   4. a selector "inbox" in any case: the mailbox whose special use is Inbox;
//   5. its last level, in any case of A to Z.
// The selector is used as given, surrounding blanks included. A rule that finds several
// mailboxes (a last level that several folders share) is refused with an error naming
// their paths; no mailbox found is nothing, for the caller to name in its own words.
Result<std::optional<size_t>> pick_mailbox(std::string_view selector, std::span<const SelectableMailbox> mailboxes);

}  // namespace wrenbox_core
