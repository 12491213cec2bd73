#include <fmt/format.h>

#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::sync {

Result<std::vector<MailboxHash>> select_mailboxes(const std::optional<std::string>& selector,
                                                  const std::map<MailboxHash, imap::Mailbox>& mailboxes) {
  if (selector && *selector == "*") {
    // A level of the hierarchy that holds no mail (\Noselect, \NonExistent) cannot be
    // opened; it is still listed, but there is nothing in it to work on.
    std::vector<MailboxHash> all;
    for (const auto& [hash, mailbox] : mailboxes)
      if (mailbox.selectable) all.push_back(hash);
    return all;
  }
  // A selector with text is matched as given, surrounding blanks included.
  const std::string target = selector && !is_blank(*selector) ? *selector : "INBOX";
  const bool wants_inbox = ascii_lower(target) == "inbox";
  for (const auto& [hash, mailbox] : mailboxes) {
    if (std::to_string(hash) == target || ascii_iequals(mailbox.path, target) || ascii_iequals(mailbox.name, target) ||
        (wants_inbox && mailbox.special_use == imap::SpecialUse::inbox))
      return std::vector<MailboxHash>{hash};
  }
  return fail(Error(fmt::format("No IMAP mailbox matched selector `{}`", target), Error::Kind::kNotFound));
}

}  // namespace wrenbox_core::sync
