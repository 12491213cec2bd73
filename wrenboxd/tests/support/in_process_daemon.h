#pragma once

#include <memory>
#include <string>

#include "service.h"
#include "support/daemon_process.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_server/http2_server.h"

namespace wrenboxd::testing {

// The daemon's own service behind its own HTTP/2 server, in the test's process, over a
// store seeded as MailDaemon seeds it: what a test needs when it must read the service's
// counters, which a daemon in a child process keeps to itself. Clients reach it over
// loopback as they reach wrenboxd. The change queue is not started: its account's server
// is nowhere, and the tests that use this only read.
//
// Thread safety: used from the test's thread.
class InProcessDaemon {
 public:
  // The server's limits may be set, such as a small read size for a test whose client's
  // bytes must be read in several pieces.
  explicit InProcessDaemon(wrenbox_server::Http2Server::Limits limits = {});
  ~InProcessDaemon();
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  const std::string& address() const { return address_; }
  wrenbox_core::mail_store::MailStore& store() { return store_; }
  const WrenboxService& service() const { return *service_; }
  const wrenbox_server::Http2Server& server() const { return *server_; }

 private:
  TestHome home_;
  wrenbox_core::mail_store::MailStore store_;
  wrenbox_core::account_store::AccountStore accounts_;
  std::string address_;
  std::shared_ptr<WrenboxService> service_;
  std::unique_ptr<wrenbox_server::Http2Server> server_;
};

}  // namespace wrenboxd::testing
