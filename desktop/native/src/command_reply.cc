/*
 * Delivers a command's outcome at most once: answer() takes the callback out before calling it,
 * and a reply destroyed or overwritten while still holding one answers with a failure first.
 */
#include "wrenbox_desktop/command_reply.h"

#include <utility>

#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    if (deliver_) answer(std::unexpected("The command was dropped before it answered"));
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() {
  if (deliver_) answer(std::unexpected("The command was dropped before it answered"));
}

void CommandReply::succeed(std::string json_text) { answer(std::move(json_text)); }

void CommandReply::fail(std::string error_text) { answer(std::unexpected(std::move(error_text))); }

void CommandReply::answer(CommandOutcome outcome) {
  // Emptying the member first makes a second answer, or the destructor after it, a no-op.
  auto deliver = std::exchange(deliver_, nullptr);
  if (!deliver) return;
  if (!outcome) outcome = std::unexpected(wrenbox_core::to_valid_utf8(outcome.error()));
  deliver(std::move(outcome));
}

}  // namespace wrenbox_desktop_lib
