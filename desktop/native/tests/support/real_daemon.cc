/*
 * Brings up a daemon process for tests with one mail account and connects a gRPC stub to it. The
 * constructor goes step by step: it picks a free loopback port, writes the accounts file into the
 * private home, starts the process on that home and address, waits for it to answer, then
 * connects. sync_everything then works through that stub.
 */
#include "support/real_daemon.h"

#include <gtest/gtest.h>

#include "support/mail_servers.h"
#include "wrenbox_core/account_store.h"

namespace wrenbox_desktop_lib::testing {

namespace config = wrenbox_core::account_store;
namespace v1 = wrenbox::v1;

namespace {

config::AccountConfig desktop_account() {
  const auto& servers = wrenbox_core::testing::mail_servers();
  auto account = wrenbox_core::testing::harness_account(std::string(RealMailDaemon::kAccount));
  account.identity = std::string(RealMailDaemon::kIdentity);
  account.display_name = "Wren";
  // Port and security mode change together, because this port expects TLS from the first byte.
  account.smtp.server_port = servers.smtp_tls_port;
  account.smtp.security = config::SmtpSecurityConfig::tls;
  return account;
}

}  // namespace

RealMailDaemon::RealMailDaemon() : address_(wrenboxd::testing::loopback(wrenboxd::testing::free_port())) {
  const auto& servers = wrenbox_core::testing::mail_servers();
  config::AccountStoreFile file;
  file.accounts = {desktop_account()};
  // A constructor cannot hold ASSERT_TRUE, which returns from its function; a failed save is
  // recorded and construction goes on.
  EXPECT_TRUE(config::AccountStore(home_.accounts_file()).save_file(file));
  process_ = std::make_unique<wrenboxd::testing::DaemonProcess>(
      home_, std::vector<std::string>{"--listen", address_},
      wrenboxd::testing::DaemonProcess::Environment{{"SSL_CERT_FILE", servers.ca_file}});
  serving_ = wrenboxd::testing::wait_until_serving(address_);
  stub_ = wrenboxd::testing::connect(address_);
}

std::string RealMailDaemon::sync_everything() {
  v1::SyncRequest request;
  request.set_account_id(std::string(kAccount));
  request.set_mailbox("*");
  v1::SyncResponse response;
  grpc::ClientContext context;
  grpc::Status status = stub_->Sync(&context, request, &response);
  return status.ok() ? "" : status.error_message();
}

}  // namespace wrenbox_desktop_lib::testing
