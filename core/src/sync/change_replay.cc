#include "wrenbox_core/sync/change_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/cached_message_check.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/remote_operations.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

// Makes sure the backend can address the envelope by UID in that mailbox: reuses a warm
// UID index entry, otherwise lists the mailbox's UIDs, which addresses every message of it
// without fetching a header.
Status prime_uid_index(imap::ImapBackend& backend, MailboxHash mailbox, EnvelopeHash envelope,
                       std::string_view account_id) {
  if (auto entry = backend.uid_index().lookup(envelope); entry && entry->mailbox_hash == mailbox) {
    log::trace(kTarget, "Reusing warm IMAP UID index account={} mailbox={} envelope={}", account_id, mailbox, envelope);
    return {};
  }
  log::debug(kTarget, "Priming IMAP UID index account={} mailbox={} envelope={}", account_id, mailbox, envelope);
  auto listed = run_to_completion(backend.index_mailbox(mailbox), "Starting IMAP flag-index fetch failed",
                                  "IMAP flag-index fetch failed");
  if (!listed) return fail(std::move(listed.error()));
  if (std::find(listed->begin(), listed->end(), envelope) == listed->end())
    return fail(Error::message_gone(Error::Gone::kNotInFolder,
                                    fmt::format("Message `{}` is not listed in its mailbox", envelope)));
  return {};
}

void log_mismatch(std::string_view mismatch, const AccountConfig& account, MailboxHash mailbox,
                  std::string_view envelope, const mail_store::ChangeAddress& addressed,
                  const mail_store::ServerAnswer& answer) {
  if (mismatch == mail_store::kRenumberedText)
    warn_renumbered(account.id, mailbox, addressed.uidvalidity.value_or(0), answer.uidvalidity);
  else if (mismatch == mail_store::kReplacedText)
    log::warn(kTarget, "A change queued for a message the server replaced is not made account={} mailbox={} "
              "envelope={}", account.id, mailbox, envelope);
  else
    log::warn(kTarget, "A change queued for another login is not made account={} mailbox={} envelope={}: {}",
              account.id, mailbox, envelope, mismatch);
}

}  // namespace

ChangeReplay::ChangeReplay(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                           std::string_view mailbox_hash, std::vector<std::string> envelope_hashes)
    : store_(store),
      account_(account),
      session_(session),
      mailbox_text_(mailbox_hash),
      envelope_texts_(std::move(envelope_hashes)) {}

// The whole sequence every replayed change goes through; each step's reasons are in the
// function it calls.
Result<ReplayOutcome> ChangeReplay::run(ReplayedChange& change) {
  if (auto parsed = parse(); !parsed) return fail(std::move(parsed.error()));
  if (!change.asks_anything() || messages_.empty()) return ReplayOutcome{true, {}};
  if (auto listed = list_mailboxes(); !listed) return fail(std::move(listed.error()));
  const auto& mailboxes = mailboxes_;
  // A folder deleted on the server since the change was made: said in words that name it.
  // Dropped by this listing (or by an earlier one: the cache no longer knows it), it took
  // every queued change of it along; a change running now ends the same way, for good.
  // Only hidden by it, the change waits without counting a try: a later listing tells.
  if (!mailboxes.contains(mailbox_)) {
    const bool gone = dropped(mailbox_text_) || !cached_paths_.contains(mailbox_text_);
    return fail(gone ? dropped_mailbox(cached_paths_, mailbox_text_) : unlisted_mailbox(cached_paths_, mailbox_text_));
  }
  folder_ = mailboxes.at(mailbox_).path;
  // 1. The address the change was queued under, against the server's answer.
  if (auto addressed = check_addresses(change); !addressed) return fail(std::move(addressed.error()));
  auto ready = change.prepare(*this, mailboxes);
  if (!ready) return fail(std::move(ready.error()));
  if (!*ready) return ReplayOutcome{false, std::move(left_out_)};
  // 2. The messages' UIDs.
  std::vector<EnvelopeHash> absent;
  if (auto found = find_uids(change, absent); !found) return fail(in_words_of(change, std::move(found.error())));
  // 3. One question to the server about those UIDs, and the one comparison.
  if (auto same = compare_with_server(change); !same) return fail(in_words_of(change, std::move(same.error())));
  if (messages_.empty() && absent.empty()) return ReplayOutcome{true, std::move(left_out_)};
  // 4. The kind's own step.
  std::vector<EnvelopeHash> present;
  for (const auto& message : messages_) present.push_back(message.hash);
  auto made = change.act(*this, present, absent);
  if (!made) {
    Error error = in_words_of(change, std::move(made.error()));
    return fail(asked_server_ ? std::move(error).after_asking() : std::move(error));
  }
  if (!*made) return ReplayOutcome{false, std::move(left_out_)};
  // 5. The cache follows the server.
  record_outcome(change);
  return ReplayOutcome{true, std::move(left_out_)};
}

