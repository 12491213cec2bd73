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

// A test hook on the engine's real remote operations: `before` runs as each change (or
// batch of changes) is handed to them, `after` once they return with it, told whether the
// server carried it out, before the queue records its outcome. For what no real component
// does on demand at that moment: a kill, a full disk, another program holding the store.
// Everything else, batches included, is the real operation's.
//
// Thread safety: as the wrapped operations; the hooks must accept calls from several
// workers.
class AroundServerChange : public mutation_queue::RemoteOperations {
 public:
  AroundServerChange(std::shared_ptr<RemoteOperations> real, std::function<void()> before,
                     std::function<void(bool made)> after)
      : real_(std::move(real)), before_(std::move(before)), after_(std::move(after)) {}

  Status set_flags(std::string_view account, std::string_view mailbox, std::string_view envelope,
                   const mail_store::FlagChanges& changes) override {
    return around([&] { return real_->set_flags(account, mailbox, envelope, changes); });
  }
  Status copy_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    return around([&] { return real_->copy_message(account, source, destination, envelope); });
  }
  Status move_message(std::string_view account, std::string_view source, std::string_view destination,
                      std::string_view envelope) override {
    return around([&] { return real_->move_message(account, source, destination, envelope); });
  }
  Status delete_message(std::string_view account, std::string_view mailbox, std::string_view envelope) override {
    return around([&] { return real_->delete_message(account, mailbox, envelope); });
  }
  Result<std::vector<std::string>> set_flags_many(std::string_view account, std::string_view mailbox,
                                                  const std::vector<std::string>& envelopes,
                                                  const mail_store::FlagChanges& changes) override {
    return around([&] { return real_->set_flags_many(account, mailbox, envelopes, changes); });
  }
  Result<std::vector<std::string>> copy_or_move_many(std::string_view account, std::string_view source,
                                                     std::string_view destination,
                                                     const std::vector<std::string>& envelopes, bool move) override {
    return around([&] { return real_->copy_or_move_many(account, source, destination, envelopes, move); });
  }
  Result<std::vector<std::string>> delete_many(std::string_view account, std::string_view mailbox,
                                               const std::vector<std::string>& envelopes) override {
    return around([&] { return real_->delete_many(account, mailbox, envelopes); });
  }
  Result<bool> already_done(const mail_store::PendingOperation& operation) override {
    return real_->already_done(operation);
  }

 private:
  template <typename Run>
  auto around(const Run& run) -> decltype(run()) {
    if (before_) before_();
    auto outcome = run();
    if (after_) after_(outcome.has_value());
    return outcome;
  }

  std::shared_ptr<RemoteOperations> real_;
  std::function<void()> before_;
  std::function<void(bool made)> after_;
};

// The hook after each change (or batch) the server carried out, alone.
class AfterServerChange final : public AroundServerChange {
 public:
  AfterServerChange(std::shared_ptr<RemoteOperations> real, std::function<void()> then)
      : AroundServerChange(std::move(real), {}, [then = std::move(then)](bool made) {
          if (made) then();
        }) {}
};

}  // namespace wrenbox_core::testing
