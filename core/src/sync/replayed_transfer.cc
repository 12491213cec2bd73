// Copies and moves as replayed changes, and the finish of one cut off by a stop (a stop
// while it ran, a lost connection, a failed attempt), so that its replay does not make a
// second copy, or fail a move that is in fact done.
#include <fmt/format.h>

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

// Where the server put the copy: the place COPYUID reported, else the one the mark finds.
Result<std::optional<EnvelopeHash>> locate_copy(imap::ImapBackend& backend, const imap::CopyResult& copied,
                                                EnvelopeHash envelope, MailboxHash target,
                                                const imap::CopyMark& mark) {
  if (auto reported = copied.destination_hashes.find(envelope); reported != copied.destination_hashes.end())
    return std::optional<EnvelopeHash>(reported->second);
  return run_to_completion(backend.find_copy(target, mark), "Starting IMAP copy look-up failed",
                           "IMAP copy look-up failed");
}

// What copies and moves share: the destination resolved on the server's listing, and the
// cache that follows once the copy's place is known.
class Transfer : public ReplayedChange {
 public:
  Transfer(std::string envelope_text, std::string destination, bool move)
      : envelope_text_(std::move(envelope_text)), destination_(std::move(destination)), move_(move) {}

  std::string_view failed_text() const override { return "IMAP copy/move failed"; }
  std::vector<MailboxHash> also_touched() const override { return {target_}; }
  std::string_view doing_text() const override { return move_ ? "Moving" : "Copying"; }
  Status record(ChangeReplay& replay) override {
    if (!placed_) return fail(std::move(placed_.error()));
    auto cached = place_copy_in_cache(replay.store(), replay.account().id, replay.mailbox_text(),
                                      envelope_text_, std::to_string(target_), move_, *placed_);
    if (!cached) return cached;
    // Both mailboxes changed behind the incremental pass's back.
    replay.session().require_full_pass(replay.mailbox());
    replay.session().require_full_pass(target_);
    return {};
  }

 protected:
  // The destination's hash, or nothing when the listing has no such mailbox.
  Result<std::optional<MailboxHash>> resolve(const std::map<MailboxHash, imap::Mailbox>& mailboxes) {
    auto selected = select_mailboxes(destination_, mailboxes);
    if (!selected) return fail(std::move(selected.error()));
    if (selected->empty()) return std::optional<MailboxHash>();
    target_ = selected->front();
    return std::optional<MailboxHash>(target_);
  }

  const std::string envelope_text_;  // as the queue stored it
  const std::string destination_;
  const bool move_;
  MailboxHash target_ = 0;
  // Where the copy is in the destination (nothing: unknown), or why the cache cannot tell.
  Result<std::optional<EnvelopeHash>> placed_ = std::optional<EnvelopeHash>();
};

// A copy or move: its mark is stored before the server is asked, since after a stop it
// alone tells whether the copy exists.
class CopyOrMove final : public Transfer {
 public:
  using Transfer::Transfer;

  UidLookup uid_lookup() const override { return UidLookup::kWarm; }
  Result<bool> prepare(ChangeReplay&, const std::map<MailboxHash, imap::Mailbox>& mailboxes) override {
    auto target = resolve(mailboxes);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return fail("No mailbox selected");
    return true;
  }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    auto& backend = replay.backend();
    const MailboxHash source = replay.mailbox();
    const EnvelopeHash envelope = present.front();
    auto mark = run_to_completion(backend.mark_copy(envelope, source, target_), "Starting IMAP copy/move failed",
                                  "IMAP copy/move failed");
    if (!mark) return fail(std::move(mark.error()));
    if (auto recorded = replay.store().changes().record_copy_mark(replay.account().id, replay.mailbox_text(),
                                                                  envelope_text_, copy_mark_text(*mark));
        !recorded)
      return fail(std::move(recorded.error()));
    log::info(kTarget, "{} message account={} source={} destination={} envelope={}", move_ ? "Moving" : "Copying",
              replay.account().id, source, target_, envelope);
    auto copied = run_to_completion(backend.copy_messages({envelope}, source, target_, move_),
                                    "Starting IMAP copy/move failed", "IMAP copy/move failed");
    if (!copied) return fail(std::move(copied.error()));
    placed_ = place_of(replay, *copied, envelope, *mark);
    return true;
  }

 private:
  // The rows of a renumbered destination are all stale, and a copy that cannot be found
  // has no place to name: either way the row in the destination is left to its full pass.
  Result<std::optional<EnvelopeHash>> place_of(ChangeReplay& replay, const imap::CopyResult& copied,
                                               EnvelopeHash envelope, const imap::CopyMark& mark) {
    auto stale = renumbered(replay.store(), replay.session(), replay.account().id, target_,
                            copied.destination_uidvalidity.value_or(mark.destination_uidvalidity));
    if (!stale) return fail(std::move(stale.error()));
    if (*stale) return std::optional<EnvelopeHash>();
    auto placed = locate_copy(replay.backend(), copied, envelope, target_, mark);
    if (placed && !*placed)
      log::warn(kTarget, "The copy's place in the destination is unknown; next sync lists it account={} "
                "destination={} envelope={}", replay.account().id, target_, envelope);
    return placed;
  }
};

// The finish of a copy or move cut off by a stop, decided by the mark stored before the
// server was asked (see ImapBackend::mark_copy): the copy exists exactly when the
// destination holds, from the marked UIDNEXT on, a message with the marked size, arrival
// time and header bytes. No mark means the server was never asked. Nothing else counts:
// another copy of the same message (the same Message-ID) may have been in the destination
// all along.
class RecoveredCopyOrMove final : public Transfer {
 public:
  explicit RecoveredCopyOrMove(const mail_store::PendingOperation& operation)
      : Transfer(operation.envelope_hash, std::string(operation.destination_selector()),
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
    auto target = resolve(mailboxes);
    if (!target) return fail(std::move(target.error()));
    return target->has_value();
  }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    auto found = run_to_completion(replay.backend().find_copy(target_, mark_));
    if (!found) return fail(std::move(found.error()));
    if (!*found) return false;
    // A move made as copy, \Deleted and expunge may have stopped after the copy.
    if (move_ && !present.empty())
      if (auto removed = run_to_completion(replay.backend().delete_messages(present, replay.mailbox())); !removed)
        return fail(std::move(removed.error()));
    log::info(kTarget, "{} already done on the server account={} source={} destination={} envelope={} placed_as={}",
              move_ ? "Move" : "Copy", replay.account().id, replay.mailbox(), target_, operation_.envelope_hash,
              **found);
    placed_ = *found;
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
  CopyOrMove change(std::string(envelope_hash), std::string(destination), move);
  auto outcome = ChangeReplay(store, account, session, source_mailbox_hash, {std::string(envelope_hash)}).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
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
