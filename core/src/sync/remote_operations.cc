#include "wrenbox_core/sync/remote_operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/cached_message_check.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

Result<uint64_t> parse_decimal_u64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  return value;
}

Result<uint64_t> parse_hash(std::string_view text, std::string_view what) {
  auto value = parse_decimal_u64(text);
  if (!value) return fail(std::move(value.error()).context(fmt::format("Invalid {} hash `{}`", what, text)));
  return value;
}

// The server has the change but the cache could not follow. Asking the server again
// would repeat a copy (or fail a move that already happened), so the change counts as
// done: the cache is brought back in line by full passes of the mailboxes involved.
void cache_update_failed_after_server_change(BackendSession& session, std::string_view what,
                                             std::string_view account_id, std::vector<MailboxHash> mailboxes,
                                             const Error& error) {
  for (MailboxHash mailbox : mailboxes) session.require_full_pass(mailbox);
  log::warn(kTarget, "{} succeeded on the server but the cache update failed; next sync is a full pass account={}: {}",
            what, account_id, error.chain_text());
}

// Whether the server numbers the destination's messages as they were numbered when its
// cached rows were fetched, so that a copy placed there can be keyed by its new UID.
// Nothing to compare with (no UIDVALIDITY recorded, or none reported) counts as
// unchanged. When it changed, the next synchronisation of the mailbox is a full pass,
// which replaces the cached rows.
Result<bool> renumbered(const mail_store::MailStore& store, BackendSession& session, std::string_view account_id,
                        MailboxHash mailbox, uint64_t current) {
  auto recorded = store.cache().mailbox_uidvalidity(account_id, std::to_string(mailbox));
  if (!recorded) return fail(std::move(recorded.error()));
  if (!*recorded || current == 0 || current == **recorded) return false;
  log::warn(kTarget, "Mailbox was renumbered on the server; next sync is a full pass account={} mailbox={} "
            "recorded_uidvalidity={} server_uidvalidity={}", account_id, mailbox, **recorded, current);
  session.require_full_pass(mailbox);
  return true;
}

// Where the server put the copy: the place COPYUID reported, else the one the mark finds.
Result<std::optional<EnvelopeHash>> locate_copy(imap::ImapBackend& backend, const imap::CopyResult& copied,
                                                EnvelopeHash envelope, MailboxHash target,
                                                const imap::CopyMark& mark) {
  if (auto reported = copied.destination_hashes.find(envelope); reported != copied.destination_hashes.end())
    return std::optional<EnvelopeHash>(reported->second);
  return run_to_completion(backend.find_copy(target, mark), "Starting IMAP copy look-up failed",
                           "IMAP copy look-up failed");
}

}  // namespace

std::string copy_mark_text(const imap::CopyMark& mark) {
  return fmt::format("{} {} {} {} {}", mark.destination_uidvalidity, mark.destination_uidnext, mark.size,
                     mark.internal_date, mark.header_hash);
}

std::optional<imap::CopyMark> parse_copy_mark(std::string_view text) {
  imap::CopyMark mark;
  std::string copy(text);
  long long internal_date = 0;
  unsigned long long fields[4] = {};
  int consumed = 0;
  if (std::sscanf(copy.c_str(), "%llu %llu %llu %lld %llu%n", &fields[0], &fields[1], &fields[2], &internal_date,
                  &fields[3], &consumed) != 5 ||
      static_cast<size_t>(consumed) != copy.size())
    return std::nullopt;
  mark.destination_uidvalidity = fields[0];
  mark.destination_uidnext = fields[1];
  mark.size = fields[2];
  mark.internal_date = internal_date;
  mark.header_hash = fields[3];
  return mark;
}

