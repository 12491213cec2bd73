#pragma once

// What a refusal means when the server says asking again cannot change it.

#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/imap/response.h"

namespace wrenbox_core::imap {

// When the refusal's response code says no retry can change the answer until someone acts
// (the folder's rights, a read-only selection, a server rule, a full quota), what the user
// could not do, in the user's words, for the refused command ("UID MOVE": "this folder does
// not let you move messages out of it"); nothing for a refusal that may pass (a busy or
// broken server, no code at all).
std::optional<std::string> final_refusal_reason(std::string_view verb, const StatusText& status);

}  // namespace wrenbox_core::imap
