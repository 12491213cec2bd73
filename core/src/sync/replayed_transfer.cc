// Copies and moves as replayed changes, and the finish of one cut off by a stop (a stop
// while it ran, a lost connection, a failed attempt), so that its replay does not make a
// second copy, or fail a move that is in fact done.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/change_replay.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/remote_operations.h"
#include "wrenbox_core/sync/replayed_changes.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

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
  warn_renumbered(account_id, mailbox, **recorded, current);
  session.require_full_pass(mailbox);
  return true;
}

// Where the server put the copies the marks describe (in the order the server numbered
// them: that of their UIDs in the source), in one look at the destination.
Result<std::vector<std::optional<EnvelopeHash>>> find_copies(imap::ImapBackend& backend, MailboxHash target,
                                                             std::vector<imap::CopyMark> marks) {
  return run_to_completion(backend.find_copies(target, std::move(marks)), "Starting IMAP copy look-up failed",
                           "IMAP copy look-up failed");
}

// What copies and moves share: the destination resolved on the server's listing, and the
// cache that follows once each copy's place is known.
class Transfer : public ReplayedChange {
 public:
  Transfer(std::string destination, bool move) : destination_(std::move(destination)), move_(move) {}

  std::string_view failed_text() const override { return move_ ? "IMAP move failed" : "IMAP copy failed"; }
  std::vector<MailboxHash> also_touched() const override { return {target_}; }
  std::string_view doing_text() const override { return move_ ? "Moving" : "Copying"; }
  Status record(ChangeReplay& replay) override {
    Status recorded;
    std::vector<std::pair<std::string, std::optional<EnvelopeHash>>> known;
    for (const auto& [text, placed] : placed_) {
      if (placed)
        known.emplace_back(text, *placed);
      else
        recorded = fail(placed.error());
    }
    if (auto cached =
            place_copies_in_cache(replay.store(), replay.account().id, replay.mailbox_text(), std::to_string(target_),
                                  move_, known);
        !cached)
      recorded = std::move(cached);
    // Both mailboxes changed behind the incremental pass's back.
    replay.session().require_full_pass(replay.mailbox());
    replay.session().require_full_pass(target_);
    return recorded;
  }

 protected:
  // The destination's hash, or nothing when the listing has no such mailbox. The listing
  // holds those the server answers for by name too, whatever its LIST left out. One the
  // server no longer has is named by the path the cache knew it by before the listing;
  // one that listing dropped takes the change along for good, as it took the queued ones;
  // one it only hid keeps the change waiting.
  Result<std::optional<MailboxHash>> resolve(const ChangeReplay& replay,
                                             const std::map<MailboxHash, imap::Mailbox>& mailboxes) {
    auto selected = select_mailboxes(destination_, mailboxes, replay.cached_paths());
    if (!selected && replay.dropped(destination_))
      return fail(dropped_mailbox(replay.cached_paths(), destination_));
    if (!selected && replay.hidden(destination_)) return fail(unlisted_mailbox(replay.cached_paths(), destination_));
    if (!selected) return fail(std::move(selected.error()));
    if (selected->empty()) return std::optional<MailboxHash>();
    target_ = selected->front();
    return std::optional<MailboxHash>(target_);
  }

  const std::string destination_;
  const bool move_;
  MailboxHash target_ = 0;
  // Of each message the server copied (its envelope hash as the queue stored it), where
  // the copy is in the destination (nothing: unknown), or why the cache cannot tell.
  std::map<std::string, Result<std::optional<EnvelopeHash>>> placed_;
};

// A copy or move of one message, or of several messages of one mailbox to one destination
// (one UID COPY or MOVE for them all). The marks are stored before the server is asked,
// since after a stop they alone tell whether each copy exists. A batch leaves out, to be
// tried alone, the messages the server no longer holds and those it did not report
// copied; a single change fails for them.
class CopyOrMove final : public Transfer {
 public:
  CopyOrMove(std::string destination, bool move, bool batch) : Transfer(std::move(destination), move), batch_(batch) {}

