#include "entry.h"

#include <cstdio>

#include "commands.h"
#include "table.h"
#include "wrenbox_proto/decode.h"
#include "wrenbox_core/log.h"

namespace wrenboxctl {

void initialize_logging() {
  wrenbox_core::logging::initialize_logging();
  wrenbox_proto::forward_library_logs();
}

namespace {

// One arm per command; the endpoint moves into the one handler that needs it.
struct Dispatch {
  Endpoint endpoint;

  wrenbox_core::Status operator()(Commands::Config& c) { return run_config(std::move(c.command)); }
  wrenbox_core::Status operator()(Commands::Daemon& c) { return run_daemon(std::move(c.command), take()); }
  wrenbox_core::Status operator()(Commands::Accounts&) { return run_accounts(take()); }
  wrenbox_core::Status operator()(Commands::Sync& c) { return run_sync(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Mailboxes& c) { return run_mailboxes(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Messages& c) { return run_messages(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Inbox& c) { return run_inbox(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Show& c) { return run_show(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Flags& c) { return run_flags(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Copy& c) { return run_copy(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Move& c) { return run_move(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Delete& c) { return run_delete(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Operations& c) { return run_operations(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::RetryOperation& c) {
    return run_retry_operation(std::move(c.args), take());
  }
  wrenbox_core::Status operator()(Commands::Send& c) { return run_send(std::move(c.args), take()); }
  wrenbox_core::Status operator()(Commands::Outbox& c) { return run_outbox(std::move(c.command), take()); }

  Endpoint take() { return std::move(endpoint); }
};

}  // namespace

wrenbox_core::Status run(Cli cli) { return std::visit(Dispatch{std::move(cli.endpoint)}, cli.command.value); }

std::string error_report(const wrenbox_core::Error& error) { return "Error: " + error.chain_text() + "\n"; }

int main(int argc, char** argv) {
  initialize_logging();
  Cli cli = Cli::parse(argc, argv);
  wrenbox_core::Status status = run(std::move(cli));
  wrenbox_core::Status output = finish_standard_output();
  if (status) status = std::move(output);
  if (status) return 0;
  std::string report = error_report(status.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace wrenboxctl
