#include "daemon.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "instance_lock.h"
#include "interval_channel.h"
#include "listen_address.h"
#include "periodic.h"
#include "service.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_server/server.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;
using wrenbox_core::Error;
using wrenbox_core::fail;
using wrenbox_core::Status;

// Serves the service on the address until a stop signal, then drains: no new connections
// or calls, the calls in progress run to their end and send their replies.
Status serve(const ListenAddress& address, std::shared_ptr<WrenboxService> service, ShutdownSignal& signals) {
  // gRPC reports a failed bind without its reason; find the reason first.
  if (auto bindable = check_bindable(address); !bindable) return bindable;
  wrenbox_server::WrenboxServer router(std::move(service));
  grpc::ServerBuilder builder;
  wrenbox_server::WrenboxServer::configure(builder);
  int bound_port = 0;
  builder.AddListeningPort(address.text(), grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterCallbackGenericService(&router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    return fail(Error("the server could not listen on " + address.text()).context("transport error"));
  }
  signals.arm();
  signals.wait();
  server->Shutdown();
  server->Wait();
  return {};
}

}  // namespace

void initialize_logging() {
  log::initialize_logging();
  wrenbox_server::forward_library_logs();
}

Status run_daemon(const Cli& cli, ShutdownSignal& signals) {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths) return fail(paths.error());
  if (auto made = paths->ensure(); !made) return made;
  // Before anything reads or recovers state in the data directory.
  auto instance = InstanceLock::acquire(paths->data_dir);
  if (!instance) return fail(instance.error());

  wrenbox_core::account_store::AccountStore account_store(paths->accounts_file);
  auto config = account_store.daemon_config();
  if (!config) return fail(config.error());
  const std::string listen_text = cli.listen.value_or(config->listen_addr);
  auto address = parse_listen_address(listen_text);
  if (!address) return fail(address.error());

  log::info("daemon", "Config path: {}", paths->accounts_file.string());
  log::info("daemon", "Database path: {}", paths->database_file.string());
  log::info("daemon", "Raw mail path: {}", paths->mail_dir.string());
  log::info("daemon", "Starting wrenboxd version {} on {}", kVersion, address->text());

  // The mail store, the synchronisation engine, the mutation queue and the send queue
  // are built here once they exist; until then the periodic passes have no work to run.
  PeriodicPass sync_all_inboxes = [] { return Status{}; };
  PeriodicPass flush_outbox = [] { return Status{}; };

  auto [interval_sender, flush_receiver] = interval_channel(config->sync_interval.to_chrono());
  IntervalReceiver sync_receiver = flush_receiver;
  PeriodicTask sync_task = spawn_periodic_sync(std::move(sync_all_inboxes), std::move(sync_receiver));
  PeriodicTask flush_task = spawn_periodic_outbox_flush(std::move(flush_outbox), std::move(flush_receiver));

  auto service =
      std::make_shared<WrenboxService>(std::move(account_store), std::move(interval_sender), std::string(kVersion));
  if (auto served = serve(*address, std::move(service), signals); !served) return served;
  log::info("daemon", "wrenboxd stopped");
  return {};
}

}  // namespace wrenboxd
