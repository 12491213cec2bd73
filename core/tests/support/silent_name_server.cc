#include "support/silent_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "wrenbox_core/process.h"

namespace wrenbox_core::testing {

SilentNameServer::SilentNameServer() : resolv_conf_(dir_ / "resolv.conf") {
  // The launcher needs a mount namespace; say so instead of failing later in the child.
  auto probe = run_process({"unshare", "--mount", "true"});
  if (!probe || !probe->succeeded()) {
    why_ = "cannot make a mount namespace here (unshare --mount): " +
           (probe ? probe->standard_error : probe.error().message());
    return;
  }
  std::random_device device;
  for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0x7f000000u | (device() & 0xfffffeu) | 1u);  // 127.x.y.z, z odd
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      // Long waits and many tries: a lookup that heeds no stop holds the program for minutes.
      std::ofstream(resolv_conf_) << "nameserver " << text << "\noptions timeout:30 attempts:5\n";
      return;
    }
    why_ = std::string("binding a UDP socket to port 53 failed: ") + std::strerror(errno);
    ::close(fd);
  }
  if (why_.empty()) why_ = std::string("making a UDP socket failed: ") + std::strerror(errno);
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SilentNameServer::queries() {
  char buffer[512];
  while (fd_ >= 0 && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++queries_;
  return queries_;
}

std::vector<std::string> SilentNameServer::launcher() const {
  // The bind mount stays inside the new namespace (private propagation); "$0" is the
  // file, "$@" the command line.
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv_conf_.string()};
}

}  // namespace wrenbox_core::testing
