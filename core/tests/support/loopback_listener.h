#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace wrenbox_core::testing {

// A loopback TCP port that takes connections into its backlog and never answers them:
// an IMAP or SMTP client there waits for a greeting until its time-out, and the test can
// ask afterwards whether anyone connected at all.
//
// Thread safety: construct and query on one thread.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Whether a connection is waiting (it is taken and closed).
  bool connected();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A socket listening on a loopback port that the kernel picked, for a fake server of a
// test; aborts the test process when none can be had.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
};
LoopbackSocket listen_on_loopback(int backlog);
// A connection to a loopback port; -1 when nothing listens there.
int connect_to_loopback(uint16_t port);

// What a relay does with the bytes a client sent, once they went on to the server (the
// socket of the relay's connection to it, and the bytes): goes on (true), or ends the
// connection there (false).
using ClientBytes = std::function<bool(int server, std::string_view bytes)>;
// Relays each connection the listener takes to the loopback port byte for byte, one after
// another, until the listener is shut down. `watch` (when given) makes, for each
// connection, what sees its client's bytes. For a fake server in front of a real one.
void relay_connections(int listener, uint16_t port, const std::function<ClientBytes()>& watch = {});

// Polls the condition every few milliseconds until it holds or the limit passes; whether
// it held. For waiting on work done by other threads or processes, never for timing.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace wrenbox_core::testing
