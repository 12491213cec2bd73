#include <cstdio>

#include "commands.h"
#include "entry.h"
#include "table.h"
#include "wrenbox_core/daemon_service.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/text.h"

namespace wrenboxctl {
namespace {

namespace service = wrenbox_core::daemon_service;
using wrenbox_core::Status;

void print_service_info(const service::ServiceInfo& info) {
  print_text("manager: " + std::string(info.manager) + "\n");
  print_text("label: " + std::string(info.label) + "\n");
  print_text("path: " + wrenbox_core::to_valid_utf8(info.path.native()) + "\n");
  print_text(std::string("installed: ") + (info.installed ? "true" : "false") + "\n");
}

Status print_result(const wrenbox_core::Result<service::ServiceInfo>& info) {
  if (!info) return std::unexpected(info.error());
  print_service_info(*info);
  return {};
}

Status print_word_after(const Status& done, std::string_view word) {
  if (!done) return done;
  print_text(std::string(word) + "\n");
  return {};
}

Status service_status() {
  auto info = service::service_info();
  if (!info) return std::unexpected(std::move(info.error()));
  print_service_info(*info);
  print_text("\n");
  if (auto text = service::status_text()) {
    print_text(*text);
  } else {
    print_text("status unavailable: " + text.error().chain_text() + "\n");
  }
  return {};
}

// Each daemon subcommand; health and version need the daemon, the rest only the service
// manager, so they work whether or not a daemon runs.
struct DaemonCommand {
  std::optional<std::string>& endpoint;

  Status operator()(const DaemonCommands::Health&) const {
    return one_call(std::move(endpoint), &wrenbox_client::WrenboxClient::health, wrenbox::v1::HealthRequest(),
                    [](const wrenbox::v1::HealthResponse& reply) { print_text(reply.status() + "\n"); });
  }
  Status operator()(const DaemonCommands::Version&) const {
    return one_call(std::move(endpoint), &wrenbox_client::WrenboxClient::get_version,
                    wrenbox::v1::GetVersionRequest(),
                    [](const wrenbox::v1::GetVersionResponse& reply) { print_text(reply.version() + "\n"); });
  }
  Status operator()(const DaemonCommands::InstallService& install) const {
    auto paths = wrenbox_core::paths::WrenboxPaths::discover();
    if (!paths) return std::unexpected(std::move(paths.error()));
    return print_result(service::install(*paths, install.start));
  }
  Status operator()(const DaemonCommands::UninstallService& uninstall) const {
    return print_result(service::uninstall(!uninstall.no_stop));
  }
  Status operator()(const DaemonCommands::Start&) const { return print_word_after(service::start(), "started"); }
  Status operator()(const DaemonCommands::Stop&) const { return print_word_after(service::stop(), "stopped"); }
  Status operator()(const DaemonCommands::Restart&) const { return print_word_after(service::restart(), "restarted"); }
  Status operator()(const DaemonCommands::ServiceStatus&) const { return service_status(); }
};

}  // namespace

Status run_daemon(DaemonCommands command, std::optional<std::string> endpoint) {
  return std::visit(DaemonCommand{endpoint}, command.value);
}

}  // namespace wrenboxctl
