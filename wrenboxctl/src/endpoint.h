#pragma once

#include <optional>
#include <string>

#include "wrenbox_core/error.h"

namespace wrenboxctl {

// The daemon's URL: the given endpoint (from --endpoint or WRENBOXD_ENDPOINT), else
// "http://" and the listen address of accounts.toml (its default when the file is
// absent). "http://" is put in front of a text that starts with neither "http://" nor
// "https://" (compared exactly). Reads the accounts file only when no endpoint is given,
// and never writes anything.
wrenbox_core::Result<std::string> resolve_endpoint(std::optional<std::string> endpoint);

// What a daemon-backed command does until the daemon client exists: resolve the endpoint
// (so a broken accounts file is still reported) and fail with a clear message.
wrenbox_core::Status daemon_client_missing(std::optional<std::string> endpoint);

}  // namespace wrenboxctl
