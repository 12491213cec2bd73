/*
 * Carries mail changes to the IMAP server and converts the text forms they are stored in. The
 * methods for one change wrap a replay function in a lambda and give it to run_remote_operation,
 * which finds the account, holds its session, settles the account's origin, asks whether the
 * change ended meanwhile and only then calls the lambda. The methods for many changes pass through
 * run_remote_batch, which narrows the envelope list once the session is held and collects the
 * hashes left out. Free functions beside them parse hashes and copy marks, build flag operations
 * and bring the cache in line after a copy or move.
 */
#include "wrenbox_core/sync/remote_operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/replayed_changes.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

// Accepts one leading plus sign, which from_chars itself refuses, so "+42" gives 42. Both "" and
// "+" count as empty, and "-1" is an invalid digit because the target is unsigned.
Result<uint64_t> parse_decimal_u64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow has its own error code: 18446744073709551616, one above the largest uint64_t, ends
  // here. Trailing text has none, since from_chars reads "12a" as 12 and stops at the letter, so
  // the next test compares the end pointer as well.
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  return value;
}

// The context quotes the text as it came in, plus sign included, so the stored value can be found
// from the error.
Result<uint64_t> parse_hash(std::string_view text, std::string_view what) {
  auto value = parse_decimal_u64(text);
  if (!value) return fail(std::move(value.error()).context(fmt::format("Invalid {} hash `{}`", what, text)));
  return value;
}

}  // namespace

// The field order is a storage format shared with parse_copy_mark: UIDVALIDITY, UIDNEXT, size,
// arrival time, header hash, as in "7 120 2048 1000 99". A change on one side must be made on the
// other, and marks already stored would no longer read the same.
std::string copy_mark_text(const imap::CopyMark& mark) {
  return fmt::format("{} {} {} {} {}", mark.destination_uidvalidity, mark.destination_uidnext, mark.size,
                     mark.internal_date, mark.header_hash);
}

