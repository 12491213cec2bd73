#include "wrenbox_core/account_config.h"

#include <fmt/format.h>

#include "wrenbox_core/text.h"

namespace wrenbox_core::account_store {

std::string_view smtp_security_name(SmtpSecurityConfig security) {
  switch (security) {
    case SmtpSecurityConfig::automatic:
      return "auto";
    case SmtpSecurityConfig::start_tls:
      return "start-tls";
    case SmtpSecurityConfig::tls:
      return "tls";
    case SmtpSecurityConfig::none:
      return "none";
  }
  return "tls";
}

std::optional<SmtpSecurityConfig> parse_smtp_security_name(std::string_view name) {
  for (auto security : {SmtpSecurityConfig::automatic, SmtpSecurityConfig::start_tls, SmtpSecurityConfig::tls,
                        SmtpSecurityConfig::none}) {
    if (smtp_security_name(security) == name) return security;
  }
  return std::nullopt;
}

std::string_view password_source_kind_name(PasswordSource::Kind kind) {
  return kind == PasswordSource::Kind::command ? "command" : "raw";
}

std::optional<PasswordSource::Kind> parse_password_source_kind(std::string_view name) {
  if (name == "raw") return PasswordSource::Kind::raw;
  if (name == "command") return PasswordSource::Kind::command;
  return std::nullopt;
}

Status AccountConfig::validate() const {
  if (is_blank(id)) return fail("Account id cannot be empty");
  // The id becomes a folder name under the mail tree: it must not be able to point
  // anywhere else.
  if (!is_safe_path_component(id)) {
    return fail(
        "Account id cannot be used as a folder name: it must not be \".\" or \"..\" or contain \"/\", NUL or "
        "control characters");
  }
  if (is_blank(identity)) return fail("Account identity cannot be empty");
  if (is_blank(imap.server_hostname)) return fail("IMAP server hostname cannot be empty");
  if (is_blank(imap.server_username)) return fail("IMAP username cannot be empty");
  if (!imap.server_password) return fail("IMAP requires server_password or server_password_command");
  if (is_blank(smtp.server_hostname)) return fail("SMTP server hostname cannot be empty");
  if (is_blank(smtp.server_username)) return fail("SMTP username cannot be empty");
  if (smtp.require_auth && !smtp.server_password) {
    return fail("SMTP requires server_password or server_password_command");
  }
  return {};
}

AccountConfig AccountConfig::new_imap_smtp(std::string id, std::string identity, std::string server,
                                           std::string username, PasswordSource password) {
  AccountConfig account;
  account.id = std::move(id);
  account.identity = std::move(identity);
  account.imap.server_hostname = server;
  account.imap.server_username = username;
  account.imap.server_password = password;
  account.smtp.server_hostname = std::move(server);
  account.smtp.server_username = std::move(username);
  account.smtp.server_password = std::move(password);
  return account;
}

Status DaemonConfig::validate() const {
  if (sync_interval.seconds < kMinSyncIntervalSeconds) {
    return fail(fmt::format("Inbox fetch interval must be at least {} second", kMinSyncIntervalSeconds));
  }
  if (sync_interval > Duration::from_seconds(kMaxSyncIntervalSeconds)) {
    return fail(fmt::format("Inbox fetch interval cannot exceed {} seconds", kMaxSyncIntervalSeconds));
  }
  return {};
}

}  // namespace wrenbox_core::account_store
