#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/files.h"

namespace wrenboxd {

// A numeric socket address the daemon listens on: an IPv4 or IPv6 address and a port.
//
// Thread safety: a value type.
struct ListenAddress {
  bool ipv6 = false;
  std::string host;  // canonical text, without brackets
  uint16_t port = 0;

  // "127.0.0.1:4477" or "[::1]:4477".
  std::string text() const;
  // Whether only this host can reach the address: 127.0.0.0/8, ::1, or an IPv4-mapped
  // IPv6 form of 127.0.0.0/8.
  bool is_loopback() const;
};

// Parses "a.b.c.d:port" or "[ipv6]:port". Host names are not resolved. Fails with "Invalid
// listen address `<text>`" caused by "invalid socket address syntax".
wrenbox_core::Result<ListenAddress> parse_listen_address(std::string_view text);

// A listening TCP socket on the address (non-blocking, close-on-exec), bound as a server
// is: a port in TIME_WAIT is free, a listening one is not. A failure is "transport error"
// caused by the operating system's reason ("Address already in use").
wrenbox_core::Result<wrenbox_core::UniqueFd> listen_on(const ListenAddress& address);

}  // namespace wrenboxd
