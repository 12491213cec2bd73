#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"

// The one text a failed command hands the front-end, which shows it as it comes.
namespace wrenbox_desktop_lib {

// A failed RPC: the status and the metadata entries that came with it (the reply's
// initial and trailing metadata; none for a status made on this side).
struct RpcFailure {
  grpc::Status status;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// "InvalidArgument", "Unavailable", ... by code number.
std::string_view status_code_name(grpc::StatusCode code);

// The status display text: `status: <code name>, message: "<escaped message>", details:
// [<bytes>], metadata: {"<key>": "<value>", ...}`.
std::string display_error(const RpcFailure& failure);

// A local error's outermost text alone, as valid UTF-8 (paths may hold any bytes).
std::string display_error(const wrenbox_core::Error& error);

}  // namespace wrenbox_desktop_lib