// Gives nullopt for text that is not a whole mark. Recovery turns that into an error, not into
// "the server was never asked", which is what an absent mark means there.
std::optional<imap::CopyMark> parse_copy_mark(std::string_view text) {
  imap::CopyMark mark;
  std::string copy(text);
  long long internal_date = 0;
  unsigned long long fields[4] = {};
  int consumed = 0;
  // The %n conversion stores how many characters were read and is not counted in the result, hence
  // 5 for six conversions. It catches trailing text: "7 120 2048 1000 99 x" converts five numbers
  // but consumes 18 of 20 characters, so it is refused.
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

// Each entry pairs a source envelope hash with the envelope hash of its copy in the destination,
// or nullopt when that is not known. For a move of 11 placed as 50 and 12 placed nowhere known,
// the pair (11, 50) is transferred and 12 is only deleted from the source.
Status place_copies_in_cache(const mail_store::MailStore& store, std::string_view account_id,
                             std::string_view source_text, std::string_view target_text, bool move,
                             const std::vector<std::pair<std::string, std::optional<EnvelopeHash>>>& placed) {
  std::vector<std::pair<std::string, std::string>> known;
  std::vector<std::string> unknown;
  for (const auto& [envelope_hash, place] : placed) {
    if (place)
      known.emplace_back(envelope_hash, std::to_string(*place));
    else
      unknown.push_back(envelope_hash);
  }
  // A failure here returns before the delete below, so the rows with an unknown place are then
  // still in the source mailbox's cache.
  if (!known.empty())
    if (auto cached = store.cache().transfer_cached_messages(account_id, source_text, target_text, known, move);
        !cached)
      return cached;
  // A copy leaves its source row alone, so an unknown place needs no cache change. After a move
  // the source row must go even though no destination row can be written for it.
  if (move && !unknown.empty()) return store.cache().delete_cached_messages(account_id, source_text, unknown);
  return {};
}

// Pairs the UIDVALIDITY the server reports now with the key of the account's origin, because a UID
// means the same message only under the same login and the same numbering.
Result<mail_store::ServerAnswer> server_answer(BackendSession& session, const AccountConfig& account,
                                               MailboxHash mailbox) {
  auto current = run_to_completion(session.backend->uidvalidity(mailbox), "Starting IMAP mailbox selection failed",
                                   "Selecting IMAP mailbox failed");
  if (!current) return fail(std::move(current.error()));
  return mail_store::ServerAnswer{origin_of(account).key(), *current};
}

// Only writes the log line; the full pass it announces has to be requested by the caller.
void warn_renumbered(std::string_view account_id, MailboxHash mailbox, uint64_t recorded, uint64_t server) {
  logging::warn("sync", "Mailbox was renumbered on the server; next sync is a full pass account={} mailbox={} "
                "recorded_uidvalidity={} server_uidvalidity={}", account_id, mailbox, recorded, server);
}

Result<MailboxHash> parse_mailbox_hash(std::string_view text) { return parse_hash(text, "mailbox"); }
Result<EnvelopeHash> parse_envelope_hash(std::string_view text) { return parse_hash(text, "envelope"); }

// An unset field leaves that flag alone, while a field set to false becomes a removal. With seen
// true and flagged false the list is set seen, then clear flagged; with neither set it is empty.
std::vector<imap::FlagOperation> flag_operations(const FlagChanges& changes) {
  std::vector<imap::FlagOperation> operations;
  if (changes.seen) operations.push_back({*changes.seen, imap::flag_bits::seen});
  if (changes.flagged) operations.push_back({*changes.flagged, imap::flag_bits::flagged});
  return operations;
}

// Gives text such as "[+seen, -flagged]", or "[]" for an empty list. A bit other than seen is
// printed as flagged, which fits the two bits flag_operations produces; a third flag needs its own
// name here.
std::string describe_flag_operations(const std::vector<imap::FlagOperation>& operations) {
  std::vector<std::string> parts;
  for (const auto& operation : operations) {
    const char* name = operation.bit == imap::flag_bits::seen ? "seen" : "flagged";
    parts.push_back(fmt::format("{}{}", operation.set ? '+' : '-', name));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// --- SyncEngine's remote operations -------------------------------------------------

Status SyncEngine::run_remote_operation(std::string_view account_id, std::string_view task_name,
                                        const RemoteBody& body, const std::function<Status()>& once_held) const {
  // A file that does not parse now (a hand edit half done) is not this change's failure:
  // the change goes by the last version that parsed, as the reads do.
  auto account = accounts_->account(account_id);
  if (!account) return fail(std::move(account.error()));
  // An exception while the session is locked poisons the lock (the guard sees it unwind),
  // so the next call rebuilds the session, and reaches the worker as the task's failure.
  try {
    // Declared inside the try, so that unwinding destroys the guard, and with it the hold on the
    // session, before a catch block runs. On a normal return it lasts until body has finished.
    auto held = hold_session(*account);
    if (!held) return fail(std::move(held.error()));
    // Comes before once_held and body, so neither runs for an account whose origin could not be
    // settled.
    if (auto settled = settle_account_origin(store_, *account, **held); !settled) return settled;
    // Asked only now because waiting for the session can take long, and a change may end during
    // that wait. An error from it is returned unchanged and body never runs; an empty function
    // skips the question.
    if (once_held)
      if (auto go_on = once_held(); !go_on) return go_on;
    return body(store_, *account, **held);
  } catch (const std::exception& e) {
    // Turns the exception into an ordinary failure named after the task, so callers handle it like
    // any other error result.
    return fail(Error(e.what()).context(fmt::format("IMAP {} task panicked", task_name)));
  } catch (...) {
    return fail(Error("unknown exception").context(fmt::format("IMAP {} task panicked", task_name)));
  }
}

namespace {

// What a try holding the session asks before it asks the server: whether its one change
// ended meanwhile (see EndedChanges).
std::function<Status()> unless_ended(const EndedChanges& ended, std::string_view envelope_hash) {
  // An empty function tells run_remote_operation that there is nothing to ask.
  if (!ended) return {};
  // Holds a reference to the caller's function and a view of its text, so it must not outlive the
  // call that made it. That holds here because run_remote_operation uses it before returning.
  return [&ended, envelope_hash]() -> Status {
    auto gone = ended();
    if (!gone) return fail(std::move(gone.error()).context("Reading whether the change still runs failed"));
    // The never-retry kind marks this as final: a change that has ended must not be tried again.
    if (gone->contains(std::string(envelope_hash))) return fail(Error(std::string(kChangeEndedText), Error::Kind::kNeverRetry));
    return {};
  };
}

}  // namespace

// The lambda captures by reference, which is sound because run_remote_operation calls it before
// returning. The same goes for the methods below.
Status SyncEngine::set_flags(std::string_view account_id, std::string_view mailbox_hash,
                             std::string_view envelope_hash, const mail_store::FlagChanges& changes,
                             const EndedChanges& ended) const {
  return run_remote_operation(
      account_id, "set-flags",
      [&](const auto& store, const auto& account, auto& session) {
        return replay_flags(store, account, session, mailbox_hash, envelope_hash, changes);
      },
      unless_ended(ended, envelope_hash));
}

// Shares its replay function with move_message; the last argument, false here, keeps the source
// message.
Status SyncEngine::copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                std::string_view destination, std::string_view envelope_hash,
                                const EndedChanges& ended) const {
  return run_remote_operation(
      account_id, "copy",
      [&](const auto& store, const auto& account, auto& session) {
        return replay_copy_or_move(store, account, session, source_mailbox_hash, destination, envelope_hash, false);
      },
      unless_ended(ended, envelope_hash));
}

Status SyncEngine::move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                std::string_view destination, std::string_view envelope_hash,
                                const EndedChanges& ended) const {
  return run_remote_operation(
      account_id, "move",
      [&](const auto& store, const auto& account, auto& session) {
        return replay_copy_or_move(store, account, session, source_mailbox_hash, destination, envelope_hash, true);
      },
      unless_ended(ended, envelope_hash));
}

Status SyncEngine::delete_message(std::string_view account_id, std::string_view mailbox_hash,
                                  std::string_view envelope_hash, const EndedChanges& ended) const {
  return run_remote_operation(
      account_id, "delete",
      [&](const auto& store, const auto& account, auto& session) {
        return replay_delete(store, account, session, mailbox_hash, envelope_hash);
      },
      unless_ended(ended, envelope_hash));
}

// Returns the hashes that were not carried out, or an error for the batch as a whole. For 11, 12
// and 13, if 12 ended during the wait and body leaves out 13, body sees 11 and 13 and the result
// is 12, 13. An ended change is thus no error here, unlike in the methods for a single change.
Result<std::vector<std::string>> SyncEngine::run_remote_batch(std::string_view account_id, std::string_view task_name,
                                                              const std::vector<std::string>& envelope_hashes,
                                                              const RemoteBatch& body,
                                                              const EndedChanges& ended) const {
  // The changes that ended while the try waited for the session leave the batch, as those
  // its act leaves out do; the queue finds their end and tries none of them alone.
  std::vector<std::string> open = envelope_hashes, left_out;
  // Refills open from the full list, so it must run before body reads open; run_remote_operation
  // keeps that order.
  const auto drop_ended = [&]() -> Status {
    auto gone = ended();
    if (!gone) return fail(std::move(gone.error()).context("Reading whether the changes still run failed"));
    open.clear();
    for (const auto& envelope : envelope_hashes) (gone->contains(envelope) ? left_out : open).push_back(envelope);
    return {};
  };
  auto done = run_remote_operation(
      account_id, task_name,
      [&](const auto& store, const auto& account, auto& session) {
        // With every change ended, or an empty list to begin with, the batch succeeds without
        // calling body. The explicit Status in each return gives the lambda a single return type.
        if (open.empty()) return Status{};
        auto outcome = body(store, account, session, open);
        if (!outcome) return Status(fail(std::move(outcome.error())));
        // Appends, because left_out may already hold the ended changes.
        left_out.insert(left_out.end(), outcome->begin(), outcome->end());
        return Status{};
      },
      ended ? std::function<Status()>(drop_ended) : std::function<Status()>());
  // On failure the collected hashes are dropped, so the caller learns nothing about single
  // envelopes from this result.
  if (!done) return fail(std::move(done.error()));
  return left_out;
}

// The replay gets open, not envelope_hashes, so that flags are not set for changes that ended
// during the wait.
Result<std::vector<std::string>> SyncEngine::set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                            const std::vector<std::string>& envelope_hashes,
                                                            const mail_store::FlagChanges& changes,
                                                            const EndedChanges& ended) const {
  return run_remote_batch(
      account_id, "set-flags", envelope_hashes,
      [&](const auto& store, const auto& account, auto& session, const auto& open) {
        return replay_flag_batch(store, account, session, mailbox_hash, open, changes);
      },
      ended);
}

