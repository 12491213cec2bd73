#include "wrenbox_core/account_toml.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

#include "wrenbox_core/text.h"

namespace wrenbox_core::account_store {
namespace {

// ---- Reading ----------------------------------------------------------------------------

std::string_view describe_type(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Error error_at(const toml::node& node, std::string problem) {
  const auto& begin = node.source().begin;
  return Error(fmt::format("{} at line {}, column {}", problem, begin.line, begin.column));
}

std::unexpected<Error> wrong_type(const toml::node& node, std::string_view key_path, std::string_view expected) {
  return std::unexpected(
      error_at(node, fmt::format("`{}` must be {}, found {}", key_path, expected, describe_type(node))));
}

// One table of the file together with its dotted key path, for error texts.
class TableReader {
 public:
  TableReader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

  const toml::table& table() const { return table_; }
  std::string key_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Status text(std::string_view key, std::string& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_string();
    if (value == nullptr) return wrong_type(*node, key_path(key), "a string");
    out = value->get();
    return {};
  }

  Status optional_text(std::string_view key, std::optional<std::string>& out) const {
    if (table_.get(key) == nullptr) return {};
    std::string value;
    if (auto read = text(key, value); !read) return read;
    out = std::move(value);
    return {};
  }

  Status flag(std::string_view key, bool& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_boolean();
    if (value == nullptr) return wrong_type(*node, key_path(key), "a boolean");
    out = value->get();
    return {};
  }

  template <typename Unsigned>
  Status unsigned_integer(std::string_view key, Unsigned& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_integer();
    constexpr auto kMax = std::numeric_limits<Unsigned>::max();
    constexpr auto kTomlMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const std::string expected =
        kMax >= kTomlMax ? "an integer of 0 or more" : fmt::format("an integer from 0 to {}", kMax);
    if (value == nullptr) return wrong_type(*node, key_path(key), expected);
    const int64_t number = value->get();
    if (number < 0 || static_cast<uint64_t>(number) > kMax) {
      return std::unexpected(
          error_at(*node, fmt::format("`{}` must be {}, found {}", key_path(key), expected, number)));
    }
    out = static_cast<Unsigned>(number);
    return {};
  }

  Status security(std::string_view key, SmtpSecurityConfig& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    constexpr std::string_view kExpected = R"(one of "auto", "start-tls", "tls" or "none")";
    const auto* value = node->as_string();
    if (value == nullptr) return wrong_type(*node, key_path(key), kExpected);
    auto security = parse_smtp_security_name(value->get());
    if (!security) {
      return std::unexpected(
          error_at(*node, fmt::format("`{}` must be {}, found \"{}\"", key_path(key), kExpected, value->get())));
    }
    out = *security;
    return {};
  }

  Status duration(std::string_view key, Duration& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_string();
    if (value == nullptr) return wrong_type(*node, key_path(key), "a duration text such as \"5m\"");
    auto parsed = parse_duration_text(value->get());
    if (!parsed) {
      return std::unexpected(
          error_at(*node, fmt::format("`{}` is not a valid duration: {}", key_path(key), parsed.error().message())));
    }
    out = *parsed;
    return {};
  }

  // A sub-table; absent gives nullopt, anything but a table fails.
  Result<std::optional<TableReader>> sub_table(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<TableReader>();
    const auto* table = node->as_table();
    if (table == nullptr) return wrong_type(*node, key_path(key), "a table");
    return std::optional<TableReader>(TableReader(*table, key_path(key)));
  }

  Status password(std::string_view key, std::optional<PasswordSource>& out) const {
    auto sub = sub_table(key);
    if (!sub) return std::unexpected(sub.error());
    if (!*sub) return {};
    const TableReader& password_table = **sub;
    const toml::node* kind_node = password_table.table().get("type");
    if (kind_node == nullptr) {
      return std::unexpected(error_at(password_table.table(), fmt::format("`{}` needs a `type`", key_path(key))));
    }
    if (password_table.table().get("value") == nullptr) {
      return std::unexpected(error_at(password_table.table(), fmt::format("`{}` needs a `value`", key_path(key))));
    }
    constexpr std::string_view kExpected = R"("raw" or "command")";
    const auto* kind_text = kind_node->as_string();
    if (kind_text == nullptr) return wrong_type(*kind_node, password_table.key_path("type"), kExpected);
    auto kind = parse_password_source_kind(kind_text->get());
    if (!kind) {
      return std::unexpected(error_at(
          *kind_node,
          fmt::format("`{}` must be {}, found \"{}\"", password_table.key_path("type"), kExpected, kind_text->get())));
    }
    PasswordSource source{*kind, {}};
    if (auto read = password_table.text("value", source.value); !read) return read;
    out = std::move(source);
    return {};
  }

 private:
  const toml::table& table_;
  std::string path_;
};

// Runs reads in order and stops at the first failure.
template <typename... Reads>
Status all_of(Reads&&... reads) {
  Status status;
  ((status = status ? reads() : status), ...);
  return status;
}

Result<ImapConfig> read_imap(const TableReader& t) {
  ImapConfig imap;
  auto status = all_of(
      [&] { return t.text("server_hostname", imap.server_hostname); },
      [&] { return t.text("server_username", imap.server_username); },
      [&] { return t.password("server_password", imap.server_password); },
      [&] { return t.unsigned_integer("server_port", imap.server_port); },
      [&] { return t.flag("use_tls", imap.use_tls); }, [&] { return t.flag("use_starttls", imap.use_starttls); },
      [&] { return t.flag("offline_cache", imap.offline_cache); }, [&] { return t.flag("use_idle", imap.use_idle); },
      [&] { return t.flag("use_condstore", imap.use_condstore); },
      [&] { return t.flag("use_deflate", imap.use_deflate); },
      [&] { return t.unsigned_integer("timeout_secs", imap.timeout_secs); });
  if (!status) return std::unexpected(status.error());
  return imap;
}

Result<SmtpConfig> read_smtp(const TableReader& t) {
  SmtpConfig smtp;
  auto status = all_of([&] { return t.text("server_hostname", smtp.server_hostname); },
                       [&] { return t.text("server_username", smtp.server_username); },
                       [&] { return t.password("server_password", smtp.server_password); },
                       [&] { return t.unsigned_integer("server_port", smtp.server_port); },
                       [&] { return t.security("security", smtp.security); },
                       [&] { return t.flag("require_auth", smtp.require_auth); },
                       [&] { return t.flag("save_sent", smtp.save_sent); },
                       [&] { return t.optional_text("sent_mailbox", smtp.sent_mailbox); });
  if (!status) return std::unexpected(status.error());
  return smtp;
}

// Reads an optional sub-table with the given reader, leaving the default when absent.
template <typename Record, typename ReadRecord>
Status read_section(const TableReader& parent, std::string_view key, Record& out, ReadRecord read_record) {
  auto sub = parent.sub_table(key);
  if (!sub) return std::unexpected(sub.error());
  if (!*sub) return {};
  auto record = read_record(**sub);
  if (!record) return std::unexpected(record.error());
  out = std::move(*record);
  return {};
}

Result<AccountConfig> read_account(const TableReader& t) {
  AccountConfig account;
  auto status = all_of([&] { return t.text("id", account.id); },
                       [&] { return t.optional_text("display_name", account.display_name); },
                       [&] { return t.text("identity", account.identity); },
                       [&] { return read_section(t, "imap", account.imap, read_imap); },
                       [&] { return read_section(t, "smtp", account.smtp, read_smtp); });
  if (!status) return std::unexpected(status.error());
  return account;
}

Result<DaemonConfig> read_daemon(const TableReader& t) {
  DaemonConfig daemon;
  auto status = all_of([&] { return t.text("listen_addr", daemon.listen_addr); },
                       [&] { return t.duration("sync_interval", daemon.sync_interval); });
  if (!status) return std::unexpected(status.error());
  return daemon;
}

Result<std::vector<AccountConfig>> read_accounts(const TableReader& root) {
  std::vector<AccountConfig> accounts;
  const toml::node* node = root.table().get("accounts");
  if (node == nullptr) return accounts;
  const auto* array = node->as_array();
  if (array == nullptr) return wrong_type(*node, "accounts", "an array of tables");
  for (const toml::node& element : *array) {
    const auto* table = element.as_table();
    if (table == nullptr) return wrong_type(element, "accounts", "an array of tables");
    auto account = read_account(TableReader(*table, "accounts"));
    if (!account) return std::unexpected(account.error());
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

// ---- Writing ----------------------------------------------------------------------------

// Builds TOML text key by key, in the order the caller asks for.
class TomlWriter {
 public:
  void table(std::string_view name) { header("[" + std::string(name) + "]"); }
  void array_table(std::string_view name) { header("[[" + std::string(name) + "]]"); }

  Status text(std::string_view key, std::string_view value) {
    if (!is_valid_utf8(value)) {
      return fail(fmt::format("Cannot write `{}`: the text is not valid UTF-8", qualified(key)));
    }
    line(key, quoted(value));
    return {};
  }
  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  Status integer(std::string_view key, uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("Cannot write `{}`: {} is larger than a TOML integer can hold", qualified(key), value));
    }
    line(key, std::to_string(value));
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  void header(std::string text) {
    if (!out_.empty()) out_ += '\n';
    out_ += text + "\n";
    table_ = text;
  }
  void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }
  std::string qualified(std::string_view key) const {
    std::string_view name = table_;
    while (!name.empty() && (name.front() == '[')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ']')) name.remove_suffix(1);
    return fmt::format("{}.{}", name, key);
  }

  // A TOML basic string: quotes, backslashes and control characters escaped, everything
  // else (valid UTF-8) as it stands.
  static std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04X}", byte);
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  }