// The server's mailboxes by name, one LIST: a try needs no counts. The listing is the
// account's like any other: a cached mailbox it lacks is settled by the rule of
// judge_presence, and one found gone is dropped, and the queued changes of it with it, in
// one store write (see settle_unlisted_mailboxes); one the server answers for by name is
// there for the change too. The paths are read first, so that a change of a dropped
// mailbox still names it. A listing the server refused for now (kRefusedForNow) reached
// nothing of the change: its try waits, as for a server out of reach.
Status ChangeReplay::list_mailboxes() {
  auto cached = store_.cache().cached_mailbox_paths(account_.id);
  if (!cached) return fail(std::move(cached.error()));
  cached_paths_ = std::move(*cached);
  auto mailboxes = connect_and_list_names(backend(), account_.id);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  auto settled = settle_unlisted_mailboxes(store_, account_, session_, *mailboxes);
  if (!settled) return fail(std::move(settled.error()));
  mailboxes_ = std::move(settled->mailboxes);
  dropped_ = std::move(settled->gone);
  hidden_ = std::move(settled->hidden);
  return {};
}

bool ChangeReplay::dropped(std::string_view mailbox_hash) const {
  return dropped_.contains(std::string(mailbox_hash));
}

bool ChangeReplay::hidden(std::string_view mailbox_hash) const {
  return hidden_.contains(std::string(mailbox_hash));
}

std::vector<std::string> ChangeReplay::acted_texts() const {
  std::vector<std::string> texts;
  for (const auto& message : messages_) texts.push_back(message.text);
  return texts;
}

void ChangeReplay::leave_out_unchanged(const std::vector<EnvelopeHash>& unchanged) {
  const std::set<EnvelopeHash> out(unchanged.begin(), unchanged.end());
  for (size_t i = messages_.size(); i-- > 0;)
    if (out.contains(messages_[i].hash)) leave_out(i);
}

Status ChangeReplay::parse() {
  auto mailbox = parse_mailbox_hash(mailbox_text_);
  if (!mailbox) return fail(std::move(mailbox.error()));
  mailbox_ = *mailbox;
  for (const auto& text : envelope_texts_) {
    auto envelope = parse_envelope_hash(text);
    if (!envelope) return fail(std::move(envelope.error()));
    messages_.push_back({text, *envelope, {}});
  }
  return {};
}

// The server's login and the mailbox's UIDVALIDITY (one SELECT) against what each change
// was queued under and what the store holds under its name now: a change that no longer
// names its message is refused before its UID is even looked up.
Status ChangeReplay::check_addresses(const ReplayedChange& change) {
  auto answer = server_answer(session_, account_, mailbox_);
  if (!answer) return fail(std::move(answer.error()));
  for (size_t i = messages_.size(); i-- > 0;) {
    auto address = store_.changes().address_to_check(account_.id, mailbox_text_, messages_[i].text);
    if (!address) {
      // In a batch the change is left to fail alone, with its reason.
      if (!change.leaves_out()) return fail(std::move(address.error()));
      leave_out(i);
      continue;
    }
    messages_[i].address = std::move(*address);
    const auto& addressed = messages_[i].address;
    auto mismatch = mail_store::address_mismatch(addressed.addressed, *answer, addressed.cached_now);
    if (!mismatch) continue;
    log_mismatch(*mismatch, account_, mailbox_, messages_[i].text, addressed.addressed, *answer);
    // The cache may stand for the old numbering too: the next pass checks it all.
    session_.require_full_pass(mailbox_);
    if (auto refused = refuse(change, i, *mismatch); !refused) return refused;
  }
  return {};
}

