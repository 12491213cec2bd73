// Flag changes as replayed changes: one message's, and the same change for many messages
// of one mailbox (one SELECT and one UID STORE per flag, for draining a queue of flag
// changes with few round trips).
#include <fmt/format.h>

#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/change_replay.h"
#include "wrenbox_core/sync/remote_operations.h"
#include "wrenbox_core/sync/replayed_changes.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

// One message's flag change; a UID index entry left warm by an earlier change serves.
class FlagChange final : public ReplayedChange {
 public:
  explicit FlagChange(const FlagChanges& changes) : changes_(changes), operations_(flag_operations(changes)) {}

  std::string_view failed_text() const override { return "Setting IMAP flags failed"; }
  UidLookup uid_lookup() const override { return UidLookup::kWarm; }
  bool asks_anything() const override {
    if (operations_.empty()) log::debug(kTarget, "No flag operations requested");
    return !operations_.empty();
  }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    log::info(kTarget, "Setting flags account={} mailbox={} envelope={} ops={}", replay.account().id,
              replay.mailbox(), present.front(), describe_flag_operations(operations_));
    auto done = run_to_completion(replay.backend().set_flags(present, replay.mailbox(), operations_),
                                  "Starting IMAP set-flags failed", "Setting IMAP flags failed");
    if (!done) return fail(std::move(done.error()));
    return true;
  }
  Status record(ChangeReplay& replay) override {
    for (const auto& envelope : replay.acted_texts())
      if (auto cached =
              replay.store().cache().update_flags(replay.account().id, replay.mailbox_text(), envelope, changes_);
          !cached)
        return cached;
    return {};
  }
  std::string_view doing_text() const override { return "Setting flags"; }
  const std::vector<imap::FlagOperation>& operations() const { return operations_; }

 private:
  const FlagChanges changes_;
  const std::vector<imap::FlagOperation> operations_;
};

// The same change for several messages: one listing tells which the server still holds,
// and those it does not, or that another message replaced, are left out to be tried alone.
class FlagBatch final : public ReplayedChange {
 public:
  explicit FlagBatch(const FlagChanges& changes) : single_(changes) {}

  std::string_view failed_text() const override { return single_.failed_text(); }
  UidLookup uid_lookup() const override { return UidLookup::kListed; }
  bool leaves_out() const override { return true; }
  bool asks_anything() const override { return !single_.operations().empty(); }
  Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                   const std::vector<EnvelopeHash>&) override {
    const auto& operations = single_.operations();
    log::info(kTarget, "Setting flags account={} mailbox={} messages={} ops={}", replay.account().id,
              replay.mailbox(), present.size(), describe_flag_operations(operations));
    auto started = replay.backend().set_flags(present, replay.mailbox(), operations);
    if (!started) return fail_like(started.error(), "Starting IMAP set-flags failed: " + started.error().message());
    if (auto done = std::move(*started).wait(); !done)
      return fail_like(done.error(), "Setting IMAP flags failed: " + done.error().message());
    return true;
  }
  Status record(ChangeReplay& replay) override { return single_.record(replay); }
  std::string_view doing_text() const override { return single_.doing_text(); }

 private:
  FlagChange single_;  // its operations, cache record and texts are the batch's
};

}  // namespace

Status replay_flags(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
                    std::string_view mailbox_hash, std::string_view envelope_hash,
                    const mail_store::FlagChanges& changes) {
  FlagChange change(changes);
  auto outcome = ChangeReplay(store, account, session, mailbox_hash, {std::string(envelope_hash)}).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

Result<std::vector<std::string>> replay_flag_batch(const mail_store::MailStore& store, const AccountConfig& account,
                                                   BackendSession& session, std::string_view mailbox_hash,
                                                   const std::vector<std::string>& envelope_hashes,
                                                   const mail_store::FlagChanges& changes) {
  FlagBatch change(changes);
  auto outcome = ChangeReplay(store, account, session, mailbox_hash, envelope_hashes).run(change);
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(outcome->left_out);
}

}  // namespace wrenbox_core::sync
