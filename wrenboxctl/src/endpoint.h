#pragma once

#include <optional>
#include <string>

#include "wrenbox_client/client.h"
#include "wrenbox_core/error.h"

namespace wrenboxctl {

// The daemon's URL from the endpoint of --endpoint or WRENBOXD_ENDPOINT, else from the
// accounts file: the rule the desktop program follows too.
using wrenbox_client::resolve_endpoint;

// The first step of every command that talks to the daemon: resolve the endpoint and open
// the connection at once. A failed connection is reported as "Connecting to " and the URL,
// with the transport's reason beneath; errors of the accounts file come unchanged.
wrenbox_core::Result<wrenbox_client::WrenboxClient> connect(std::optional<std::string> endpoint);

// The reply of a call, or the call's status as the command's error, with no context of
// its own: the report then begins with the status's display text.
template <typename Reply>
wrenbox_core::Result<Reply> reply_of(wrenbox_client::CallResult<Reply> result) {
  if (!result) return std::unexpected(result.error().to_error());
  return std::move(*result);
}

}  // namespace wrenboxctl
