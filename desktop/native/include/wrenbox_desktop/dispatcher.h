#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "wrenbox_core/thread_pool.h"
#include "wrenbox_desktop/arguments.h"
#include "wrenbox_desktop/command_reply.h"
#include "wrenbox_desktop/daemon_channel.h"

// The one entry of the front-end's calls into native code: 24 named commands.
namespace wrenbox_desktop_lib {

// One call as the shell delivers it: the command name, its arguments and the handle that
// answers the calling window.
struct CommandCall {
  std::string name;
  CommandArguments arguments;
  CommandReply reply;
};

// What the commands share: the daemon channel, and the runtime on which daemon-backed
// commands run as tasks. A task only reads its arguments and starts its RPC; the RPC
// completes on gRPC's own threads, so no task holds a runtime thread while the daemon
// works, and a long Sync or flush never delays another command.
//
// Destroying the context stops the runtime: tasks not yet started are dropped, and their
// replies answer with an error. Calls already sent to the daemon keep the channel alive
// and answer when they complete.
//
// Thread safety: dispatch_command may be called from any thread.
class CommandContext {
 public:
  explicit CommandContext(std::shared_ptr<DaemonChannel> channel, std::size_t runtime_threads = 2);

  DaemonChannel& channel() { return *channel_; }
  void run_task(wrenbox_core::ThreadPool::Work task) { runtime_.submit(std::move(task)); }

 private:
  std::shared_ptr<DaemonChannel> channel_;
  wrenbox_core::ThreadPool runtime_;
};

// Takes one call. A name that is not a command (compared byte for byte) leaves the call
// untouched and unanswered and returns false; the shell then answers with
// command_not_found_text. Otherwise returns true at once: the four local commands (the
// account settings and open_external_url) have run and answered on this thread, while the
// others run as tasks and answer later, in the order they finish. Every taken call is
// answered exactly once; arguments that are no JSON object (null aside, which stands for
// none), and an argument that cannot be read, are answered with an error naming the
// command (and the key) before anything else happens.
bool dispatch_command(CommandContext& context, CommandCall& call);

// "Command `<name>` not found".
std::string command_not_found_text(std::string_view name);

}  // namespace wrenbox_desktop_lib
