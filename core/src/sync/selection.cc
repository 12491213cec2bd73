#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "wrenbox_core/mailbox_selector.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::sync {
namespace {

// Whether a selector is a mailbox's hash, as clients name the folders they listed: the
// decimal text of a 64-bit number, above what 32 bits hold. A hash falls that low once in
// four billion folders; a name of digits that a user types (a year, an order number)
// stays a name.
bool is_mailbox_hash(std::string_view selector) {
  MailboxHash value = 0;
  const auto [end, ec] = std::from_chars(selector.data(), selector.data() + selector.size(), value);
  return ec == std::errc() && end == selector.data() + selector.size() && selector.front() != '0' &&
         value > std::numeric_limits<uint32_t>::max();
}

// The path the cache knew the mailbox by, when it did.
std::optional<std::string> cached_path(const CachedPaths& cached, std::string_view hash) {
  const auto path = cached.find(std::string(hash));
  return path == cached.end() ? std::nullopt : std::optional(path->second);
}

// The words for a mailbox gone from the server, by the path the cache knew it by.
Error gone(const CachedPaths& cached, std::string_view hash, Error::Kind kind) {
  return Error(mail_store::mailbox_gone_text(cached_path(cached, hash)), kind);
}

}  // namespace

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

Result<std::vector<MailboxHash>> select_mailboxes(const std::optional<std::string>& selector,
                                                  const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                  const CachedPaths& cached, const std::set<std::string>& hidden) {
  auto selected = select_mailboxes(selector, mailboxes);
  if (selected || selected.error().kind() != Error::Kind::kNotFound || !selector || !is_mailbox_hash(*selector))
    return selected;
  if (hidden.contains(*selector)) return fail(hidden_mailbox(cached, *selector));
  return fail(gone(cached, *selector, Error::Kind::kNotFound));
}

Result<CachedPaths> cached_paths_for(const MailStore& store, std::string_view account_id,
                                     const std::optional<std::string>& selector) {
  if (!selector || !is_mailbox_hash(*selector)) return CachedPaths();
  return store.cache().cached_mailbox_paths(account_id);
}

Error hidden_mailbox(const CachedPaths& cached, std::string_view mailbox_hash) {
  const auto path = cached_path(cached, mailbox_hash);
  return Error(fmt::format("{} is missing from the server's listing for now; it is kept until the server lists it "
                           "again or it is found gone",
                           path ? fmt::format("Mailbox `{}`", *path) : std::string("The mailbox")),
               Error::Kind::kUnlisted);
}

Error unlisted_mailbox(const CachedPaths& cached, std::string_view mailbox_hash) {
  const auto path = cached_path(cached, mailbox_hash);
  return Error(fmt::format("{} is missing from the server's listing for now; the change waits until the server "
                           "lists it again or it is found gone",
                           path ? fmt::format("Mailbox `{}`", *path) : std::string("The mailbox")),
               Error::Kind::kUnlisted);
}

Error dropped_mailbox(const CachedPaths& cached, std::string_view mailbox_hash) {
  return Error(mail_store::mailbox_gone_change_text(cached_path(cached, mailbox_hash)), Error::Kind::kNeverRetry);
}

}  // namespace wrenbox_core::sync