  std::string out_;
  std::string table_;
};

Status write_password(TomlWriter& w, std::string_view table, const std::optional<PasswordSource>& password) {
  if (!password) return {};
  w.table(table);
  if (auto kind = w.text("type", password_source_kind_name(password->kind)); !kind) return kind;
  return w.text("value", password->value);
}

Status write_imap(TomlWriter& w, const ImapConfig& imap) {
  w.table("accounts.imap");
  auto status = all_of([&] { return w.text("server_hostname", imap.server_hostname); },
                       [&] { return w.text("server_username", imap.server_username); },
                       [&] { return w.integer("server_port", imap.server_port); });
  if (!status) return status;
  w.flag("use_tls", imap.use_tls);
  w.flag("use_starttls", imap.use_starttls);
  w.flag("offline_cache", imap.offline_cache);
  w.flag("use_idle", imap.use_idle);
  w.flag("use_condstore", imap.use_condstore);
  w.flag("use_deflate", imap.use_deflate);
  if (auto timeout = w.integer("timeout_secs", imap.timeout_secs); !timeout) return timeout;
  return write_password(w, "accounts.imap.server_password", imap.server_password);
}

Status write_smtp(TomlWriter& w, const SmtpConfig& smtp) {
  w.table("accounts.smtp");
  auto status = all_of([&] { return w.text("server_hostname", smtp.server_hostname); },
                       [&] { return w.text("server_username", smtp.server_username); },
                       [&] { return w.integer("server_port", smtp.server_port); },
                       [&] { return w.text("security", smtp_security_name(smtp.security)); });
  if (!status) return status;
  w.flag("require_auth", smtp.require_auth);
  w.flag("save_sent", smtp.save_sent);
  if (smtp.sent_mailbox) {
    if (auto sent = w.text("sent_mailbox", *smtp.sent_mailbox); !sent) return sent;
  }
  return write_password(w, "accounts.smtp.server_password", smtp.server_password);
}

