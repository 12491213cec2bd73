// The account and server settings a backend is created from.

#include <fmt/format.h>

#include <chrono>

#include "backend_parts.h"
#include "wrenbox_core/process.h"

namespace wrenbox_core::imap {
namespace {

// Only these exact lower-case words count; "True" or "1" is an error that names the setting.
Result<bool> parse_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return fail(fmt::format("Invalid value `{}` for IMAP setting {}: expected true or false", value, key));
}

Result<uint64_t> parse_unsigned(std::string_view key, std::string_view value, uint64_t max) {
  auto number = parse_number(value);
  // The limit itself is allowed: with a max of 65535, "65535" passes and "65536" is refused.
  if (!number || *number > max) return fail(fmt::format("Invalid value `{}` for IMAP setting {}", value, key));
  return *number;
}

}  // namespace

bool default_is_subscribed(std::string_view) { return true; }

// Reads the settings into locals first and decides between them after the loop, so the result does
// not depend on which of two related keys comes first. A key that matches no branch is passed over
// without an error.
Result<std::unique_ptr<ImapBackend>> ImapBackend::create(const AccountSettings& settings, IsSubscribed is_subscribed,
                                                         EventCallback on_event) {
  auto server = std::make_unique<ServerSettings>();
  ConnectionOptions& c = server->connection;
  bool use_tls = true;
  bool use_starttls = false;
  std::optional<std::string> password;
  std::optional<std::string> password_command;
  std::chrono::seconds password_command_timeout = kDefaultPasswordCommandTimeout;
  for (const auto& [key, value] : settings.server_settings) {
    // Starts out as success. A branch that cannot parse its value stores the error here, and the
    // one check at the end of the loop body returns it.
    Status ok;
    auto set_bool = [&](bool& target) {
      auto parsed = parse_bool(key, value);
      if (parsed) target = *parsed;
      else ok = std::unexpected(parsed.error());
    };
    if (key == "server_hostname") c.host = value;
    else if (key == "server_username") c.username = value;
    else if (key == "server_port") {
      auto port = parse_unsigned(key, value, 65535);
      if (port) c.port = static_cast<uint16_t>(*port);
      else ok = std::unexpected(port.error());
    } else if (key == "use_tls") set_bool(use_tls);
    else if (key == "use_starttls") set_bool(use_starttls);
    else if (key == "use_condstore") set_bool(server->use_condstore);
    else if (key == "use_deflate") set_bool(c.use_deflate);
    else if (key == "timeout") {
      // The value is in seconds, so the limit is 365 days.
      auto seconds = parse_unsigned(key, value, 86400 * 365);
      if (seconds) c.timeout = std::chrono::seconds(*seconds);
      else ok = std::unexpected(seconds.error());
    } else if (key == "password_command_timeout") {
      auto seconds = parse_unsigned(key, value, 86400);
      if (seconds) password_command_timeout = std::chrono::seconds(*seconds);
      else ok = std::unexpected(seconds.error());
    } else if (key == "server_password") password = value;
    else if (key == "server_password_command") password_command = value;
    if (!ok) return std::unexpected(ok.error());
  }
  if (c.host.empty()) return fail("IMAP server_hostname is not configured");
  // use_starttls wins whatever use_tls says. With neither key set the defaults, false and true,
  // give implicit TLS; plain text needs use_tls set to false and no STARTTLS.
  c.security = use_starttls ? net::Security::starttls : use_tls ? net::Security::implicit : net::Security::none;
  // The command runs only after the whole loop, so a bad setting or a missing host fails before it
  // starts, and its timeout is known even if that key comes later. It wins over a stored password,
  // and when it fails creation fails: there is no fall back to server_password.
  if (password_command) {
    auto secret = run_password_command("IMAP", *password_command, password_command_timeout);
    if (!secret) return std::unexpected(secret.error());
    c.password = std::move(*secret);
  } else if (password) {
    c.password = *password;
  } else {
    return fail("No IMAP password is configured");
  }
  // Nothing has contacted the server yet; the connection is opened by the first operation that
  // needs one.
  return std::unique_ptr<ImapBackend>(
      new ImapBackend(settings, std::move(server), std::move(is_subscribed), std::move(on_event)));
}

}  // namespace wrenbox_core::imap
