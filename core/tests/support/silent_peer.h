#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace wrenbox_core::testing {

// A scripted fake server that has gone silent: it accepts every connection on a loopback
// port and never sends a byte, so an IMAP or SMTP client there waits for a greeting. No
// real server does that on demand. The test counts the connections it took and, with
// release(), closes them all (and every later one at once): the client then sees its
// connection closed, without waiting out its own time-out.
//
// Thread safety: every member may be called from any thread; the peer accepts on its own.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections();
  // Waits until at least `count` connections were accepted (or 60 s passed); whether they were.
  bool wait_for_connections(std::size_t count);
  // Closes the connections held and every later one as soon as it is accepted.
  void release();

 private:
  void accept_connections();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;  // guards held_, accepted_ and released_
  std::condition_variable accepted_changed_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace wrenbox_core::testing
