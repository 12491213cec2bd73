// Deletes as replayed changes, and the finish of one cut off between its two steps.
#include <fmt/format.h>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/change_replay.h"
#include "wrenbox_core/sync/replayed_changes.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

// What a delete and its finish share: the rows go once the server expunged the messages.
class Removal : public ReplayedChange {
 public:
  std::string_view failed_text() const override { return "IMAP delete failed"; }
  std::string_view doing_text() const override { return "Deleting"; }
  Status record(ChangeReplay& replay) override { return remove_rows(replay, replay.acted_texts()); }

 protected:
  static Status remove_rows(ChangeReplay& replay, const std::vector<std::string>& envelopes) {
    return replay.store().cache().delete_cached_messages(replay.account().id, replay.mailbox_text(), envelopes);
  }
};

// The delete of one message, or of several of one mailbox (one UID STORE and one UID
// EXPUNGE for them all; a batch leaves out the messages the server no longer lists).
// The server expunges all of them or, refusing one, none (see ImapBackend::delete_messages).
class Delete final : public Removal {
 public:
  explicit Delete(bool batch) : batch_(batch) {}

  UidLookup uid_lookup() const override { return batch_ ? UidLookup::kListed : UidLookup::kWarm; }
  bool leaves_out() const override { return batch_; }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    if (batch_)
      log::info(kTarget, "Deleting messages account={} mailbox={} messages={}", replay.account().id,
                replay.mailbox(), present.size());
    else
      log::info(kTarget, "Deleting message account={} mailbox={} envelope={}", replay.account().id,
                replay.mailbox(), present.front());
    // From here a lost connection leaves it unknown whether the server deleted them.
    replay.asking_server();
    auto done = run_to_completion(replay.backend().delete_messages(present, replay.mailbox()),
                                  "Starting IMAP delete failed", "IMAP delete failed");
    if (!done) return fail(std::move(done.error()));
    return true;
  }

 private:
  const bool batch_;
};

// A delete cut off by a stop: a message no longer listed is deleted; one still listed may
// be marked \Deleted and not expunged, and then the second step is all that is left.
class RecoveredDelete final : public Removal {
 public:
  explicit RecoveredDelete(std::string envelope_text) : envelope_text_(std::move(envelope_text)) {}

  UidLookup uid_lookup() const override { return UidLookup::kRecovered; }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    if (!present.empty()) {
      auto expunged = run_to_completion(replay.backend().expunge_deleted(present, replay.mailbox()));
      if (!expunged) return fail(std::move(expunged.error()));
      if (!*expunged) return false;  // not deleted at all: the replay does it
    }
    log::info(kTarget, "Delete already done on the server account={} mailbox={} envelope={}", replay.account().id,
              replay.mailbox(), envelope_text_);
    return true;
  }
  Status record(ChangeReplay& replay) override {
    // Its message may be no longer listed, and so not among those acted on.
    auto cached = remove_rows(replay, {envelope_text_});
    // The server changed the mailbox behind the incremental pass's back.
    if (cached) replay.session().require_full_pass(replay.mailbox());
    return cached;
  }

 private:
  const std::string envelope_text_;  // as the queue stored it
};

}  // namespace

Status replay_delete(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                     std::string_view mailbox_hash, std::string_view envelope_hash) {
  Delete change(false);
  auto outcome = ChangeReplay(store, account, session, mailbox_hash, {std::string(envelope_hash)}).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

Result<std::vector<std::string>> replay_delete_batch(const mail_store::MailStore& store, const AccountConfig& account,
                                                     BackendSession& session, std::string_view mailbox_hash,
                                                     const std::vector<std::string>& envelope_hashes) {
  Delete change(true);
  auto outcome = ChangeReplay(store, account, session, mailbox_hash, envelope_hashes).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(outcome->left_out);
}

Result<bool> finish_delete(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                           const mail_store::PendingOperation& operation) {
  RecoveredDelete change{operation.envelope_hash};
  auto outcome = ChangeReplay(store, account, session, operation.source_mailbox_hash, {operation.envelope_hash})
                     .run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return outcome->made;
}

}  // namespace wrenbox_core::sync
