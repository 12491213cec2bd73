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
  // Its path relative to the server's personal namespace ("Sent" for "INBOX/Sent" where
  // the user's folders live under "INBOX."); empty outside it or when unknown.
  std::string_view personal_path = {};
  // Wins over the others one rule finds: the caller's own preference (the Sent copy's
  // for the mailbox the server marks \Sent).
  bool wins_ties = false;
};

// The index of the mailbox the selector names, by the first of these rules that finds any:
//   1. its hash, exactly;
//   2. its path, exactly;
//   3. its path relative to the personal namespace, exactly (servers that keep every
//      folder under "INBOX." take "Sent" for "INBOX.Sent", as their users write it);
//   4. its path but for the case of the letters A to Z;
//   5. a selector "inbox" in any case: the mailbox whose special use is Inbox;
//   6. its last level, in any case of A to Z.
// The selector is used as given, surrounding blanks included. A rule that finds several
// mailboxes (a last level that several folders share) takes the one among them that
// wins ties, if exactly one does; otherwise it is refused with an error naming their
// paths. No mailbox found is nothing, for the caller to name in its own words.
Result<std::optional<size_t>> pick_mailbox(std::string_view selector, std::span<const SelectableMailbox> mailboxes);

}  // namespace wrenbox_core