// Fills the session's UID index for the messages; those the server no longer lists are
// gone (a single change fails), left out (of a batch) or absent (to a recovered change).
Status ChangeReplay::find_uids(const ReplayedChange& change, std::vector<EnvelopeHash>& absent) {
  const UidLookup lookup = change.uid_lookup();
  if (lookup == UidLookup::kNone) return {};
  if (lookup == UidLookup::kWarm) {
    for (const auto& message : messages_)
      if (auto primed = prime_uid_index(backend(), mailbox_, message.hash, account_.id); !primed) return primed;
    return {};
  }
  // One listing of the mailbox addresses every message of it and tells which are gone: a
  // STORE naming a gone UID would fail the whole command after changing the others.
  auto listing = run_to_completion(backend().index_mailbox(mailbox_));
  if (!listing) return fail(std::move(listing.error()));
  const std::set<EnvelopeHash> listed(listing->begin(), listing->end());
  for (size_t i = messages_.size(); i-- > 0;) {
    if (listed.contains(messages_[i].hash)) continue;
    if (lookup != UidLookup::kRecovered) {
      leave_out(i);
      continue;
    }
    absent.insert(absent.begin(), messages_[i].hash);
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

// The server gives a UID to one message only, but a folder restored from a backup gives it
// again, and when the restore leaves the folder's counters where the cache had them
// nothing but the message itself tells: one UID FETCH of the identity facts at the UIDs,
// compared with what each change recorded of its message (else with its cached row).
Status ChangeReplay::compare_with_server(const ReplayedChange& change) {
  if (change.uid_lookup() == UidLookup::kNone) return {};
  std::map<uint64_t, EnvelopeHash> at_uids;
  std::map<EnvelopeHash, mail_store::MessageIdentity> expected;
  for (const auto& message : messages_) {
    auto entry = backend().uid_index().lookup(message.hash);
    if (!entry || entry->mailbox_hash != mailbox_) continue;
    at_uids.emplace(entry->uid, message.hash);
    if (message.address.addressed.identity) expected.emplace(message.hash, *message.address.addressed.identity);
  }
  auto check = check_cached_at_uids(store_, backend(), account_.id, mailbox_, at_uids, expected);
  if (!check) return fail(std::move(check.error()).context("Checking the message a change is for failed"));
  // A message no longer at its UID (a UID index from before another client took it away)
  // is found gone here, before the server is asked to change anything: asked, a try would
  // leave its outcome unknown and the next would read its absence as done. A cut-off
  // change judges absence itself.
  if (change.uid_lookup() != UidLookup::kRecovered) {
    for (size_t i = messages_.size(); i-- > 0;) {
      if (!check->gone.contains(messages_[i].hash)) continue;
      if (change.leaves_out()) {
        leave_out(i);
        continue;
      }
      auto entry = backend().uid_index().lookup(messages_[i].hash);
      return fail(Error::message_gone(Error::Gone::kNotAtUid, fmt::format("Message UID {} is no longer on the server",
                                                                          entry ? entry->uid : 0)));
    }
  }
  for (size_t i = messages_.size(); i-- > 0;) {
    if (!check->replaced.contains(messages_[i].hash)) continue;
    // In a batch it is left out: alone, its change fails with the reason below.
    if (change.leaves_out()) {
      if (auto refused = refuse(change, i, std::string(mail_store::kReplacedText)); !refused) return refused;
      continue;
    }
    log::warn(kTarget, "The server holds another message at the UID of a queued change's; the change is not made "
              "account={} mailbox={} envelope={}", account_.id, mailbox_, messages_[i].hash);
    // Its row goes (failing its queued changes, in the open) so the next pass fetches the
    // message the server holds now.
    if (auto dropped = store_.cache().drop_replaced_message(account_.id, mailbox_text_, messages_[i].text); !dropped)
      log::warn(kTarget, "Dropping the replaced message's cached row failed account={}: {}", account_.id,
                dropped.error().chain_text());
    session_.require_full_pass(mailbox_);
    return refuse(change, i, std::string(mail_store::kReplacedText));
  }
  return {};
}

// Whichever step found the message gone, the change ends in its own words (what failed)
// and those of why, naming the folder: the words the window and the queue's list show.
Error ChangeReplay::in_words_of(const ReplayedChange& change, Error error) const {
  if (error.kind() != Error::Kind::kMessageGone || !error.gone()) return error;
  const Error::Gone why = *error.gone();
  switch (why) {
    case Error::Gone::kNotInFolder:
      return Error::message_gone(why, fmt::format("{}: the message is no longer in `{}` on the server (deleted or "
                                                  "moved by another client)", change.failed_text(), folder_));
    case Error::Gone::kNotAtUid:
      return Error::message_gone(why, fmt::format("{}: the message is no longer at its UID in `{}` on the server "
                                                  "(deleted or moved by another client)", change.failed_text(),
                                                  folder_));
    case Error::Gone::kCopyUnnamed:
      return Error::message_gone(why, fmt::format("{}: the server named no copy of the message from `{}`; it may "
                                                  "no longer be there", change.failed_text(), folder_));
  }
  return error;
}

// A change that may never be made: a single one fails for good with the reason; a batch
// leaves it out, to be tried (and fail) alone.
Status ChangeReplay::refuse(const ReplayedChange& change, size_t index, std::string reason) {
  if (!change.leaves_out())
    return fail(Error(fmt::format("{}: {}", change.failed_text(), reason), Error::Kind::kNeverRetry));
  leave_out(index);
  return {};
}

// Messages are left out from the last to the first, so the list keeps the order given.
void ChangeReplay::leave_out(size_t index) {
  left_out_.insert(left_out_.begin(), messages_[index].text);
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
}

// The server has the change. Asking it again would repeat a copy (or fail a move that
// already happened), so a cache that cannot follow is no failure of the change: full
// passes of the mailboxes involved bring it back in line.
void ChangeReplay::record_outcome(ReplayedChange& change) {
  auto cached = change.record(*this);
  if (cached) return;
  session_.require_full_pass(mailbox_);
  for (MailboxHash touched : change.also_touched()) session_.require_full_pass(touched);
  log::warn(kTarget, "{} succeeded on the server but the cache update failed; next sync is a full pass account={}: {}",
            change.doing_text(), account_.id, cached.error().chain_text());
}

}  // namespace wrenbox_core::sync
