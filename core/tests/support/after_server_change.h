#pragma once

// Header only: the test programs (tests/programs) link the core library alone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/mutation_queue/mutation_queue.h"

namespace wrenbox_core::testing {

// A test hook on the engine's real remote operations: each change (or batch of changes) the
// server carried out is followed by `then`, before the queue records its outcome. For what
// no real component does on demand at that moment: a kill, a full disk. Everything else,
// batches included, is the real operation's.
//
// Thread safety: as the wrapped operations; `then` must accept calls from several workers.
class AfterServerChange final : public mutation_queue::RemoteOperations {
 public:
  AfterServerChange(std::shared_ptr<RemoteOperations> real, std::function<void()> then)
      : real_(std::move(real)), then_(std::move(then)) {}

  Status set_flags(std::string_view account, std::string_view mailbox, std::string_view envelope,
                   const mail_store::FlagChanges& changes) override {
    return after(real_->set_flags(account, mailbox, envelope, changes));
  }
  Status copy_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    return after(real_->copy_message(account, source, destination, envelope));
  }
  Status move_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    return after(real_->move_message(account, source, destination, envelope));
  }
  Status delete_message(std::string_view account, std::string_view mailbox, std::string_view envelope) override {
    return after(real_->delete_message(account, mailbox, envelope));
  }
  Result<std::vector<std::string>> set_flags_many(std::string_view account, std::string_view mailbox,
                                                  const std::vector<std::string>& envelopes,
                                                  const mail_store::FlagChanges& changes) override {
    return after(real_->set_flags_many(account, mailbox, envelopes, changes));
  }
  Result<std::vector<std::string>> copy_or_move_many(std::string_view account, std::string_view source,
                                                     std::string_view destination,
                                                     const std::vector<std::string>& envelopes, bool move) override {
    return after(real_->copy_or_move_many(account, source, destination, envelopes, move));
  }
  Result<std::vector<std::string>> delete_many(std::string_view account, std::string_view mailbox,
                                               const std::vector<std::string>& envelopes) override {
    return after(real_->delete_many(account, mailbox, envelopes));
  }
  Result<bool> already_done(const mail_store::PendingOperation& operation) override {
    return real_->already_done(operation);
  }

 private:
  template <typename Outcome>
  Outcome after(Outcome outcome) {
    if (outcome) then_();
    return outcome;
  }

  std::shared_ptr<RemoteOperations> real_;
  std::function<void()> then_;
};

}  // namespace wrenbox_core::testing