Status place_copy_in_cache(const mail_store::MailStore& store, std::string_view account_id,
                           std::string_view source_text, std::string_view envelope_hash, std::string_view target_text,
                           bool move, std::optional<EnvelopeHash> placed) {
  if (!placed) return move ? store.cache().delete_cached_message(account_id, source_text, envelope_hash) : Status{};
  const std::string placed_text = std::to_string(*placed);
  return move ? store.cache().move_cached_message(account_id, source_text, envelope_hash, target_text, placed_text)
              : store.cache().copy_cached_message(account_id, source_text, envelope_hash, target_text, placed_text);
}

Result<mail_store::ServerAnswer> server_answer(BackendSession& session, const AccountConfig& account,
                                               MailboxHash mailbox) {
  auto current = run_to_completion(session.backend->uidvalidity(mailbox), "Starting IMAP mailbox selection failed",
                                   "Selecting IMAP mailbox failed");
  if (!current) return fail(std::move(current.error()));
  return mail_store::ServerAnswer{origin_of(account).key(), *current};
}

Status require_addressed(const mail_store::MailStore& store, BackendSession& session, const AccountConfig& account,
                         MailboxHash mailbox, std::string_view envelope_hash, std::string_view run_failed) {
  auto answer = server_answer(session, account, mailbox);
  if (!answer) return fail(std::move(answer.error()));
  return require_addressed(store, session, account, mailbox, envelope_hash, *answer, run_failed);
}

Status require_addressed(const mail_store::MailStore& store, BackendSession& session, const AccountConfig& account,
                         MailboxHash mailbox, std::string_view envelope_hash, const mail_store::ServerAnswer& answer,
                         std::string_view run_failed) {
  auto check = store.changes().address_to_check(account.id, std::to_string(mailbox), envelope_hash);
  if (!check) return fail(std::move(check.error()));
  auto mismatch = mail_store::address_mismatch(check->addressed, answer, check->cached_now);
  if (!mismatch) return {};
  if (*mismatch == mail_store::kRenumberedText)
    log::warn(kTarget, "Mailbox was renumbered on the server; next sync is a full pass account={} mailbox={} "
              "recorded_uidvalidity={} server_uidvalidity={}", account.id, mailbox,
              check->addressed.uidvalidity.value_or(0), answer.uidvalidity);
  else if (*mismatch == mail_store::kReplacedText)
    log::warn(kTarget, "A change queued for a message the server replaced is not made account={} mailbox={} "
              "envelope={}", account.id, mailbox, envelope_hash);
  else
    log::warn(kTarget, "A change queued for another login is not made account={} mailbox={} envelope={}: {}",
              account.id, mailbox, envelope_hash, *mismatch);
  // The cache may stand for the old numbering too: the next pass checks it all.
  session.require_full_pass(mailbox);
  return fail(Error(fmt::format("{}: {}", run_failed, *mismatch), Error::Kind::kNeverRetry));
}

Result<std::set<EnvelopeHash>> replaced_at_their_uids(const mail_store::MailStore& store, imap::ImapBackend& backend,
                                                      const AccountConfig& account, MailboxHash mailbox,
                                                      const std::vector<EnvelopeHash>& envelopes) {
  std::map<uint64_t, EnvelopeHash> at_uids;
  std::map<EnvelopeHash, mail_store::MessageIdentity> expected;  // what the changes recorded
  for (EnvelopeHash envelope : envelopes) {
    auto entry = backend.uid_index().lookup(envelope);
    if (!entry || entry->mailbox_hash != mailbox) continue;
    at_uids.emplace(entry->uid, envelope);
    auto check = store.changes().address_to_check(account.id, std::to_string(mailbox), std::to_string(envelope));
    if (!check) return fail(std::move(check.error()));
    if (check->addressed.identity) expected.emplace(envelope, std::move(*check->addressed.identity));
  }
  auto check = check_cached_at_uids(store, backend, account.id, mailbox, at_uids, expected);
  if (!check) return fail(std::move(check.error()).context("Checking the message a change is for failed"));
  return std::move(check->replaced);
}

