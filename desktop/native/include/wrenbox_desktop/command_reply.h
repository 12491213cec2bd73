#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// How a command answers the window that called it.
namespace wrenbox_desktop_lib {

// A command's answer: the JSON text of its result, or its one error text.
using CommandOutcome = std::expected<std::string, std::string>;

// The one-shot answer handle of one command call. It is answered exactly once: by
// succeed() or fail(), or, when it is destroyed unanswered (a task dropped at shutdown),
// with an error so that the caller never waits for ever. Error texts are made valid UTF-8
// on the way out, since they may quote paths or peer texts holding any bytes.
//
// Thread safety: move-only, one owner at a time; the answer may be given on any thread,
// and the delivery function runs on that thread.
class CommandReply {
 public:
  using Deliver = std::move_only_function<void(CommandOutcome)>;

  explicit CommandReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  CommandReply(CommandReply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  CommandReply& operator=(CommandReply&& other) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  void succeed(std::string json_text);
  void fail(std::string error_text);
  void answer(CommandOutcome outcome);
  // Lets go of the call without answering it, for a call that was not taken (an unknown
  // command name), which whoever delivered it answers in its own way.
  void release() { deliver_ = nullptr; }

 private:
  Deliver deliver_;
};

// A reply for a receiver that may be gone when the command finishes (a window closed in
// the meantime): the answer is then dropped. `deliver` runs only while the receiver lives.
template <typename Receiver>
CommandReply reply_to(std::weak_ptr<Receiver> receiver,
                      std::move_only_function<void(Receiver&, CommandOutcome)> deliver) {
  return CommandReply([receiver = std::move(receiver), deliver = std::move(deliver)](CommandOutcome outcome) mutable {
    if (auto alive = receiver.lock()) deliver(*alive, std::move(outcome));
  });
}

}  // namespace wrenbox_desktop_lib
