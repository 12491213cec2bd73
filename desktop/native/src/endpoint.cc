/*
 * Finds the daemon's endpoint and turns it into a target string for gRPC. endpoint() reads the
 * environment variable and hands it to endpoint_from, which leaves the choice of the final value
 * to the client library. grpc_target is a separate step that validates an http URI and keeps just
 * its host and port. Failures come back as text in the unexpected value.
 */
#include "wrenbox_desktop/endpoint.h"

#include <cstdlib>
#include <string_view>

#include "wrenbox_client/client.h"
#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

std::unexpected<std::string> invalid(std::string_view endpoint, std::string_view reason) {
  return std::unexpected("Invalid daemon endpoint " + wrenbox_core::to_valid_utf8(endpoint) + ": " +
                         std::string(reason));
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Printable ASCII without the space: anything else cannot appear in a URI unescaped.
bool is_uri_char(char c) { return c > ' ' && c < 0x7f; }

// Splits "host[:port]" into the host as gRPC wants it and the port; false when either part
// is malformed.
bool split_authority(std::string_view authority, std::string& host, std::string_view& port) {
  // Keeps the leading colon, so "host" (empty rest, port 80) stays distinct from "host:" (a colon
  // with no port, refused).
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const auto inner = authority.substr(1, close - 1);
    for (char c : inner) {
      if (!is_ipv6_char(c)) return false;
    }
    // The brackets stay in the host, which keeps the address's colons apart from the port's:
    // "[::1]:8080" gives "[::1]" and ":8080".
    host = std::string(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    const auto name = authority.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!is_host_char(c)) return false;
    }
    host = std::string(name);
    // substr throws when asked to start at npos, hence the test. An IPv6 address without brackets
    // fails further down: "fe80::1" leaves "::1", whose port ":1" is not all digits.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) {
    port = "80";
    return true;
  }
  if (!rest.starts_with(':')) return false;
  port = rest.substr(1);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

EndpointResult endpoint_from(const char* value) {
  std::optional<std::string> given;
  // An unset variable and one that is not valid UTF-8 both reach the resolver as no value given.
  if (value != nullptr && wrenbox_core::is_valid_utf8(value)) given = value;
  auto resolved = wrenbox_client::resolve_endpoint(std::move(given));
  if (!resolved) return std::unexpected(wrenbox_core::to_valid_utf8(resolved.error().chain_text()));
  return std::move(*resolved);
}

EndpointResult endpoint() { return endpoint_from(std::getenv("WRENBOXD_ENDPOINT")); }

std::expected<std::string, std::string> grpc_target(std::string_view endpoint) {
  // Tested first so that https gets its own explanation rather than the general "invalid URI".
  if (endpoint.starts_with(kHttps)) {
    return invalid(endpoint, "https is not supported: the daemon serves cleartext gRPC only, use an http:// endpoint");
  }
  if (!endpoint.starts_with(kHttp)) return invalid(endpoint, "invalid URI");
  for (char c : endpoint) {
    if (!is_uri_char(c)) return invalid(endpoint, "invalid URI");
  }
  const auto rest = endpoint.substr(kHttp.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  std::string_view port;
  if (authority.find('@') != std::string_view::npos || !split_authority(authority, host, port)) {
    return invalid(endpoint, "invalid URI");
  }
  return "dns:///" + host + ":" + std::string(port);
}

}  // namespace wrenbox_desktop_lib
