#include "endpoint.h"

namespace wrenboxctl {

wrenbox_core::Result<wrenbox_client::WrenboxClient> connect(std::optional<std::string> endpoint) {
  auto url = resolve_endpoint(std::move(endpoint));
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = wrenbox_client::WrenboxClient::connect(*url);
  if (!client) return std::unexpected(std::move(client.error()).context("Connecting to " + *url));
  return client;
}

}  // namespace wrenboxctl
