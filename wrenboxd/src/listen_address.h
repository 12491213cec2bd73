#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"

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

// Checks that the address can be bound right now, so that a bind failure is reported with
// the operating system's reason ("transport error" caused by, say, "Address already in
// use"); gRPC itself only says that it failed.
wrenbox_core::Status check_bindable(const ListenAddress& address);

}  // namespace wrenboxd