Status require_same_message(const mail_store::MailStore& store, BackendSession& session,
                            const AccountConfig& account, MailboxHash mailbox, EnvelopeHash envelope,
                            std::string_view run_failed) {
  auto replaced = replaced_at_their_uids(store, *session.backend, account, mailbox, {envelope});
  if (!replaced) return fail(std::move(replaced.error()));
  if (replaced->empty()) return {};
  log::warn(kTarget, "The server holds another message at the UID of a queued change's; the change is not made "
            "account={} mailbox={} envelope={}", account.id, mailbox, envelope);
  if (auto dropped = store.cache().drop_replaced_message(account.id, std::to_string(mailbox), std::to_string(envelope));
      !dropped)
    log::warn(kTarget, "Dropping the replaced message's cached row failed account={}: {}", account.id,
              dropped.error().chain_text());
  session.require_full_pass(mailbox);
  return fail(Error(fmt::format("{}: {}", run_failed, mail_store::kReplacedText), Error::Kind::kNeverRetry));
}

Result<MailboxHash> parse_mailbox_hash(std::string_view text) { return parse_hash(text, "mailbox"); }
Result<EnvelopeHash> parse_envelope_hash(std::string_view text) { return parse_hash(text, "envelope"); }

std::vector<imap::FlagOperation> flag_operations(const FlagChanges& changes) {
  std::vector<imap::FlagOperation> operations;
  if (changes.seen) operations.push_back({*changes.seen, imap::flag_bits::seen});
  if (changes.flagged) operations.push_back({*changes.flagged, imap::flag_bits::flagged});
  return operations;
}

