/*
 * Routes a named call to the code that serves it. The name is looked up in a constant table and
 * the shape of the arguments is checked; then a local command runs and answers before
 * dispatch_command returns, while a daemon-backed one is moved into a task on the context's
 * runtime and answers later. An unknown name leaves the call untouched, so the caller still has to
 * answer it, and command_not_found_text supplies the wording.
 */
#include "wrenbox_desktop/dispatcher.h"

#include <array>

#include "daemon_commands.h"
#include "wrenbox_desktop/account_settings.h"
#include "wrenbox_desktop/external_link.h"
#include "wrenbox_desktop/views.h"

namespace wrenbox_desktop_lib {
namespace {

// ----- Local commands: run to their end on the delivering thread ------------------------

using LocalHandler = CommandOutcome (*)(ArgumentReader& arguments);

// Shared ending of the three settings commands: save and remove also answer with a list of views,
// as the plain listing does. The result is taken by value so that its error text can be moved out.
CommandOutcome settings_outcome(TextResult<std::vector<AccountSettingsView>> views) {
  if (!views) return std::unexpected(std::move(views.error()));
  return json_text(OrderedJson(*views));
}

CommandOutcome run_open_external_url(ArgumentReader& arguments) {
  auto url = arguments.text("url");
  // The reader records a failure instead of returning it, so text() yields a value even when the
  // argument could not be read. The error has to be checked before that value is used.
  if (arguments.error()) return std::unexpected(*arguments.error());
  if (auto opened = open_external_url(url); !opened) return std::unexpected(std::move(opened.error()));
  // Outcomes are JSON text, and this is the JSON null. It means that the opener was started, not
  // that it has finished: its exit is reported separately.
  return "null";
}

CommandOutcome run_list_account_settings(ArgumentReader&) { return settings_outcome(list_account_settings()); }

CommandOutcome run_save_account_settings(ArgumentReader& arguments) {
  auto draft = arguments.account_draft("account");
  if (arguments.error()) return std::unexpected(*arguments.error());
  return settings_outcome(save_account_settings(draft));
}

CommandOutcome run_remove_account_settings(ArgumentReader& arguments) {
  auto id = arguments.text("id");
  if (arguments.error()) return std::unexpected(*arguments.error());
  return settings_outcome(remove_account_settings(id));
}

// ----- The command table -------------------------------------------------------------

struct Command {
  std::string_view name;
  LocalHandler local;               // set for a local command
  daemon_commands::Handler daemon;  // set for a daemon-backed command
};

// Each row sets exactly one of the two pointers, because dispatch tests only the local one and
// otherwise calls the daemon one. Keep the size equal to the number of rows: too small fails to
// compile, too large leaves blank rows with an empty name and two null pointers.
constexpr std::array<Command, 24> kCommands = {{
    {"open_external_url", &run_open_external_url, nullptr},
    {"daemon_status", nullptr, &daemon_commands::daemon_status},
    {"get_daemon_settings", nullptr, &daemon_commands::get_daemon_settings},
    {"save_daemon_settings", nullptr, &daemon_commands::save_daemon_settings},
    {"list_account_settings", &run_list_account_settings, nullptr},
    {"save_account_settings", &run_save_account_settings, nullptr},
    {"remove_account_settings", &run_remove_account_settings, nullptr},
    {"list_accounts", nullptr, &daemon_commands::list_accounts},
    {"list_mailboxes", nullptr, &daemon_commands::list_mailboxes},
    {"list_messages", nullptr, &daemon_commands::list_messages},
    {"list_threads", nullptr, &daemon_commands::list_threads},
    {"get_thread", nullptr, &daemon_commands::get_thread},
    {"get_message", nullptr, &daemon_commands::get_message},
    {"sync_mail", nullptr, &daemon_commands::sync_mail},
    {"set_message_flags", nullptr, &daemon_commands::set_message_flags},
    {"copy_message", nullptr, &daemon_commands::copy_message},
    {"move_message", nullptr, &daemon_commands::move_message},
    {"delete_message", nullptr, &daemon_commands::delete_message},
    {"list_pending_operations", nullptr, &daemon_commands::list_pending_operations},
    {"retry_pending_operation", nullptr, &daemon_commands::retry_pending_operation},
    {"enqueue_send", nullptr, &daemon_commands::enqueue_send},
    {"list_outbox", nullptr, &daemon_commands::list_outbox},
    {"flush_outbox", nullptr, &daemon_commands::flush_outbox},
    {"delete_outbox_message", nullptr, &daemon_commands::delete_outbox_message},
}};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it never
// dangles; null means that no row has the name.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

CommandContext::CommandContext(std::shared_ptr<DaemonChannel> channel, std::size_t runtime_threads)
    : channel_(std::move(channel)), runtime_("desktop", runtime_threads) {}

// True means the name was known, even if the answer was an error or is still to come.
bool dispatch_command(CommandContext& context, CommandCall& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Checked ahead of both branches, so a malformed call is answered at once and never costs a
  // task.
  if (auto wrong = call.arguments.shape_error(call.name)) {
    call.reply.answer(std::unexpected(std::move(*wrong)));
    return true;
  }
  if (command->local != nullptr) {
    ArgumentReader arguments(call.name, call.arguments);
    call.reply.answer(command->local(arguments));
    return true;
  }
  // The task owns the call; the channel is reached through the context, which outlives
  // every task it runs (its runtime is joined before it goes).
  context.run_task([&context, handler = command->daemon, call = std::move(call)]() mutable {
    // Built inside the task, from the call the lambda now owns; the caller's object has been moved
    // from by then. The lambda is mutable so that the reply can be moved out of it.
    ArgumentReader arguments(call.name, call.arguments);
    handler(context.channel(), arguments, std::move(call.reply));
  });
  return true;
}

std::string command_not_found_text(std::string_view name) { return "Command `" + std::string(name) + "` not found"; }

}  // namespace wrenbox_desktop_lib