Status write_account(TomlWriter& w, const AccountConfig& account) {
  w.array_table("accounts");
  auto status = all_of(
      [&] { return w.text("id", account.id); },
      [&]() -> Status { return account.display_name ? w.text("display_name", *account.display_name) : Status{}; },
      [&] { return w.text("identity", account.identity); }, [&] { return write_imap(w, account.imap); },
      [&] { return write_smtp(w, account.smtp); });
  return status;
}

}  // namespace

Result<AccountStoreFile> parse_accounts_toml(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return fail(fmt::format("{} at line {}, column {}", error.description(), begin.line, begin.column));
  }
  const TableReader root(document, "");
  AccountStoreFile file;
  if (auto daemon = read_section(root, "daemon", file.daemon, read_daemon); !daemon) {
    return std::unexpected(daemon.error());
  }
  auto accounts = read_accounts(root);
  if (!accounts) return std::unexpected(accounts.error());
  file.accounts = std::move(*accounts);
  return file;
}

Result<std::string> write_accounts_toml(const AccountStoreFile& file) {
  TomlWriter w;
  w.table("daemon");
  if (auto listen = w.text("listen_addr", file.daemon.listen_addr); !listen) return std::unexpected(listen.error());
  if (auto interval = w.text("sync_interval", format_duration_text(file.daemon.sync_interval)); !interval) {
    return std::unexpected(interval.error());
  }
  for (const auto& account : file.accounts) {
    if (auto written = write_account(w, account); !written) return std::unexpected(written.error());
  }
  return w.take();
}

}  // namespace wrenbox_core::account_store
