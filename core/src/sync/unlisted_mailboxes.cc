// What one listing of an account's mailboxes means for each cached mailbox, by the rule of
// judge_presence (mailbox_presence.h): the listing, one STATUS for each cached mailbox it
// lacks, and what was kept of each hidden one. Computed here once, for a sync's listing
// and a change's alike, and applied to the store in one place. Meanwhile a mailbox is
// hidden (left out of the folder list and the account's searches, its changes waiting):
// a folder renamed by another client must not show under both names.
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

// The name the server knows the cached mailbox by, to ask it about the mailbox: the
// server's own bytes where a listing of this session had it; otherwise its path with the
// listing's hierarchy delimiter in place of "/", encoded back to modified UTF-7 (or, for a
// path that is not the decoding of one, as it is). Taken only when it hashes to the cached
// hash; nothing when no such name is found.
std::optional<std::string> server_name(MailboxHash hash, const std::string& path, const imap::ImapBackend& backend,
                                       const std::map<MailboxHash, imap::Mailbox>& listed) {
  if (auto kept = backend.listed_name(hash); kept && imap::mailbox_hash(*kept) == hash) return kept;
  std::optional<char> delimiter;
  for (const auto& [listed_hash, mailbox] : listed) {
    if (!mailbox.delimiter) continue;
    delimiter = mailbox.delimiter;
    break;
  }
  for (std::optional<std::string> candidate : {imap::encode_modified_utf7(path), std::optional(path)}) {
    if (!candidate) continue;
    if (delimiter && *delimiter != '/') std::replace(candidate->begin(), candidate->end(), '/', *delimiter);
    if (imap::mailbox_hash(*candidate) == hash) return candidate;
  }
  return std::nullopt;
}

// What the server says of each mailbox the listing lacks (by hash); unknown for one whose
// name is not known, and for all when the question could not be put.
std::map<MailboxHash, imap::MailboxPresence> presence_of(imap::ImapBackend& backend, const std::string& account_id,
                                                         const std::map<MailboxHash, std::optional<std::string>>& names) {
  std::map<MailboxHash, imap::MailboxPresence> presence;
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

imap::SpecialUse special_use_named(std::string_view name) {
  using imap::SpecialUse;
  for (SpecialUse use : {SpecialUse::inbox, SpecialUse::archive, SpecialUse::drafts, SpecialUse::flagged,
                         SpecialUse::junk, SpecialUse::sent, SpecialUse::trash})
    if (imap::special_use_name(use) == name) return use;
  return SpecialUse::normal;
}

// A mailbox the server answered for though its listing left it out, as the last listing
// that showed it placed it (the cache's record of it): this listing tells nothing of its
// place, use or subscription, and a mailbox the session knows by its name alone knows none.
imap::Mailbox as_last_listed(imap::Mailbox mailbox, const mail_store::MailboxRecord& record) {
  mailbox.path = record.path;
  mailbox.name = record.name;
  mailbox.parent = record.parent_hash ? parse_hash_text(*record.parent_hash) : std::nullopt;
  mailbox.special_use = special_use_named(record.special_usage);
  mailbox.subscribed = record.subscribed;
  mailbox.selectable = record.selectable;
  mailbox.personal = record.personal;
  mailbox.personal_path = record.personal_path;
  return mailbox;
}

// What one listing means for one cached mailbox.
struct Outcome {
  MailboxHash hash;
  std::string path;
  NameAnswer answer;
  bool was_hidden;
  PresenceVerdict verdict;
};

}  // namespace

