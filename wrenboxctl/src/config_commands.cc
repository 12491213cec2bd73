#include <cstdio>
#include <cstdlib>

#include "entry.h"
#include "table.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/text.h"

namespace wrenboxctl {
namespace {

using wrenbox_core::Status;
using wrenbox_core::account_store::AccountConfig;
using wrenbox_core::account_store::AccountStore;
using wrenbox_core::account_store::PasswordSource;

void print_line(std::string_view text) { print_text(std::string(text) + "\n"); }

std::string display(const std::filesystem::path& path) { return wrenbox_core::to_valid_utf8(path.native()); }

Status print_config(const wrenbox_core::paths::WrenboxPaths& paths, const AccountStore& store) {
  print_line("Config: " + display(paths.accounts_file));
  print_line("Data: " + display(paths.data_dir));
  print_line("Database: " + display(paths.database_file));
  auto daemon = store.daemon_config();
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  print_line("Listen: " + daemon->listen_addr);
  print_line("Sync interval: " + std::to_string(daemon->sync_interval.seconds) + "s");
  auto accounts = store.accounts();
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  wrenbox_core::account_store::warn_ignored_account_blocks(store);
  print_local_accounts(std::move(*accounts));
  return {};
}

Status add_account(const AddAccountArgs& args, const AccountStore& store) {
  auto password = password_source(args);
  if (!password) return std::unexpected(std::move(password.error()));
  AccountConfig account = AccountConfig::new_imap_smtp(args.id, args.identity, args.server, args.username, *password);
  account.display_name = args.display_name;
  account.imap.server_port = args.imap_port;
  account.smtp.server_port = args.smtp_port;
  if (auto saved = store.upsert_account(std::move(account)); !saved) return saved;
  print_line("Account saved");
  return {};
}

Status remove_account(const AccountArgs& args, const AccountStore& store) {
  auto removed = store.remove_account(args.account);
  if (!removed) return std::unexpected(std::move(removed.error()));
  print_line(*removed ? "Account removed" : "Account not found");
  return {};
}

// Changes only the given settings of the daemon table as the file holds it, so a stored
// listen address survives an interval that is out of range; the defaults stand in only
// for a file that does not exist. Saving validates the result.
Status set_daemon(const SetDaemonArgs& args, const AccountStore& store) {
  auto file = store.load_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto daemon = file->daemon;
  if (args.listen_addr) daemon.listen_addr = *args.listen_addr;
  if (args.sync_interval_secs) daemon.sync_interval = wrenbox_core::Duration::from_seconds(*args.sync_interval_secs);
  if (auto saved = store.save_daemon_config(std::move(daemon)); !saved) return saved;
  print_line("Daemon config saved");
  return {};
}

struct ConfigCommand {
  const wrenbox_core::paths::WrenboxPaths& paths;
  const AccountStore& store;

  Status operator()(const ConfigCommands::Print&) const { return print_config(paths, store); }
  Status operator()(const ConfigCommands::AddAccount& c) const { return add_account(c.args, store); }
  Status operator()(const ConfigCommands::RemoveAccount& c) const { return remove_account(c.args, store); }
  Status operator()(const ConfigCommands::SetDaemon& c) const { return set_daemon(c.args, store); }
};

}  // namespace

wrenbox_core::Result<PasswordSource> password_source(const AddAccountArgs& args) {
  int given = args.password.has_value() + args.password_env.has_value() + args.password_command.has_value();
  if (given != 1) return wrenbox_core::fail("Provide exactly one of --password, --password-env, or --password-command");
  if (args.password) return PasswordSource::raw(*args.password);
  if (args.password_env) {
    // The value is a password: no error text may carry it, not even when it is unusable.
    std::string context = "Reading $" + *args.password_env;
    const char* value = std::getenv(args.password_env->c_str());
    if (value == nullptr) return wrenbox_core::fail(wrenbox_core::Error("environment variable not found").context(context));
    if (!wrenbox_core::is_valid_utf8(value)) {
      return wrenbox_core::fail(wrenbox_core::Error("environment variable is not valid UTF-8").context(context));
    }
    return PasswordSource::raw(value);
  }
  return PasswordSource::command(*args.password_command);
}

Status run_config(ConfigCommands command) {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (auto created = paths->ensure(); !created) return created;
  AccountStore store(paths->accounts_file);
  return std::visit(ConfigCommand{*paths, store}, command.value);
}

}  // namespace wrenboxctl
