#include "serving_limits.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/log.h"
#include "wrenbox_core/net/stop.h"

namespace wrenboxd {
namespace {

using wrenbox_core::Error;
using wrenbox_core::fail;

// The variable's value when it is set: a whole number from 1 to INT32_MAX.
wrenbox_core::Result<std::optional<int64_t>> setting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 1 || number > INT32_MAX) {
    return fail(Error("expected a whole number from 1 to " + std::to_string(INT32_MAX))
                    .context("Invalid " + std::string(variable) + " `" + std::string(text) + "`"));
  }
  return number;
}

wrenbox_core::Status set_milliseconds(const char* variable, std::chrono::milliseconds& limit) {
  auto value = setting(variable);
  if (!value) return fail(value.error());
  if (*value) limit = std::chrono::milliseconds(**value);
  return {};
}

}  // namespace

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

wrenbox_core::Result<wrenbox_server::Http2Server::Limits> serving_limits(rlim_t descriptor_limit) {
  wrenbox_server::Http2Server::Limits limits;
  const rlim_t reserved = descriptor_limit > 2 * kReservedDescriptors ? kReservedDescriptors : descriptor_limit / 2;
  // An unlimited hard limit still leaves a count that a size holds.
  limits.max_connections = static_cast<std::size_t>(std::min<rlim_t>(descriptor_limit - reserved, INT32_MAX));
  auto connections = setting("WRENBOXD_MAX_CONNECTIONS");
  if (!connections) return fail(connections.error());
  if (*connections) limits.max_connections = static_cast<std::size_t>(**connections);
  if (auto set = set_milliseconds("WRENBOXD_HANDSHAKE_TIMEOUT_MS", limits.handshake_timeout); !set) return fail(set.error());
  if (auto set = set_milliseconds("WRENBOXD_IDLE_TIMEOUT_MS", limits.idle_timeout); !set) return fail(set.error());
  if (auto set = set_milliseconds("WRENBOXD_BODY_TIMEOUT_MS", limits.body_timeout); !set) return fail(set.error());
  if (auto set = set_milliseconds("WRENBOXD_STOP_PATIENCE_MS", limits.stop_patience); !set) return fail(set.error());
  wrenbox_core::logging::debug("daemon", "Serving at most {} connections at once", limits.max_connections);
  return limits;
}

wrenbox_core::Result<std::chrono::milliseconds> mail_stop_grace() {
  std::chrono::milliseconds grace = wrenbox_core::net::kDefaultStopGrace;
  if (auto set = set_milliseconds("WRENBOXD_STOP_GRACE_MS", grace); !set) return fail(set.error());
  return grace;
}

}  // namespace wrenboxd