std::string describe_flag_operations(const std::vector<imap::FlagOperation>& operations) {
  std::vector<std::string> parts;
  for (const auto& operation : operations) {
    const char* name = operation.bit == imap::flag_bits::seen ? "seen" : "flagged";
    parts.push_back(fmt::format("{}{}", operation.set ? '+' : '-', name));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

Status prime_mailbox_hash_index(imap::ImapBackend& backend, MailboxHash mailbox, EnvelopeHash envelope,
                                std::string_view account_id) {
  if (auto entry = backend.uid_index().lookup(envelope); entry && entry->mailbox_hash == mailbox) {
    log::trace(kTarget, "Reusing warm IMAP UID index account={} mailbox={} envelope={}", account_id, mailbox, envelope);
    return {};
  }
  log::debug(kTarget, "Priming IMAP UID index account={} mailbox={} envelope={}", account_id, mailbox, envelope);
  // One UID listing of the mailbox fills the index for every message in it, so no
  // headers need to be fetched to find the one envelope.
  auto listed = run_to_completion(backend.index_mailbox(mailbox), "Starting IMAP flag-index fetch failed",
                                  "IMAP flag-index fetch failed");
  if (!listed) return fail(std::move(listed.error()));
  if (std::find(listed->begin(), listed->end(), envelope) == listed->end())
    return fail(Error(fmt::format("Message `{}` was not found while preparing flag update", envelope),
                      Error::Kind::kMessageGone));
  return {};
}

Status set_flags_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                          std::string_view mailbox_hash, std::string_view envelope_hash, const FlagChanges& changes,
                          BackendSession& session) {
  auto mailbox = parse_mailbox_hash(mailbox_hash);
  if (!mailbox) return fail(std::move(mailbox.error()));
  auto envelope = parse_envelope_hash(envelope_hash);
  if (!envelope) return fail(std::move(envelope.error()));
  const auto operations = flag_operations(changes);
  if (operations.empty()) {
    log::debug(kTarget, "No flag operations requested");
    return {};
  }
  log::info(kTarget, "Setting flags account={} mailbox={} envelope={} ops={}", account.id, mailbox_hash,
            envelope_hash, describe_flag_operations(operations));
  auto& backend = *session.backend;
  if (auto listed = connect_and_list(backend, account.id); !listed) return fail(std::move(listed.error()));
  if (auto same = require_addressed(store, session, account, *mailbox, envelope_hash, "Setting IMAP flags failed");
      !same)
    return same;
  if (auto primed = prime_mailbox_hash_index(backend, *mailbox, *envelope, account.id); !primed) return primed;
  if (auto same = require_same_message(store, session, account, *mailbox, *envelope, "Setting IMAP flags failed");
      !same)
    return same;
  if (auto done = run_to_completion(backend.set_flags({*envelope}, *mailbox, operations),
                                    "Starting IMAP set-flags failed", "Setting IMAP flags failed");
      !done) {
    return done;
  }
  if (auto cached = store.cache().update_flags(account.id, mailbox_hash, envelope_hash, changes); !cached)
    cache_update_failed_after_server_change(session, "Setting flags", account.id, {*mailbox}, cached.error());
  return {};
}

Status copy_or_move_message_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                                     std::string_view source_mailbox_hash, std::string_view destination,
                                     std::string_view envelope_hash, bool move, BackendSession& session) {
  auto source = parse_mailbox_hash(source_mailbox_hash);
  if (!source) return fail(std::move(source.error()));
  auto envelope = parse_envelope_hash(envelope_hash);
  if (!envelope) return fail(std::move(envelope.error()));
  auto& backend = *session.backend;
  auto mailboxes = connect_and_list(backend, account.id);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  auto selected = select_mailboxes(std::string(destination), *mailboxes);
  if (!selected) return fail(std::move(selected.error()));
  if (selected->empty()) return fail("No mailbox selected");
  const MailboxHash target = selected->front();
  if (auto same = require_addressed(store, session, account, *source, envelope_hash, "IMAP copy/move failed"); !same)
    return same;
  if (auto primed = prime_mailbox_hash_index(backend, *source, *envelope, account.id); !primed) return primed;
  if (auto same = require_same_message(store, session, account, *source, *envelope, "IMAP copy/move failed"); !same)
    return same;
  const std::string source_text = std::to_string(*source);
  // Stored before the server is asked: after a stop it alone tells whether the copy exists.
  auto mark = run_to_completion(backend.mark_copy(*envelope, *source, target), "Starting IMAP copy/move failed",
                                "IMAP copy/move failed");
  if (!mark) return fail(std::move(mark.error()));
  if (auto recorded = store.changes().record_copy_mark(account.id, source_text, envelope_hash, copy_mark_text(*mark));
      !recorded) {
    return recorded;
  }
  log::info(kTarget, "{} message account={} source={} destination={} envelope={}", move ? "Moving" : "Copying",
            account.id, *source, target, *envelope);
  auto copied = run_to_completion(backend.copy_messages({*envelope}, *source, target, move),
                                  "Starting IMAP copy/move failed", "IMAP copy/move failed");
  if (!copied) return fail(std::move(copied.error()));
  const std::string target_text = std::to_string(target);
  auto stale = renumbered(store, session, account.id, target,
                          copied->destination_uidvalidity.value_or(mark->destination_uidvalidity));
  // The rows of a renumbered destination are all stale, and a copy that cannot be found
  // has no place to name: either way the row in the destination is left to its full pass.
  auto placed = stale && !*stale ? locate_copy(backend, *copied, *envelope, target, *mark)
                                 : Result<std::optional<EnvelopeHash>>(std::nullopt);
  if (placed && !*placed && stale && !*stale)
    log::warn(kTarget, "The copy's place in the destination is unknown; next sync lists it account={} "
              "destination={} envelope={}", account.id, target, *envelope);
  Status cached = !stale    ? Status(fail(std::move(stale.error())))
                  : !placed ? Status(fail(std::move(placed.error())))
                            : place_copy_in_cache(store, account.id, source_text, envelope_hash, target_text, move,
                                                  *placed);
  if (!cached) {
    cache_update_failed_after_server_change(session, move ? "Moving" : "Copying", account.id, {*source, target},
                                            cached.error());
    return {};
  }
  // Both mailboxes changed behind the incremental pass's back.
  session.require_full_pass(*source);
  session.require_full_pass(target);
  return {};
}

