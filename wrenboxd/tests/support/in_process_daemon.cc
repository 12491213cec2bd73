#include "support/in_process_daemon.h"

#include <gtest/gtest.h>

#include "interval_channel.h"
#include "listen_address.h"
#include "support/mail_daemon.h"

namespace wrenboxd::testing {

InProcessDaemon::InProcessDaemon(wrenbox_server::Http2Server::Limits limits)
    : store_(home_.data_dir() / "wrenbox.sqlite3", home_.data_dir() / "mail"),
      accounts_(home_.accounts_file()),
      address_(loopback(free_port())) {
  seed(store_, accounts_);
  wrenbox_core::sync::SyncEngine sync_engine(store_, accounts_);
  wrenbox_core::mutation_queue::MutationQueue mutation_queue(store_, sync_engine);
  auto [interval_sender, interval_receiver] = interval_channel(std::chrono::seconds(300));
  service_ = std::make_shared<WrenboxService>(ServiceParts{
      .mail_store = store_,
      .account_store = accounts_,
      .sync_engine = std::move(sync_engine),
      .mutation_queue = std::move(mutation_queue),
      .send_queue = wrenbox_core::send_queue::SendQueue(store_, accounts_),
      .interval_sender = std::move(interval_sender),
      .version = std::string(kVersion),
  });
  auto address = parse_listen_address(address_);
  EXPECT_TRUE(address) << address.error().chain_text();
  auto socket = listen_on(*address);
  EXPECT_TRUE(socket) << socket.error().chain_text();
  auto server = wrenbox_server::Http2Server::start(service_, std::move(*socket), limits);
  EXPECT_TRUE(server) << server.error().chain_text();
  server_ = std::move(*server);
}

InProcessDaemon::~InProcessDaemon() {
  if (server_) server_->stop();
}

}  // namespace wrenboxd::testing
