#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/duration_text.h"
#include "wrenbox_core/error.h"

// The records of the accounts file: the daemon's own settings and every mail account. All
// of them are plain values with the defaults that a key left out of the file takes; the
// store hands out copies and callers own them.
//
// Thread safety: value types; distinct objects may be used from distinct threads.
namespace wrenbox_core::account_store {

// How an SMTP connection is secured. Written in the file by name: "auto", "start-tls",
// "tls", "none" (`auto` is a C++ keyword, hence `automatic`).
enum class SmtpSecurityConfig { automatic, start_tls, tls, none };

std::string_view smtp_security_name(SmtpSecurityConfig security);
// Exact, case-sensitive names only.
std::optional<SmtpSecurityConfig> parse_smtp_security_name(std::string_view name);

// Where a server password comes from: the password itself ("raw"), or a shell command
// whose output is the password ("command"). The value is a secret: never log or print it.
struct PasswordSource {
  enum class Kind { raw, command };

  Kind kind = Kind::raw;
  std::string value;

  static PasswordSource raw(std::string password) { return {Kind::raw, std::move(password)}; }
  static PasswordSource command(std::string command_line) { return {Kind::command, std::move(command_line)}; }

  bool operator==(const PasswordSource&) const = default;
};

std::string_view password_source_kind_name(PasswordSource::Kind kind);
std::optional<PasswordSource::Kind> parse_password_source_kind(std::string_view name);

// The account's incoming server.
struct ImapConfig {
  std::string server_hostname;
  std::string server_username;
  std::optional<PasswordSource> server_password;
  uint16_t server_port = 993;
  bool use_tls = true;
  bool use_starttls = false;
  bool offline_cache = false;
  bool use_idle = true;
  bool use_condstore = true;
  bool use_deflate = true;
  uint64_t timeout_secs = 30;

  bool operator==(const ImapConfig&) const = default;
};

// The account's outgoing server.
struct SmtpConfig {
  std::string server_hostname;
  std::string server_username;
  std::optional<PasswordSource> server_password;  // needed when require_auth is true
  uint16_t server_port = 465;
  SmtpSecurityConfig security = SmtpSecurityConfig::tls;
  bool require_auth = true;
  bool save_sent = true;
  // The mailbox that receives sent copies, by hash, path or name; absent means the
  // account's Sent mailbox is looked up.
  std::optional<std::string> sent_mailbox;

  bool operator==(const SmtpConfig&) const = default;
};

// One mail account. Its id names it everywhere in the system, also as a folder name under
// the mail tree.
struct AccountConfig {
  std::string id;
  std::optional<std::string> display_name;
  std::string identity;  // the From text and envelope sender of outgoing mail
  ImapConfig imap;
  SmtpConfig smtp;

  // Checks the fields in a fixed order and fails with the text of the first check that
  // fails. Values are tested after trimming white space but never changed.
  Status validate() const;

  // An account on one host with one login for both protocols, all else at the defaults.
  // Checks nothing.
  static AccountConfig new_imap_smtp(std::string id, std::string identity, std::string server, std::string username,
                                     PasswordSource password);

  bool operator==(const AccountConfig&) const = default;
};

// The daemon's settings.
struct DaemonConfig {
  static constexpr uint64_t kMinSyncIntervalSeconds = 1;
  static constexpr uint64_t kMaxSyncIntervalSeconds = 86400;

  std::string listen_addr = "127.0.0.1:4477";
  // Period of the periodic synchronisation and outbox flush.
  Duration sync_interval = Duration::from_seconds(300);

  // Checks the interval against 1 to 86400 seconds; the listen address is not examined.
  Status validate() const;

  bool operator==(const DaemonConfig&) const = default;
};

// The whole accounts file.
struct AccountStoreFile {
  DaemonConfig daemon;
  std::vector<AccountConfig> accounts;  // in file order

  bool operator==(const AccountStoreFile&) const = default;
};

}  // namespace wrenbox_core::account_store
