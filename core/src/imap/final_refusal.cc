// The response codes that end a change at once, and the user's words for each.

#include "final_refusal.h"

#include <array>
#include <utility>

namespace wrenbox_core::imap {
namespace {

// What the folder did not let the user do, by the refused command.
std::string not_allowed(std::string_view verb) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDoing = {{
      {"UID MOVE", "this folder does not let you move messages out of it"},
      {"MOVE", "this folder does not let you move messages out of it"},
      {"UID COPY", "that folder does not let you copy messages into it"},
      {"COPY", "that folder does not let you copy messages into it"},
      {"UID STORE", "this folder does not let you change the flags of its messages"},
      {"STORE", "this folder does not let you change the flags of its messages"},
      {"UID EXPUNGE", "this folder does not let you delete messages"},
      {"EXPUNGE", "this folder does not let you delete messages"},
      {"APPEND", "that folder does not let you add messages to it"},
      {"SELECT", "you may not open this folder"},
      {"EXAMINE", "you may not open this folder"},
  }};
  for (const auto& [refused, words] : kDoing)
    if (verb == refused) return std::string(words);
  return "the server does not let you do this";
}

}  // namespace

// The codes chosen are those whose cause a retry a few seconds later cannot remove: the
// user's rights (NOPERM), a folder selected read-only (READ-ONLY), a request the server
// can never carry out (CANNOT), a limit of the server's (LIMIT), a quota used up until the
// user makes room (OVERQUOTA), an account the administrator must act on (CONTACTADMIN).
// Codes of passing trouble (UNAVAILABLE, INUSE, EXPUNGEISSUED, SERVERBUG, CORRUPTION) and
// refusals without a code keep their retries; CLIENTBUG does too, as a fault of ours that a
// newer version may no longer make. NONEXISTENT has its own error kind.
std::optional<std::string> final_refusal_reason(std::string_view verb, const StatusText& status) {
  if (status.status != "NO" || !status.code) return std::nullopt;
  const std::string& code = status.code->name;
  if (code == "NOPERM" || code == "READ-ONLY" || code == "CANNOT") return not_allowed(verb);
  if (code == "OVERQUOTA") return "your mailbox on the server is full until you make room in it";
  if (code == "LIMIT") return "this goes beyond a limit the server sets";
  if (code == "CONTACTADMIN") return "the server's administrator must allow this first";
  return std::nullopt;
}

}  // namespace wrenbox_core::imap
