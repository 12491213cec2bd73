#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace wrenbox_core::testing {

// A scripted fake name server that never answers: a UDP socket on port 53 of a loopback
// address of its own (127.x.y.z, so that tests running at once do not meet) that takes
// every query and replies to none. No real resolver stays silent on demand. The system's
// resolver finds a name server only in /etc/resolv.conf, on port 53, so a program is
// pointed at this one by running it through launcher(): in a mount namespace of its own
// whose /etc/resolv.conf names this server (root only, as the test harness runs).
//
// Thread safety: construct and query on one thread.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // False (with why()) when the server or the launcher cannot be had here.
  bool usable() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Queries received so far.
  std::size_t queries();
  // A program by its path and arguments that runs the command line after them with this
  // server as its only name server, the resolver told to wait long for it.
  std::vector<std::string> launcher() const;

 private:
  TempDir dir_;
  std::filesystem::path resolv_conf_;
  std::string why_;
  int fd_ = -1;
  std::size_t queries_ = 0;
};

}  // namespace wrenbox_core::testing
