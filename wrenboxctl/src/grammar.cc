#include "grammar.h"

#include <string>

namespace wrenboxctl::grammar {
namespace {

OptionSpec option(std::string_view name, std::string_view value_name, ValueKind kind, bool required,
                  std::optional<std::string_view> default_value) {
  OptionSpec spec;
  spec.name = name;
  spec.value_name = value_name;
  spec.kind = kind;
  spec.required = required;
  spec.default_value = default_value;
  return spec;
}

OptionSpec text(std::string_view name, std::string_view value_name, bool required = false) {
  return option(name, value_name, ValueKind::text, required, std::nullopt);
}

OptionSpec secret_text(std::string_view name, std::string_view value_name) {
  OptionSpec spec = text(name, value_name);
  spec.secret = true;
  return spec;
}

OptionSpec number(std::string_view name, std::string_view value_name, ValueKind kind,
                  std::optional<std::string_view> default_value = std::nullopt) {
  return option(name, value_name, kind, false, default_value);
}

OptionSpec flag(std::string_view name, std::string_view value_name) {
  return option(name, value_name, ValueKind::flag, false, std::nullopt);
}

OptionSpec true_false(std::string_view name, std::string_view value_name) {
  return option(name, value_name, ValueKind::true_false, false, std::nullopt);
}

constexpr bool kRequired = true;

std::vector<OptionSpec> add_account_args() {
  return {
      text("id", "ID", kRequired),
      text("identity", "IDENTITY", kRequired),
      text("server", "SERVER", kRequired),
      text("username", "USERNAME", kRequired),
      secret_text("password", "PASSWORD"),
      text("password-env", "PASSWORD_ENV"),
      secret_text("password-command", "PASSWORD_COMMAND"),
      text("display-name", "DISPLAY_NAME"),
      number("imap-port", "IMAP_PORT", ValueKind::u16, "993"),
      number("smtp-port", "SMTP_PORT", ValueKind::u16, "465"),
  };
}

std::vector<OptionSpec> set_daemon_args() {
  return {text("listen-addr", "LISTEN_ADDR"), number("sync-interval-secs", "SYNC_INTERVAL_SECS", ValueKind::u64)};
}

std::vector<OptionSpec> sync_args() {
  return {text("account", "ACCOUNT"), text("mailbox", "MAILBOX"), flag("all", "ALL")};
}

std::vector<OptionSpec> messages_args() {
  return {
      text("account", "ACCOUNT", kRequired),
      text("mailbox", "MAILBOX"),
      number("limit", "LIMIT", ValueKind::u32, "50"),
      number("offset", "OFFSET", ValueKind::u32, "0"),
      text("query", "QUERY"),
  };
}

std::vector<OptionSpec> inbox_args() {
  return {text("account", "ACCOUNT", kRequired), number("limit", "LIMIT", ValueKind::u32, "50"),
          text("query", "QUERY")};
}

std::vector<OptionSpec> show_args() {
  return {text("account", "ACCOUNT", kRequired), text("hash", "HASH", kRequired), flag("raw", "RAW")};
}

std::vector<OptionSpec> flags_args() {
  return {
      text("account", "ACCOUNT", kRequired),
      text("mailbox-hash", "MAILBOX_HASH", kRequired),
      text("hash", "HASH", kRequired),
      true_false("seen", "SEEN"),
      true_false("flagged", "FLAGGED"),
  };
}

std::vector<OptionSpec> delete_args() {
  return {text("account", "ACCOUNT", kRequired), text("mailbox-hash", "MAILBOX_HASH", kRequired),
          text("hash", "HASH", kRequired)};
}

std::vector<OptionSpec> operations_args() {
  return {text("account", "ACCOUNT"), flag("include-finished", "INCLUDE_FINISHED"),
          number("limit", "LIMIT", ValueKind::u32, "100")};
}

std::vector<OptionSpec> send_args() {
  OptionSpec to = text("to", "TO");
  to.repeatable = true;
  return {
      text("account", "ACCOUNT", kRequired), text("from", "FROM"), to, text("subject", "SUBJECT", kRequired),
      text("body", "BODY", kRequired),       flag("flush", "FLUSH"),
  };
}

CommandSpec leaf(std::string_view name, std::string_view about, std::vector<OptionSpec> options = {}) {
  return {.name = name, .about = about, .options = std::move(options), .children = {}};
}

CommandSpec config_group() {
  return {.name = "config",
          .about = "Commands that edit local wrenbox configuration",
          .options = {},
          .children = {
              leaf("print", "Print config paths and configured accounts"),
              leaf("add-account", "Add or replace an IMAP/SMTP account", add_account_args()),
              leaf("remove-account", "Remove an account", account_args()),
              leaf("set-daemon", "Set daemon listen address and/or sync interval", set_daemon_args()),
          }};
}

CommandSpec daemon_group() {
  return {.name = "daemon",
          .about = "Daemon health and version commands",
          .options = {},
          .children = {
              leaf("health", ""),
              leaf("version", ""),
              leaf("install-service", "Install the background daemon with the native user service manager",
                   {flag("start", "START")}),
              leaf("uninstall-service", "Remove the native user service file", {flag("no-stop", "NO_STOP")}),
              leaf("start", "Start the installed native user service"),
              leaf("stop", "Stop the installed native user service"),
              leaf("restart", "Restart the installed native user service"),
              leaf("service-status", "Print native service manager status"),
          }};
}

CommandSpec outbox_group() {
  return {.name = "outbox",
          .about = "Outbox commands",
          .options = {},
          .children = {
              leaf("list", "",
                   {text("account", "ACCOUNT"), flag("include-sent", "INCLUDE_SENT"),
                    number("limit", "LIMIT", ValueKind::u32, "50")}),
              leaf("flush", "", {text("account", "ACCOUNT")}),
              leaf("remove", "Remove a message that was not sent from the outbox", {text("id", "ID", kRequired)}),
          }};
}

CommandSpec build_tree() {
  return {.name = "wrenboxctl",
          .about = "",
          .options = {text("endpoint", "ENDPOINT")},
          .children = {
              config_group(),
              daemon_group(),
              leaf("accounts", "List configured accounts from the daemon"),
              leaf("sync", "Fetch mail now through the daemon", sync_args()),
              leaf("mailboxes", "List cached mailboxes", account_args()),
              leaf("messages", "List cached messages", messages_args()),
              leaf("inbox", "Shortcut for listing INBOX messages", inbox_args()),
              leaf("show", "Print one cached message", show_args()),
              leaf("flags", "Update message flags remotely and locally", flags_args()),
              leaf("copy", "Copy a message to another mailbox", copy_move_args()),
              leaf("move", "Move a message to another mailbox", copy_move_args()),
              leaf("delete", "Delete a message from a mailbox permanently: it is expunged on the server, not moved to Trash",
                   delete_args()),
              leaf("operations", "List queued, running, failed, and optionally completed IMAP operations",
                   operations_args()),
              leaf("retry-operation", "Retry a permanently failed IMAP operation", {text("id", "ID", kRequired)}),
              leaf("send", "Queue a text message for SMTP delivery", send_args()),
              outbox_group(),
          }};
}

}  // namespace

std::string OptionSpec::id() const {
  std::string id(name);
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  return id;
}

std::string OptionSpec::display() const {
  std::string text = "--" + std::string(name);
  if (kind != ValueKind::flag) text += " <" + std::string(value_name) + ">";
  return text;
}

const CommandSpec* CommandSpec::child(std::string_view word) const {
  for (const auto& c : children) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

std::vector<OptionSpec> account_args() { return {text("account", "ACCOUNT", kRequired)}; }

std::vector<OptionSpec> copy_move_args() {
  return {
      text("account", "ACCOUNT", kRequired),
      text("source-mailbox-hash", "SOURCE_MAILBOX_HASH", kRequired),
      text("destination", "DESTINATION", kRequired),
      text("hash", "HASH", kRequired),
  };
}

const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

}  // namespace wrenboxctl::grammar
