// Finding out whether a change that was cut off (a stop while it ran, a lost connection, a
// failed attempt) already happened on the server, so that its replay does not make a
// second copy, or fail a move or delete that is in fact done.
#include <fmt/format.h>

#include <algorithm>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/remote_operations.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";
using mail_store::PendingOperation;
using mail_store::PendingOperationKind;

// Whether the mailbox still lists the envelope (its UID is still on the server).
Result<bool> still_listed(imap::ImapBackend& backend, MailboxHash mailbox, EnvelopeHash envelope) {
  auto listed = run_to_completion(backend.index_mailbox(mailbox));
  if (!listed) return fail(std::move(listed.error()));
  return std::find(listed->begin(), listed->end(), envelope) != listed->end();
}

void cache_after_recovery(BackendSession& session, const Status& cached, std::string_view account_id,
                          std::vector<MailboxHash> mailboxes) {
  for (MailboxHash mailbox : mailboxes) session.require_full_pass(mailbox);
  if (!cached)
    log::warn(kTarget, "Cache update after a recovered change failed; next sync is a full pass account={}: {}",
              account_id, cached.error().chain_text());
}

// Decided by the mark stored before the server was asked (see ImapBackend::mark_copy): the
// copy exists exactly when the destination holds, from the marked UIDNEXT on, a message
// with the marked size, arrival time and header bytes. No mark means the server was never
// asked. Nothing else counts: another copy of the same message (the same Message-ID) may
// have been in the destination all along.
Result<bool> finish_copy_or_move(const mail_store::MailStore& store, const AccountConfig& account,
                                 const PendingOperation& operation, BackendSession& session) {
  const bool move = operation.kind == PendingOperationKind::move_message;
  auto source = parse_mailbox_hash(operation.source_mailbox_hash);
  if (!source) return fail(std::move(source.error()));
  auto envelope = parse_envelope_hash(operation.envelope_hash);
  if (!envelope) return fail(std::move(envelope.error()));
  auto stored = store.changes().pending_operation_copy_mark(operation.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return false;
  auto mark = parse_copy_mark(**stored);
  if (!mark) return fail(fmt::format("Unreadable copy mark `{}` of operation `{}`", **stored, operation.id));
  auto& backend = *session.backend;
  auto mailboxes = connect_and_list(backend, account.id);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  // The source's UID of the message is what the move would take out of it.
  if (auto same = require_addressed(store, session, account, *source, operation.envelope_hash, "IMAP copy/move failed");
      !same)
    return fail(std::move(same.error()));
  auto selected = select_mailboxes(operation.destination_mailbox, *mailboxes);
  if (!selected) return fail(std::move(selected.error()));
  if (selected->empty()) return false;
  const MailboxHash target = selected->front();
  auto found = run_to_completion(backend.find_copy(target, *mark));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  if (move) {
    // A move made as copy, \Deleted and expunge may have stopped after the copy.
    auto left = still_listed(backend, *source, *envelope);
    if (!left) return fail(std::move(left.error()));
    if (*left) {
      if (auto same = require_same_message(store, session, account, *source, *envelope, "IMAP copy/move failed");
          !same)
        return fail(std::move(same.error()));
      auto removed = run_to_completion(backend.delete_messages({*envelope}, *source));
      if (!removed) return fail(std::move(removed.error()));
    }
  }
  log::info(kTarget, "{} already done on the server account={} source={} destination={} envelope={} placed_as={}",
            move ? "Move" : "Copy", account.id, *source, target, *envelope, **found);
  auto cached = place_copy_in_cache(store, account.id, operation.source_mailbox_hash, operation.envelope_hash,
                                    std::to_string(target), move, *found);
  cache_after_recovery(session, cached, account.id, {*source, target});
  return true;
}

Result<bool> finish_delete(const mail_store::MailStore& store, const AccountConfig& account,
                           const PendingOperation& operation, BackendSession& session) {
  auto mailbox = parse_mailbox_hash(operation.source_mailbox_hash);
  if (!mailbox) return fail(std::move(mailbox.error()));
  auto envelope = parse_envelope_hash(operation.envelope_hash);
  if (!envelope) return fail(std::move(envelope.error()));
  auto& backend = *session.backend;
  if (auto listed = connect_and_list(backend, account.id); !listed) return fail(std::move(listed.error()));
  // Under another numbering or login the UID would be another message's.
  if (auto same = require_addressed(store, session, account, *mailbox, operation.envelope_hash, "IMAP delete failed");
      !same)
    return fail(std::move(same.error()));
  auto left = still_listed(backend, *mailbox, *envelope);
  if (!left) return fail(std::move(left.error()));
  if (*left) {
    // Marked \Deleted and not expunged: the second step is all that is left, if the UID
    // still holds the message the delete was queued for.
    if (auto same = require_same_message(store, session, account, *mailbox, *envelope, "IMAP delete failed"); !same)
      return fail(std::move(same.error()));
    auto expunged = run_to_completion(backend.expunge_deleted({*envelope}, *mailbox));
    if (!expunged) return fail(std::move(expunged.error()));
    if (!*expunged) return false;  // not deleted at all: the replay does it
  }
  log::info(kTarget, "Delete already done on the server account={} mailbox={} envelope={}", account.id, *mailbox,
            *envelope);
  auto cached = store.cache().delete_cached_message(account.id, operation.source_mailbox_hash, operation.envelope_hash);
  cache_after_recovery(session, cached, account.id, {*mailbox});
  return true;
}

}  // namespace

Result<bool> SyncEngine::finish_if_already_done(const PendingOperation& operation) const {
  if (operation.kind == PendingOperationKind::set_flags) return false;  // setting flags twice is harmless
  bool done = false;
  auto checked = run_remote_operation(operation.account_id, "recovery",
                                      [&](const auto& store, const auto& account, auto& session) -> Status {
                                        auto finished = operation.kind == PendingOperationKind::delete_message
                                                            ? finish_delete(store, account, operation, session)
                                                            : finish_copy_or_move(store, account, operation, session);
                                        if (!finished) return fail(std::move(finished.error()));
                                        done = *finished;
                                        return {};
                                      });
  if (!checked) return fail(std::move(checked.error()));
  return done;
}

}  // namespace wrenbox_core::sync