  UidLookup uid_lookup() const override { return batch_ ? UidLookup::kListed : UidLookup::kWarm; }
  bool leaves_out() const override { return batch_; }
  Result<bool> prepare(ChangeReplay& replay, const std::map<MailboxHash, imap::Mailbox>& mailboxes) override {
    auto target = resolve(replay, mailboxes);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return fail("No mailbox selected");
    return true;
  }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    auto& backend = replay.backend();
    const MailboxHash source = replay.mailbox();
    auto marks = run_to_completion(backend.mark_copies(present, source, target_), "Starting IMAP copy/move failed",
                                   "IMAP copy/move failed");
    if (!marks) return fail(std::move(marks.error()));
    auto marked = keep_changed(replay, present, Error::Gone::kNotAtUid,
                               [&](EnvelopeHash envelope) { return marks->contains(envelope); });
    if (!marked) return fail(std::move(marked.error()));
    // Read before a move takes them out of the session's index.
    const auto source_uids = uids_in_source(replay, *marked);
    if (auto recorded = record_marks(replay, *marks); !recorded) return fail(std::move(recorded.error()));
    replay.asking_server();
    if (batch_)
      log::info(kTarget, "{} messages account={} source={} destination={} messages={}", doing_text(),
                replay.account().id, source, target_, marked->size());
    else
      log::info(kTarget, "{} message account={} source={} destination={} envelope={}", doing_text(),
                replay.account().id, source, target_, marked->front());
    auto copied = run_to_completion(backend.copy_messages(*marked, source, target_, move_),
                                    "Starting IMAP copy/move failed", "IMAP copy/move failed");
    if (!copied) return fail(std::move(copied.error()));
    // With COPYUID the server names each message it copied; without, the command's OK
    // covers them all (a message gone fails it: see ImapBackend::copy_messages).
    const bool reported = copied->destination_uidvalidity.has_value();
    auto done = keep_changed(replay, *marked, Error::Gone::kCopyUnnamed, [&](EnvelopeHash envelope) {
      return !reported || copied->destination_hashes.contains(envelope);
    });
    if (!done) return fail(std::move(done.error()));
    auto stale = renumbered(replay.store(), replay.session(), replay.account().id, target_,
                            copied->destination_uidvalidity.value_or(marks->at(done->front()).destination_uidvalidity));
    if (!stale) return fail(std::move(stale.error()));
    auto places = places_of(replay, *copied, *marks, in_source_order(*done, source_uids), *stale);
    for (const auto& text : replay.acted_texts()) {
      auto envelope = parse_envelope_hash(text);
      if (!envelope) return fail(std::move(envelope.error()));
      if (!places)
        placed_.emplace(text, fail(places.error()));
      else
        placed_.emplace(text, places->contains(*envelope) ? std::optional<EnvelopeHash>(places->at(*envelope))
                                                          : std::nullopt);
    }
    return true;
  }

 private:
  // The messages the server changed (those `changed` holds); a batch leaves the others out,
  // a single change fails as its message is gone, for the reason `why`.
  template <typename Changed>
  Result<std::vector<EnvelopeHash>> keep_changed(ChangeReplay& replay, const std::vector<EnvelopeHash>& messages,
                                                 Error::Gone why, Changed changed) {
    std::vector<EnvelopeHash> kept;
    std::vector<EnvelopeHash> unchanged;
    for (EnvelopeHash envelope : messages) (changed(envelope) ? kept : unchanged).push_back(envelope);
    if (unchanged.empty()) return kept;
    if (!batch_ || kept.empty()) {
      auto entry = replay.backend().uid_index().lookup(unchanged.front());
      return fail(Error::message_gone(why, fmt::format("Message UID {} is not among those the server {}",
                                                       entry ? entry->uid : 0,
                                                       why == Error::Gone::kNotAtUid ? "holds" : "copied")));
    }
    replay.leave_out_unchanged(unchanged);
    return kept;
  }

  // The marks, stored with the running changes in one transaction.
  static Status record_marks(ChangeReplay& replay, const std::map<EnvelopeHash, imap::CopyMark>& marks) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& text : replay.acted_texts()) {
      auto envelope = parse_envelope_hash(text);
      if (!envelope) return fail(std::move(envelope.error()));
      if (auto mark = marks.find(*envelope); mark != marks.end()) texts.emplace_back(text, copy_mark_text(mark->second));
    }
    return replay.store().changes().record_copy_marks(replay.account().id, replay.mailbox_text(), texts);
  }

  static std::map<EnvelopeHash, uint64_t> uids_in_source(ChangeReplay& replay,
                                                         const std::vector<EnvelopeHash>& messages) {
    std::map<EnvelopeHash, uint64_t> uids;
    for (EnvelopeHash envelope : messages)
      if (auto entry = replay.backend().uid_index().lookup(envelope)) uids[envelope] = entry->uid;
    return uids;
  }
  // The messages in the order of their UIDs in the source, which the server numbers their
  // copies in.
  static std::vector<EnvelopeHash> in_source_order(std::vector<EnvelopeHash> messages,
                                                   const std::map<EnvelopeHash, uint64_t>& uids) {
    const auto uid_of = [&](EnvelopeHash envelope) {
      auto found = uids.find(envelope);
      return found == uids.end() ? uint64_t{0} : found->second;
    };
    std::stable_sort(messages.begin(), messages.end(),
                     [&](EnvelopeHash a, EnvelopeHash b) { return uid_of(a) < uid_of(b); });
    return messages;
  }

  // Where each copied message is in the destination (absent: unknown): where COPYUID put
  // it, else where its mark finds it, all in one look. The rows of a renumbered
  // destination are all stale, and a copy that cannot be found has no place to name:
  // either way the row in the destination is left to its full pass.
  Result<std::map<EnvelopeHash, EnvelopeHash>> places_of(ChangeReplay& replay, const imap::CopyResult& copied,
                                                        const std::map<EnvelopeHash, imap::CopyMark>& marks,
                                                        const std::vector<EnvelopeHash>& in_source_order,
                                                        bool stale) {
    std::map<EnvelopeHash, EnvelopeHash> places;
    if (stale) return places;
    std::vector<EnvelopeHash> unreported;
    std::vector<imap::CopyMark> unreported_marks;
    for (EnvelopeHash envelope : in_source_order) {
      if (auto reported = copied.destination_hashes.find(envelope); reported != copied.destination_hashes.end()) {
        places.emplace(envelope, reported->second);
      } else if (auto mark = marks.find(envelope); mark != marks.end()) {
        unreported.push_back(envelope);
        unreported_marks.push_back(mark->second);
      }
    }
    if (unreported.empty()) return places;
    auto found = find_copies(replay.backend(), target_, std::move(unreported_marks));
    if (!found) return fail(std::move(found.error()));
    size_t unknown = 0;
    for (size_t i = 0; i < unreported.size(); ++i) {
      if ((*found)[i])
        places.emplace(unreported[i], *(*found)[i]);
      else
        ++unknown;
    }
    if (unknown == 1 && unreported.size() == 1)
      log::warn(kTarget, "The copy's place in the destination is unknown; next sync lists it account={} "
                "destination={} envelope={}", replay.account().id, target_, unreported.front());
    else if (unknown > 0)
      log::warn(kTarget, "The places of {} copies in the destination are unknown; next sync lists them account={} "
                "destination={}", unknown, replay.account().id, target_);
    return places;
  }

  const bool batch_;
};

