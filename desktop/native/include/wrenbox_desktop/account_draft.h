#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The account form the settings window sends to save_account_settings. Reading a draft
// only checks its shape (keys, JSON types, port range); texts stay exactly as sent. What
// the values mean is the settings editor's business.
//
// Thread safety: value types and pure functions.
namespace wrenbox_desktop_lib {

struct ImapSettingsDraft {
  std::string server_hostname;
  std::string server_username;
  uint16_t server_port = 0;
  bool use_tls = false;
  bool use_starttls = false;
};

struct SmtpSettingsDraft {
  std::string server_hostname;
  std::string server_username;
  uint16_t server_port = 0;
  std::string security;
  bool require_auth = false;
  bool save_sent = false;
  std::string sent_mailbox;
};

// One password for both servers: `source` "raw" or "command"; an empty `value` keeps the
// stored password.
struct PasswordSettingsDraft {
  std::string source;
  std::string value;
};

struct AccountSettingsDraft {
  std::optional<std::string> original_id;  // the stored account being edited; none for a new one
  std::string id;
  std::string display_name;
  std::string identity;
  ImapSettingsDraft imap;
  SmtpSettingsDraft smtp;
  PasswordSettingsDraft password;
};

// Reads a draft in object form (camelCase keys, unknown keys ignored, keys visited in byte
// order, then the first missing required field reported) or in array form (the field
// values in declaration order, exactly as many as the record has); the nested records
// accept both forms too. The error text names what was wrong: "missing field `identity`",
// "invalid type: null, expected a string", "invalid length 4, expected struct
// ImapSettingsDraft with 5 elements", ...
std::expected<AccountSettingsDraft, std::string> read_account_settings_draft(const nlohmann::json& value);

}  // namespace wrenbox_desktop_lib
