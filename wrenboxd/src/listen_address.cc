/*
 * Parses numeric listen addresses, tells whether they are loopback, and opens listening sockets on
 * them. Parsing stores the host in the form inet_ntop writes, which the other functions convert
 * back to binary when they need it.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace wrenboxd {
namespace {

wrenbox_core::Error invalid(std::string_view text) {
  return wrenbox_core::Error("invalid socket address syntax")
      .context("Invalid listen address `" + std::string(text) + "`");
}

bool parse_port(std::string_view text, uint16_t& port) {
  // Five digits at most keeps the value within 99999, so from_chars cannot overflow and its result
  // needs no check. "65536" passes here and fails the range test below; "00080" gives 80.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::string ListenAddress::text() const { return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port); }

bool ListenAddress::is_loopback() const {
  if (!ipv6) {
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

wrenbox_core::Result<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:4477" the match is at index 4, so the host is the 3 characters from index 1 and
    // the port starts at index 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return wrenbox_core::fail(invalid(text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.ipv6 = true;
  } else {
    // An IPv6 address without brackets is split here too, but its host part then fails the AF_INET
    // conversion below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return wrenbox_core::fail(invalid(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned char binary[sizeof(in6_addr)];
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, std::string(host).c_str(), binary) != 1 || !parse_port(port, address.port)) {
    return wrenbox_core::fail(invalid(text));
  }
  char canonical[INET6_ADDRSTRLEN];
  ::inet_ntop(family, binary, canonical, sizeof canonical);
  // Different spellings of one address become the same text: "0:0:0:0:0:0:0:1" is stored as "::1".
  address.host = canonical;
  return address;
}

wrenbox_core::Result<wrenbox_core::UniqueFd> listen_on(const ListenAddress& address) {
  // Reads errno at the moment of the call, so it must directly follow the system call that failed.
  auto failure = [] {
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("transport error"));
  };
  wrenbox_core::UniqueFd socket(
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return failure();
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Large enough for either family and zeroed, so fields not set below stay 0; length tells bind
  // how much of it counts.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return failure();
  if (::listen(socket.get(), SOMAXCONN) != 0) return failure();
  return socket;
}

}  // namespace wrenboxd
