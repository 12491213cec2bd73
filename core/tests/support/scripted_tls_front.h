#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace wrenbox_core::testing {

struct MailServers;

// A scripted fake server's TLS side, for faults that only a connection under TLS shows and
// that no real server produces on demand (a connection cut in the middle of a TLS session).
// It accepts one connection on a loopback port, completes the TLS handshake as "localhost"
// with the certificate of the test servers (which test processes trust), and relays the
// plaintext to and from a ScriptedPeer on `peer_port`, which plays the protocol. When the
// peer closes its end, the front ends the client's connection as `ending` says, never with
// a TLS close_notify: the client sees its TLS session cut short, as when a server or a
// middlebox drops the connection.
//
// Thread safety: construct and destroy on the test thread; the front runs on its own.
class ScriptedTlsFront {
 public:
  enum class Ending {
    kClose,  // the TCP connection closed in order (FIN): an "unexpected EOF" to TLS
    kReset,  // the TCP connection reset (RST)
  };

  ScriptedTlsFront(const MailServers& servers, uint16_t peer_port, Ending ending = Ending::kClose);
  ~ScriptedTlsFront();
  ScriptedTlsFront(const ScriptedTlsFront&) = delete;
  ScriptedTlsFront& operator=(const ScriptedTlsFront&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serve();

  std::string certificate_file_;
  std::string key_file_;
  uint16_t peer_port_ = 0;
  Ending ending_ = Ending::kClose;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace wrenbox_core::testing
