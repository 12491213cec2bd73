#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "wrenbox_core/mailbox_selector.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::sync {

std::optional<MailboxHash> own_mailbox_for_use(const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                               imap::SpecialUse use) {
  const imap::Mailbox* best = nullptr;
  const auto depth = [](const imap::Mailbox& box) { return std::count(box.path.begin(), box.path.end(), '/'); };
  for (const auto& [hash, box] : mailboxes) {
    if (!box.personal || !box.selectable || box.special_use != use) continue;
    if (!best || std::pair(depth(box), std::string_view(box.path)) < std::pair(depth(*best), std::string_view(best->path)))
      best = &box;
  }
  if (!best) return std::nullopt;
  return best->hash;
}

Result<std::optional<MailboxHash>> pick_listed_mailbox(std::string_view selector,
                                                       const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                       std::optional<MailboxHash> preferred) {
  std::vector<MailboxHash> hashes;
  std::vector<std::string> hash_texts;
  hash_texts.reserve(mailboxes.size());  // the candidates point into it
  std::vector<SelectableMailbox> candidates;
  for (const auto& [hash, mailbox] : mailboxes) {
    hashes.push_back(hash);
    hash_texts.push_back(std::to_string(hash));
    candidates.push_back({hash_texts.back(), mailbox.path, mailbox.name, mailbox.special_use == imap::SpecialUse::inbox,
                          mailbox.personal_path ? std::string_view(*mailbox.personal_path) : std::string_view(),
                          hash == preferred});
  }
  auto picked = pick_mailbox(selector, candidates);
  if (!picked) return fail(std::move(picked.error()));
  if (!*picked) return std::optional<MailboxHash>();
  return std::optional<MailboxHash>(hashes[**picked]);
}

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
  auto picked = pick_listed_mailbox(target, mailboxes);
  if (!picked) return fail(std::move(picked.error()));
  if (!*picked)
    return fail(Error(fmt::format("No IMAP mailbox matched selector `{}`", target), Error::Kind::kNotFound));
  return std::vector<MailboxHash>{**picked};
}

}  // namespace wrenbox_core::sync
