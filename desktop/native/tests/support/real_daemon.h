#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/daemon_process.h"
#include "wrenbox/v1/wrenbox.grpc.pb.h"

namespace wrenbox_desktop_lib::testing {

// The real wrenboxd with one account on the test harness's real Dovecot (IMAPS) and SMTP
// server (implicit TLS), in a private set of user directories. The daemon trusts the
// harness's CA through SSL_CERT_FILE, as it would trust a system CA. Mail is put on the
// server with the independent IMAP client before the daemon is asked to sync.
//
// Thread safety: used from the test's thread.
class RealMailDaemon {
 public:
  static constexpr std::string_view kAccount = "wren";
  static constexpr std::string_view kIdentity = "Wren Tester <wren@localhost>";

  // Writes the accounts file and starts the daemon; serving() says whether it answers.
  RealMailDaemon();

  bool serving() const { return serving_; }
  const wrenboxd::testing::TestHome& home() const { return home_; }
  wrenboxd::testing::DaemonProcess& process() { return *process_; }
  wrenbox::v1::Wrenbox::Stub& stub() { return *stub_; }
  // "http://127.0.0.1:<port>", the form WRENBOXD_ENDPOINT takes.
  std::string endpoint() const { return "http://" + address_; }

  // Syncs every mailbox of the account through the daemon; the error text on failure.
  std::string sync_everything();

 private:
  wrenboxd::testing::TestHome home_;
  std::string address_;
  std::unique_ptr<wrenboxd::testing::DaemonProcess> process_;
  std::unique_ptr<wrenbox::v1::Wrenbox::Stub> stub_;
  bool serving_ = false;
};

}  // namespace wrenbox_desktop_lib::testing
