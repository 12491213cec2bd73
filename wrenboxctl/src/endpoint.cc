#include "endpoint.h"

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/paths.h"

namespace wrenboxctl {

wrenbox_core::Result<std::string> resolve_endpoint(std::optional<std::string> endpoint) {
  std::string text;
  if (endpoint) {
    text = std::move(*endpoint);
  } else {
    auto paths = wrenbox_core::paths::WrenboxPaths::discover();
    if (!paths) return std::unexpected(std::move(paths.error()));
    wrenbox_core::account_store::AccountStore store(paths->accounts_file);
    auto daemon = store.daemon_config();
    if (!daemon) return std::unexpected(std::move(daemon.error()));
    text = "http://" + daemon->listen_addr;
  }
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  return "http://" + text;
}

wrenbox_core::Result<wrenbox_client::WrenboxClient> connect(std::optional<std::string> endpoint) {
  auto url = resolve_endpoint(std::move(endpoint));
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = wrenbox_client::WrenboxClient::connect(*url);
  if (!client) return std::unexpected(std::move(client.error()).context("Connecting to " + *url));
  return client;
}

}  // namespace wrenboxctl
