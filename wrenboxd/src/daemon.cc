#include "daemon.h"

#include <cstdlib>
#include <string_view>

#include "instance_lock.h"
#include "interval_channel.h"
#include "listen_address.h"
#include "periodic.h"
#include "serving_limits.h"
#include "service.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/net/stop.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/send_queue/send_queue.h"
#include "wrenbox_core/sync/sync_engine.h"
#include "wrenbox_proto/decode.h"
#include "wrenbox_server/http2_server.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;
using wrenbox_core::Error;
using wrenbox_core::fail;
using wrenbox_core::Status;

// Serves the service on the address until a stop signal, then drains: no new connections
// or calls, the calls in progress run to their end (their mail connections cut) and send
// their replies.
Status serve(const ListenAddress& address, std::shared_ptr<WrenboxService> service,
             const wrenbox_server::Http2Server::Limits& limits, std::chrono::milliseconds stop_grace,
             ShutdownSignal& signals) {
  // A failed bind is reported with its reason.
  auto socket = listen_on(address);
  if (!socket) return fail(socket.error());
  auto server = wrenbox_server::Http2Server::start(std::move(service), std::move(*socket), limits);
  if (!server) return fail(server.error());
  signals.arm();
  signals.wait();
  // Work blocked on a slow or silent mail server would hold the drain below for as long as
  // that server likes: cut every mail connection now and bound the answers that decide a
  // record by the grace (net/stop.h), so calls in progress end and record their outcome.
  wrenbox_core::net::stop_mail_work(stop_grace);
  (*server)->stop();
  return {};
}

// The daemon has no authentication of its own: anyone who can connect reads and sends
// every account's mail. Serving beyond this host takes the user's explicit consent.
constexpr const char* kAllowNonLoopbackVariable = "WRENBOXD_ALLOW_NON_LOOPBACK";

bool non_loopback_allowed() {
  const char* value = std::getenv(kAllowNonLoopbackVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// A periodic pass reports only its failure.
template <typename Value>
Status as_status(const wrenbox_core::Result<Value>& result) {
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

void initialize_logging() {
  log::initialize_logging();
  wrenbox_proto::forward_library_logs();
}

Status run_daemon(const Cli& cli, ShutdownSignal& signals) {
  auto limits = serving_limits(raise_descriptor_limit());
  if (!limits) return fail(limits.error());
  auto stop_grace = mail_stop_grace();
  if (!stop_grace) return fail(stop_grace.error());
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
  const bool exposed = !address->is_loopback();
  if (exposed && !non_loopback_allowed()) {
    return fail(Error("Refusing to serve on a non-loopback address without authentication: " + address->text()));
  }

  wrenbox_core::mail_store::MailStore mail_store(*paths);
  if (auto initialized = mail_store.initialize(); !initialized) return initialized;

  log::info("daemon", "Config path: {}", paths->accounts_file.string());
  wrenbox_core::account_store::warn_ignored_account_blocks(account_store);
  log::info("daemon", "Database path: {}", mail_store.database_file().string());
  log::info("daemon", "Raw mail path: {}", mail_store.mail_dir().string());
  log::info("daemon", "Starting wrenboxd version {} on {}", kVersion, address->text());
  if (exposed) {
    log::warn("daemon", "Serving every account's mail without authentication to anyone who can reach {} ({}=1)",
              address->text(), kAllowNonLoopbackVariable);
  }

  wrenbox_core::sync::SyncEngine sync_engine(mail_store, account_store);
  wrenbox_core::mutation_queue::MutationQueue mutation_queue(mail_store, sync_engine);
  if (auto started = mutation_queue.start(); !started) return started;
  // Copies share each account's SMTP session lock: one session per account at a time.
  wrenbox_core::send_queue::SendQueue send_queue(mail_store, account_store);
  if (auto started = send_queue.start(); !started) return started;

  auto [interval_sender, flush_receiver] = interval_channel(config->sync_interval.to_chrono());
  IntervalReceiver sync_receiver = flush_receiver;
  // Each account's part of a periodic pass runs on its own: a silent server holds back no
  // other account.
  PeriodicTask sync_task = spawn_periodic_sync(
      [sync_engine] { return sync_engine.account_ids(); },
      [sync_engine](const std::string& account_id) { return as_status(sync_engine.sync(account_id, std::nullopt)); },
      std::move(sync_receiver));
  PeriodicTask flush_task = spawn_periodic_outbox_flush(
      [send_queue] { return send_queue.accounts_to_flush(); },
      [send_queue](const std::string& account_id) { return as_status(send_queue.flush_listed(account_id)); },
      std::move(flush_receiver));

  auto service = std::make_shared<WrenboxService>(ServiceParts{
      .mail_store = std::move(mail_store),
      .account_store = std::move(account_store),
      .sync_engine = std::move(sync_engine),
      .mutation_queue = mutation_queue,
      .send_queue = std::move(send_queue),
      .interval_sender = std::move(interval_sender),
      .version = std::string(kVersion),
  });
  if (auto served = serve(*address, std::move(service), *limits, *stop_grace, signals); !served) return served;
  // No request can queue a change any more: let the operations the workers are carrying
  // out record their outcome, so that none stays "running" and is replayed at the next
  // start after it already happened on the server.
  mutation_queue.stop();
  log::info("daemon", "wrenboxd stopped");
  return {};
}

}  // namespace wrenboxd
