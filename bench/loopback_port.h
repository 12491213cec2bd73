// A listening socket's free port on loopback, for the benchmarks' own servers and relays.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace wrenbox_bench {

// Binds the socket to a free port on 127.0.0.1 and gives the port.
inline uint16_t bind_loopback(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace wrenbox_bench