// The finish of a copy or move cut off by a stop, decided by the mark stored before the
// server was asked (see ImapBackend::mark_copies): the copy exists exactly when the
// destination holds, from the marked UIDNEXT on, a message with the marked size, arrival
// time and header bytes. No mark means the server was never asked. Nothing else counts:
// another copy of the same message (the same Message-ID) may have been in the destination
// all along.
class RecoveredCopyOrMove final : public Transfer {
 public:
  explicit RecoveredCopyOrMove(const mail_store::PendingOperation& operation)
      : Transfer(std::string(operation.destination_selector()),
                 operation.kind == mail_store::PendingOperationKind::move_message),
        operation_(operation) {}

  // The source's UID of the message is what a move would take out of it; a copy never
  // touches the source.
  UidLookup uid_lookup() const override { return move_ ? UidLookup::kRecovered : UidLookup::kNone; }
  Result<bool> prepare(ChangeReplay& replay, const std::map<MailboxHash, imap::Mailbox>& mailboxes) override {
    auto stored = replay.store().changes().pending_operation_copy_mark(operation_.id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return false;
    auto mark = parse_copy_mark(**stored);
    if (!mark) return fail(fmt::format("Unreadable copy mark `{}` of operation `{}`", **stored, operation_.id));
    mark_ = *mark;
    auto target = resolve(replay, mailboxes);
    if (!target) return fail(std::move(target.error()));
    return target->has_value();
  }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    auto copies = find_copies(replay.backend(), target_, {mark_});
    if (!copies) return fail(std::move(copies.error()));
    const std::optional<EnvelopeHash> found = copies->front();
    if (!found) return false;
    // A move made as copy, \Deleted and expunge may have stopped after the copy.
    if (move_ && !present.empty())
      if (auto removed = run_to_completion(replay.backend().delete_messages(present, replay.mailbox())); !removed)
        return fail(std::move(removed.error()));
    log::info(kTarget, "{} already done on the server account={} source={} destination={} envelope={} placed_as={}",
              move_ ? "Move" : "Copy", replay.account().id, replay.mailbox(), target_, operation_.envelope_hash,
              *found);
    placed_.emplace(operation_.envelope_hash, *found);
    return true;
  }

 private:
  const mail_store::PendingOperation& operation_;
  imap::CopyMark mark_;
};

}  // namespace

Status replay_copy_or_move(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                           std::string_view source_mailbox_hash, std::string_view destination,
                           std::string_view envelope_hash, bool move) {
  CopyOrMove change(std::string(destination), move, false);
  auto outcome = ChangeReplay(store, account, session, source_mailbox_hash, {std::string(envelope_hash)}).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

Result<std::vector<std::string>> replay_copy_or_move_batch(const mail_store::MailStore& store,
                                                           const AccountConfig& account, BackendSession& session,
                                                           std::string_view source_mailbox_hash,
                                                           std::string_view destination,
                                                           const std::vector<std::string>& envelope_hashes, bool move) {
  CopyOrMove change(std::string(destination), move, true);
  auto outcome = ChangeReplay(store, account, session, source_mailbox_hash, envelope_hashes).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(outcome->left_out);
}

Result<bool> finish_copy_or_move(const mail_store::MailStore& store, const AccountConfig& account,
                                 BackendSession& session, const mail_store::PendingOperation& operation) {
  RecoveredCopyOrMove change(operation);
  auto outcome = ChangeReplay(store, account, session, operation.source_mailbox_hash, {operation.envelope_hash})
                     .run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->made;
}

}  // namespace wrenbox_core::sync