Status delete_message_blocking(const mail_store::MailStore& store, const AccountConfig& account,
                               std::string_view mailbox_hash, std::string_view envelope_hash,
                               BackendSession& session) {
  auto mailbox = parse_mailbox_hash(mailbox_hash);
  if (!mailbox) return fail(std::move(mailbox.error()));
  auto envelope = parse_envelope_hash(envelope_hash);
  if (!envelope) return fail(std::move(envelope.error()));
  auto& backend = *session.backend;
  if (auto listed = connect_and_list(backend, account.id); !listed) return fail(std::move(listed.error()));
  if (auto same = require_addressed(store, session, account, *mailbox, envelope_hash, "IMAP delete failed"); !same)
    return same;
  if (auto primed = prime_mailbox_hash_index(backend, *mailbox, *envelope, account.id); !primed) return primed;
  if (auto same = require_same_message(store, session, account, *mailbox, *envelope, "IMAP delete failed"); !same)
    return same;
  log::info(kTarget, "Deleting message account={} mailbox={} envelope={}", account.id, *mailbox, *envelope);
  if (auto done = run_to_completion(backend.delete_messages({*envelope}, *mailbox), "Starting IMAP delete failed",
                                    "IMAP delete failed");
      !done) {
    return done;
  }
  const std::string mailbox_text = std::to_string(*mailbox);
  if (auto cached = store.cache().delete_cached_message(account.id, mailbox_text, envelope_hash); !cached)
    cache_update_failed_after_server_change(session, "Deleting", account.id, {*mailbox}, cached.error());
  return {};
}

// --- SyncEngine's remote operations -------------------------------------------------

Status SyncEngine::run_remote_operation(std::string_view account_id, std::string_view task_name,
                                        const RemoteBody& body) const {
  auto account = account_store_.account(account_id);
  if (!account) return fail(std::move(account.error()));
  // An exception while the session is locked poisons the lock (the guard sees it unwind),
  // so the next call rebuilds the session, and reaches the worker as the task's failure.
  try {
    auto held = hold_session(*account);
    if (!held) return fail(std::move(held.error()));
    if (auto settled = settle_account_origin(store_, *account, **held); !settled) return settled;
    return body(store_, *account, **held);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(fmt::format("IMAP {} task panicked", task_name)));
  } catch (...) {
    return fail(Error("unknown exception").context(fmt::format("IMAP {} task panicked", task_name)));
  }
}

Status SyncEngine::set_flags(std::string_view account_id, std::string_view mailbox_hash,
                             std::string_view envelope_hash, const mail_store::FlagChanges& changes) const {
  return run_remote_operation(account_id, "set-flags", [&](const auto& store, const auto& account, auto& session) {
    return set_flags_blocking(store, account, mailbox_hash, envelope_hash, changes, session);
  });
}

Status SyncEngine::copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                std::string_view destination, std::string_view envelope_hash) const {
  return run_remote_operation(account_id, "copy", [&](const auto& store, const auto& account, auto& session) {
    return copy_or_move_message_blocking(store, account, source_mailbox_hash, destination, envelope_hash, false,
                                         session);
  });
}

Status SyncEngine::move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                std::string_view destination, std::string_view envelope_hash) const {
  return run_remote_operation(account_id, "move", [&](const auto& store, const auto& account, auto& session) {
    return copy_or_move_message_blocking(store, account, source_mailbox_hash, destination, envelope_hash, true,
                                         session);
  });
}

Status SyncEngine::delete_message(std::string_view account_id, std::string_view mailbox_hash,
                                  std::string_view envelope_hash) const {
  return run_remote_operation(account_id, "delete", [&](const auto& store, const auto& account, auto& session) {
    return delete_message_blocking(store, account, mailbox_hash, envelope_hash, session);
  });
}

}  // namespace wrenbox_core::sync
