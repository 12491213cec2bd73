#pragma once

#include <map>
#include <string_view>

#include "wrenbox_core/imap/types.h"

namespace wrenbox_core::imap {

// The user's permissions from a MYRIGHTS answer: the rights of RFC 4314 and the obsolete
// "c" (create and delete mailboxes, as "k" and "x") and "d" (delete and expunge messages,
// as "t" and "e") that older servers still answer with.
MailboxPermissions permissions_from_rights(std::string_view rights);

// Special uses by name ("Sent", "Deleted Items", ...) for a listing's selectable mailboxes
// of the user's own (Mailbox::personal) that announce none, and only for uses that none of
// the user's own mailboxes announces: at most one mailbox per use, preferring the use's
// usual name ("Sent" before "Sent Mail"), then the fewest levels, then the path.
void assign_special_uses_by_name(std::map<MailboxHash, Mailbox>& mailboxes);

}  // namespace wrenbox_core::imap
