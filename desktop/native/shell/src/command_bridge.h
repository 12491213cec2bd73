#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "wrenbox_desktop/command_reply.h"

namespace wrenbox_desktop_lib {

// Receives a native command's answer; may be called on any thread, exactly once.
using CommandDone = std::move_only_function<void(CommandOutcome)>;

// What the shell hands each native command call to: the command name, the calling
// window's label, the JSON text of the argument object and the completion. Runs on the
// shell's main thread and must not block on the daemon. Returns false, without calling
// `done`, for a name it does not know; the shell then answers with its not-found text.
using CommandDispatcher =
    std::function<bool(std::string_view command, std::string_view window_label, std::string args_json, CommandDone done)>;

}  // namespace wrenbox_desktop_lib
