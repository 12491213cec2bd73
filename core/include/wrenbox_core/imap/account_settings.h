#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenbox_core::imap {

// What a backend is created from: general account settings and the server settings as
// text pairs. Server keys read: "server_hostname", "server_username", "server_port",
// "use_tls", "use_starttls", "use_condstore", "use_deflate", "timeout" (seconds),
// "server_password" or "server_password_command", "password_command_timeout" (seconds, 60
// when absent). Others ("offline_cache", "use_idle")
// are accepted and have no effect here. Unknown keys are ignored.
struct AccountSettings {
  std::string name;  // the account id; the account hash is taken over it
  std::string root_mailbox;
  std::string format = "imap";
  std::string identity;
  std::optional<std::string> display_name;
  std::vector<std::pair<std::string, std::string>> server_settings;
};

// Decides whether a mailbox path counts as subscribed; the default says yes to all.
using IsSubscribed = std::function<bool(std::string_view path)>;
bool default_is_subscribed(std::string_view path);

}  // namespace wrenbox_core::imap