// The task name only labels errors; the move argument passed to the replay decides whether the
// source messages go.
Result<std::vector<std::string>> SyncEngine::copy_or_move_many(std::string_view account_id,
                                                               std::string_view source_mailbox_hash,
                                                               std::string_view destination,
                                                               const std::vector<std::string>& envelope_hashes,
                                                               bool move, const EndedChanges& ended) const {
  return run_remote_batch(
      account_id, move ? "move" : "copy", envelope_hashes,
      [&](const auto& store, const auto& account, auto& session, const auto& open) {
        return replay_copy_or_move_batch(store, account, session, source_mailbox_hash, destination, open, move);
      },
      ended);
}

Result<std::vector<std::string>> SyncEngine::delete_many(std::string_view account_id, std::string_view mailbox_hash,
                                                         const std::vector<std::string>& envelope_hashes,
                                                         const EndedChanges& ended) const {
  return run_remote_batch(
      account_id, "delete", envelope_hashes,
      [&](const auto& store, const auto& account, auto& session, const auto& open) {
        return replay_delete_batch(store, account, session, mailbox_hash, open);
      },
      ended);
}

Result<bool> SyncEngine::finish_if_already_done(const mail_store::PendingOperation& operation) const {
  if (operation.kind == mail_store::PendingOperationKind::set_flags) return false;  // setting flags twice is harmless
  bool done = false;
  auto checked = run_remote_operation(operation.account_id, "recovery",
                                      [&](const auto& store, const auto& account, auto& session) -> Status {
                                        auto finished = operation.kind == mail_store::PendingOperationKind::delete_message
                                                            ? finish_delete(store, account, session, operation)
                                                            : finish_copy_or_move(store, account, session, operation);
                                        if (!finished) return fail(std::move(finished.error()));
                                        done = *finished;
                                        return {};
                                      });
  if (!checked) return fail(std::move(checked.error()));
  return done;
}

}  // namespace wrenbox_core::sync
