#pragma once

#include <expected>
#include <string>
#include <string_view>

// Where the desktop program looks for the daemon: an "http://host:port" URL taken from
// WRENBOXD_ENDPOINT or from the accounts file, and its translation into a target gRPC C++
// can dial.
namespace wrenbox_desktop_lib {

// The endpoint, or the error text of the accounts file that should have given it.
using EndpointResult = std::expected<std::string, std::string>;

// The endpoint, found afresh on every call the way the control program finds it: from
// WRENBOXD_ENDPOINT, the value itself when it starts with "http://" or "https://" (bytes
// compared exactly), else "http://" followed by the value; when the variable is unset or
// not UTF-8, "http://" and the listen address of accounts.toml (the default address when
// the file is absent). A file that cannot be read fails with its error chain.
EndpointResult endpoint();

// The same rule on a given value; nullptr stands for an unset variable.
EndpointResult endpoint_from(const char* value);

// The gRPC target for an endpoint ("dns:///host:port"; port 80 when the URL has none), or
// the error text "Invalid daemon endpoint <endpoint>: <reason>". The daemon serves only
// cleartext gRPC, so an "https://" endpoint is refused rather than dialled in cleartext
// behind the user's back. A path, query or fragment after the authority is ignored.
std::expected<std::string, std::string> grpc_target(std::string_view endpoint);

}  // namespace wrenbox_desktop_lib
