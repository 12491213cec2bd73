// Which cached mailboxes a listing lacks are gone from the server, by the rule of
// judge_presence (mailbox_presence.h): the listing, one STATUS for each mailbox it lacks,
// and what the store kept of each hidden one. Meanwhile a mailbox is hidden (left out of
// the folder list and the account's searches, its changes waiting): a folder renamed by
// another client must not show under both names.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/mailbox_presence.h"
#include "wrenbox_core/sync/mailbox_sync.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

// The name the server knows the cached mailbox by: its path with the listing's hierarchy
// delimiter in place of "/", taken only when it hashes to the cached hash (a path decoded
// from modified UTF-7, say, does not). Nothing when no such name is found.
std::optional<std::string> server_name(const std::string& hash_text, const std::string& path,
                                       const std::map<MailboxHash, imap::Mailbox>& listed) {
  std::vector<std::string> candidates = {path};
  for (const auto& [hash, mailbox] : listed) {
    if (!mailbox.delimiter || *mailbox.delimiter == '/') continue;
    std::string named = path;
    std::replace(named.begin(), named.end(), '/', *mailbox.delimiter);
    candidates.push_back(std::move(named));
    break;
  }
  for (auto& candidate : candidates)
    if (std::to_string(imap::mailbox_hash(candidate)) == hash_text) return std::move(candidate);
  return std::nullopt;
}

// What the server says of each missing mailbox; unknown for one whose name is not known,
// and for all when the question could not be put.
using ServerNames = std::map<std::string, std::optional<std::string>>;  // hash text -> name, when known
std::map<std::string, imap::MailboxPresence> presence_of(imap::ImapBackend& backend, const std::string& account_id,
                                                         const ServerNames& names) {
  std::map<std::string, imap::MailboxPresence> presence;  // by hash text
  std::vector<std::string> asked;
  for (const auto& [hash, name] : names) {
    presence[hash] = imap::MailboxPresence::unknown;
    if (name) asked.push_back(*name);
  }
  if (asked.empty()) return presence;
  auto answers = run_to_completion(backend.mailbox_presence(asked));
  if (!answers) {
    log::warn(kTarget, "Asking the server about mailboxes its listing lacks failed account={} error={}", account_id,
              answers.error().chain_text());
    return presence;
  }
  for (const auto& [hash, name] : names)
    if (name && answers->contains(*name)) presence[hash] = answers->at(*name);
  return presence;
}

std::optional<MailboxHash> parse_hash_text(const std::string& hash) {
  MailboxHash value = 0;
  auto [end, ec] = std::from_chars(hash.data(), hash.data() + hash.size(), value);
  if (ec != std::errc() || end != hash.data() + hash.size()) return std::nullopt;
  return value;
}

NameAnswer name_answer(imap::MailboxPresence presence) {
  switch (presence) {
    case imap::MailboxPresence::present:
      return NameAnswer::kPresent;
    case imap::MailboxPresence::nonexistent:
      return NameAnswer::kNonexistent;
    case imap::MailboxPresence::refused_for_now:
      return NameAnswer::kRefusedForNow;
    case imap::MailboxPresence::unknown:
      return NameAnswer::kUnknown;
  }
  return NameAnswer::kUnknown;
}

}  // namespace

Result<SettledMailboxes> settle_unlisted_mailboxes(const MailStore& store, const AccountConfig& account,
                                                   BackendSession& session,
                                                   const std::map<MailboxHash, imap::Mailbox>& listed) {
  SettledMailboxes settled;
  // An empty listing drops nothing: every account has an inbox, so it means a server fault.
  if (listed.empty()) return settled;
  auto hidden = store.cache().unlisted_mailbox_marks(account.id);
  if (!hidden) return fail(std::move(hidden.error()));
  // A mailbox that comes back after a listing without it may have changed in any way
  // meanwhile (moved aside and back, restored): its next pass is a full one, and it stays
  // hidden until that pass completed (the account pass shows it then).
  for (const auto& [hash, since] : *hidden) {
    auto value = parse_hash_text(hash);
    if (!value || !listed.contains(*value)) continue;
    log::info(kTarget, "Mailbox listed again; its next pass is a full one account={} hash={}", account.id, hash);
    session.require_full_pass(*value);
  }
  auto cached = store.cache().cached_mailbox_paths(account.id);
  if (!cached) return fail(std::move(cached.error()));
  ServerNames missing;
  std::map<std::string, std::pair<MailboxHash, std::string>> known;  // hash text -> hash, path
  for (const auto& [hash, path] : *cached) {
    auto value = parse_hash_text(hash);
    if (!value || listed.contains(*value)) continue;
    missing.emplace(hash, server_name(hash, path, listed));
    known.emplace(hash, std::pair(*value, path));
  }
  const int64_t now = mail_store::unix_now();
  std::map<std::string, std::optional<int64_t>> kept_hidden;
  std::set<std::string> shown;
  std::unordered_set<std::string> gone;
  for (const auto& [hash, presence] : presence_of(*session.backend, account.id, missing)) {
    const auto& [value, path] = known.at(hash);
    auto mark = hidden->find(hash);
    const bool was_hidden = mark != hidden->end();
    const auto verdict =
        judge_presence(name_answer(presence), was_hidden ? std::optional(HiddenMark{mark->second}) : std::nullopt,
                       now, session.absence_confirmation);
    switch (verdict.presence) {
      case Presence::kGone:
        gone.insert(hash);
        break;
      case Presence::kListed:
        // There, only not listed: the server stands behind it, and the session knows it
        // by its name from now on.
        log::info(kTarget, "Mailbox missing from the listing is still on the server; kept account={} mailbox={}",
                  account.id, path);
        if (was_hidden) shown.insert(hash);
        if (const auto known = session.backend->known_mailboxes(); known.contains(value))
          settled.answered.emplace(value, known.at(value));
        break;
      case Presence::kHidden:
        if (!was_hidden || mark->second != verdict.mark.absent_since)
          log::info(kTarget, "Mailbox missing from the listing; hidden until a listing shows it or it is found gone "
                    "account={} mailbox={} server_said={}", account.id, path,
                    presence == imap::MailboxPresence::refused_for_now ? "not now" : "nothing");
        kept_hidden.emplace(hash, verdict.mark.absent_since);
        settled.hidden.insert(hash);
        break;
    }
  }
  if (auto hid = store.cache().hide_mailboxes(account.id, kept_hidden); !hid) return fail(std::move(hid.error()));
  if (auto back = store.cache().set_mailboxes_unlisted(account.id, shown, false); !back)
    return fail(std::move(back.error()));
  auto removed = store.cache().remove_mailboxes(account.id, gone);
  if (!removed) return fail(std::move(removed.error()));
  for (const auto& hash : gone) {
    const auto& [value, path] = known.at(hash);
    // Should a mailbox of that name be created again, nothing this session knew of the
    // old one may stand for it.
    session.require_full_pass(value);
    log::info(kTarget, "Mailbox no longer on the server; dropped from the cache account={} mailbox={}", account.id,
              path);
  }
  settled.gone = std::set<std::string>(gone.begin(), gone.end());
  return settled;
}

}  // namespace wrenbox_core::sync