Result<SettledMailboxes> settle_unlisted_mailboxes(const MailStore& store, const AccountConfig& account,
                                                   BackendSession& session,
                                                   const std::map<MailboxHash, imap::Mailbox>& listed) {
  SettledMailboxes settled;
  settled.mailboxes = listed;
  // An empty listing drops nothing: every account has an inbox, so it means a server fault.
  if (listed.empty()) return settled;
  auto marks = store.cache().unlisted_mailbox_marks(account.id);
  if (!marks) return fail(std::move(marks.error()));
  auto cached = store.cache().cached_mailbox_paths(account.id);
  if (!cached) return fail(std::move(cached.error()));

  // 1. What the listing and the server's answers for the names it lacks say of each.
  std::map<MailboxHash, std::optional<std::string>> missing;
  for (const auto& [hash_text, path] : *cached) {
    auto hash = parse_hash_text(hash_text);
    if (hash && !listed.contains(*hash)) missing.emplace(*hash, server_name(*hash, path, *session.backend, listed));
  }
  const auto answers = presence_of(*session.backend, account.id, missing);
  const ListingTime now = ListingTime::now();
  std::vector<Outcome> outcomes;
  for (const auto& [hash_text, path] : *cached) {
    auto hash = parse_hash_text(hash_text);
    if (!hash) continue;
    const NameAnswer answer = listed.contains(*hash) ? NameAnswer::kListed : name_answer(answers.at(*hash));
    std::optional<HiddenMark> kept;
    if (auto mark = marks->find(hash_text); mark != marks->end()) {
      kept = HiddenMark{mark->second, std::nullopt};
      if (auto in_run = session.absent_since.find(hash_text); in_run != session.absent_since.end())
        kept->absent_since_in_run = in_run->second;
    }
    outcomes.push_back({*hash, path, answer, kept.has_value(),
                        judge_presence(answer, kept, now, session.absence_confirmation)});
  }

  // 2. Applied: the hidden marked, those shown again unmarked, the gone dropped.
  std::map<std::string, std::optional<int64_t>> kept_hidden;
  std::set<std::string> shown_again;
  std::unordered_set<std::string> gone;
  std::set<MailboxHash> answered;
  for (const auto& outcome : outcomes) {
    const std::string hash_text = std::to_string(outcome.hash);
    switch (outcome.verdict.presence) {
      case Presence::kGone:
        gone.insert(hash_text);
        session.absent_since.erase(hash_text);
        break;
      case Presence::kListed:
        session.absent_since.erase(hash_text);
        if (outcome.answer == NameAnswer::kPresent) {
          // There, only not listed: the server stands behind it, and the session knows it
          // by its name from now on.
          log::info(kTarget, "Mailbox missing from the listing is still on the server; kept account={} mailbox={}",
                    account.id, outcome.path);
          answered.insert(outcome.hash);
        }
        if (!outcome.was_hidden) break;
        // Any listing that shows a hidden mailbox ends its absence: it is shown again at
        // once, with its mail. It may have changed in any way meanwhile (moved aside and
        // back, restored): its next pass is a full one.
        log::info(kTarget, "Mailbox listed again; shown again, its next pass is a full one account={} mailbox={}",
                  account.id, outcome.path);
        shown_again.insert(hash_text);
        session.require_full_pass(outcome.hash);
        settled.listed_again.insert(outcome.hash);
        break;
      case Presence::kHidden: {
        const auto& mark = outcome.verdict.mark;
        const auto before = marks->find(hash_text);
        if (!outcome.was_hidden || before->second != mark.absent_since)
          log::info(kTarget, "Mailbox missing from the listing; hidden until a listing shows it or it is found gone "
                    "account={} mailbox={} server_said={}", account.id, outcome.path,
                    outcome.answer == NameAnswer::kRefusedForNow ? "not now" : "nothing");
        kept_hidden.emplace(hash_text, mark.absent_since);
        if (mark.absent_since_in_run) session.absent_since[hash_text] = *mark.absent_since_in_run;
        settled.hidden.insert(hash_text);
        break;
      }
    }
  }
  if (auto hid = store.cache().hide_mailboxes(account.id, kept_hidden); !hid) return fail(std::move(hid.error()));
  if (auto back = store.cache().set_mailboxes_unlisted(account.id, shown_again, false); !back)
    return fail(std::move(back.error()));
  auto removed = store.cache().remove_mailboxes(account.id, gone);
  if (!removed) return fail(std::move(removed.error()));
  for (const auto& hash_text : gone) {
    const auto hash = *parse_hash_text(hash_text);
    // Should a mailbox of that name be created again, nothing this session knew of the
    // old one may stand for it.
    session.require_full_pass(hash);
    log::info(kTarget, "Mailbox no longer on the server; dropped from the cache account={} mailbox={}", account.id,
              cached->at(hash_text));
  }
  settled.gone = std::set<std::string>(gone.begin(), gone.end());

  // 3. Those the server answered for join the listing, as the cache last placed them.
  if (!answered.empty()) {
    auto records = store.list_mailboxes(account.id);
    if (!records) return fail(std::move(records.error()));
    const auto known = session.backend->known_mailboxes();
    for (const auto& record : *records) {
      auto hash = parse_hash_text(record.hash);
      if (!hash || !answered.contains(*hash) || !known.contains(*hash)) continue;
      imap::Mailbox mailbox = as_last_listed(known.at(*hash), record);
      settled.answered.emplace(*hash, mailbox);
      settled.mailboxes.emplace(*hash, std::move(mailbox));
    }
  }
  return settled;
}

}  // namespace wrenbox_core::sync
