#pragma once

#include <optional>

#include "wrenbox_core/imap/select_info.h"

namespace wrenbox_core::imap {

// What a pass must do to bring a cached copy of a mailbox up to the server's state.
enum class RefreshPlan {
  unchanged,  // the server reports exactly the state the copy was made at
  catch_up,   // the server only moved on: what changed since can be asked for
  full_pass,  // only a listing of every message can tell what the copy lacks
  // The server went back (restored from a backup, index rebuilt) under the same
  // UIDVALIDITY: a listing, and every cached message checked against the message that
  // holds its UID now, since the server may have given the UID to another message.
  verifying_pass,
};

// The one decision between those, for a cached copy made at `recorded` (nothing when no
// state is known) and a server whose SELECT reports `server`. `listed` says the caller
// holds a listing of the copy's UIDs and flags, so that it can catch up without
// mod-sequences by listing the flags again; without one, only CONDSTORE's mod-sequences
// can tell what changed. UIDNEXT and HIGHESTMODSEQ only grow on a server that keeps its
// promises; either lower than recorded under the same UIDVALIDITY means it went back.
RefreshPlan plan_refresh(const std::optional<SelectInfo>& recorded, const SelectInfo& server, bool listed);

// Whether a pass may leave a mailbox unselected: the mailbox listing reported its state
// (`listed`; nothing when the listing could not tell it) and, by the same decision, that
// state is the one the cached copy was made at. Never without mod-sequences, whose equal
// numbers alone say that no flag changed either.
bool unchanged_by_listing(const std::optional<SelectInfo>& recorded, const std::optional<SelectInfo>& listed);

}  // namespace wrenbox_core::imap
