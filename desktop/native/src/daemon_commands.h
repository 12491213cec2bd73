/*
 * Gives the daemon-backed commands one shared signature, so the table in dispatcher.cc can hold a
 * pointer to any of them as a Handler and dispatch_command can start one without knowing which it
 * is. That call happens inside a task on the context's runtime. The channel and the reader are
 * only borrowed, while the reply is passed by value and moved in, so the duty to answer passes to
 * the command.
 */
#pragma once

#include "wrenbox_desktop/arguments.h"
#include "wrenbox_desktop/command_reply.h"
#include "wrenbox_desktop/daemon_channel.h"

// The daemon-backed commands. Each reads its arguments (stopping at the first that cannot
// be read, before any client is taken), takes a client on the shared channel, starts its
// RPC and returns; the reply answers when the RPC completes.
namespace wrenbox_desktop_lib::daemon_commands {

using Handler = void (*)(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);

// The reader is a local of the dispatching task and is gone once the command returns, possibly
// with the RPC still running, so whatever the completion needs must be kept elsewhere. A command
// declared here can be called by name only once it has a row in kCommands.
void daemon_status(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void get_daemon_settings(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void save_daemon_settings(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_accounts(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_mailboxes(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_messages(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_threads(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void get_thread(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void get_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void sync_mail(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void set_message_flags(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void copy_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void move_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void delete_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_pending_operations(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void retry_pending_operation(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void enqueue_send(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void list_outbox(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void flush_outbox(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);
void delete_outbox_message(DaemonChannel& channel, ArgumentReader& arguments, CommandReply reply);

}  // namespace wrenbox_desktop_lib::daemon_commands
