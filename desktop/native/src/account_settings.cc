/*
 * Lists, saves and removes the accounts of the local store, translating between stored accounts
 * and the drafts and views a settings form works with. A save opens the store and runs
 * apply_account_draft inside its update, which checks the id, builds the account, validates it and
 * only then changes the list. Listing, saving and removing all end by reading the accounts from
 * the store and returning them as views. A view tells whether a password is configured and of
 * which kind, but does not carry its value. Store errors are turned into text on the way out.
 */
#include "wrenbox_desktop/account_settings.h"

#include <algorithm>

#include "wrenbox_core/paths.h"
#include "wrenbox_core/text.h"
#include "wrenbox_desktop/error_text.h"

namespace wrenbox_desktop_lib {
namespace {

std::string not_configured(std::string_view id) { return "No account configured with id `" + std::string(id) + "`"; }

std::string already_configured(std::string_view id) {
  return "Account id `" + std::string(id) + "` is already configured";
}

// Compares ids exactly, so `Alice` and `alice` are two different accounts.
bool has_account(const std::vector<store::AccountConfig>& accounts, std::string_view id) {
  return std::ranges::find(accounts, id, &store::AccountConfig::id) != accounts.end();
}

// The new account's id, checked against the accounts as they are: an edit must name a
// stored account, and no account may take an id another one has.
TextResult<std::string> checked_id(const std::vector<store::AccountConfig>& accounts,
                                   const std::optional<std::string>& original_id, std::string_view draft_id) {
  // Trimmed before any comparison, so " alice " clashes with a stored `alice`. The trimmed form is
  // what gets stored.
  auto id = normalized_required("Account id", draft_id);
  if (!id) return id;
  if (original_id) {
    if (!has_account(accounts, *original_id)) return std::unexpected(not_configured(*original_id));
    // Keeping its own id is no clash: editing `alice` as `alice` passes, while renaming it to
    // `bob` is refused if there is a `bob`.
    if (*id != *original_id && has_account(accounts, *id)) return std::unexpected(already_configured(*id));
  } else if (has_account(accounts, *id)) {
    return std::unexpected(already_configured(*id));
  }
  return id;
}

// The account a draft describes. Fields the form does not show (offline cache, IDLE,
// CONDSTORE, DEFLATE, timeout) come from the stored account, or the defaults for a new one.
TextResult<store::AccountConfig> account_from_draft(std::string id, const AccountSettingsDraft& draft,
                                                    const store::AccountConfig* stored) {
  // A named local, because `previous` may refer to it until the function returns.
  const store::AccountConfig defaults;
  const auto& previous = stored != nullptr ? *stored : defaults;
  store::AccountConfig account;
  account.id = std::move(id);

  // The draft has one password for both servers. When it is left empty, IMAP and SMTP each keep
  // their own stored source, which may differ, hence the two calls.
  auto imap_password = password_from_draft(draft.password, stored ? stored->imap.server_password : std::nullopt);
  if (!imap_password) return std::unexpected(imap_password.error());
  auto smtp_password = password_from_draft(draft.password, stored ? stored->smtp.server_password : std::nullopt);
  if (!smtp_password) return std::unexpected(smtp_password.error());

  account.display_name = normalized_optional(draft.display_name);
  auto identity = normalized_required("Account identity", draft.identity);
  if (!identity) return std::unexpected(identity.error());
  account.identity = std::move(*identity);

  auto imap_host = normalized_required("IMAP server hostname", draft.imap.server_hostname);
  if (!imap_host) return std::unexpected(imap_host.error());
  auto imap_user = normalized_required("IMAP username", draft.imap.server_username);
  if (!imap_user) return std::unexpected(imap_user.error());
  // The whole stored IMAP part is copied first and the draft's values are laid over it. Done after
  // the assignments below, the copy would undo them.
  account.imap = previous.imap;
  account.imap.server_hostname = std::move(*imap_host);
  account.imap.server_username = std::move(*imap_user);
  account.imap.server_password = std::move(*imap_password);
  account.imap.server_port = draft.imap.server_port;
  account.imap.use_tls = draft.imap.use_tls;
  account.imap.use_starttls = draft.imap.use_starttls;

  auto smtp_host = normalized_required("SMTP server hostname", draft.smtp.server_hostname);
  if (!smtp_host) return std::unexpected(smtp_host.error());
  auto smtp_user = normalized_required("SMTP username", draft.smtp.server_username);
  if (!smtp_user) return std::unexpected(smtp_user.error());
  auto security = parse_smtp_security(draft.smtp.security);
  if (!security) return std::unexpected(security.error());
  // Unlike the IMAP part, this one starts from defaults and takes nothing but the password from
  // the stored account. An SMTP setting added to the store has to be set here too, or an edit will
  // reset it.
  account.smtp.server_hostname = std::move(*smtp_host);
  account.smtp.server_username = std::move(*smtp_user);
  account.smtp.server_password = std::move(*smtp_password);
  account.smtp.server_port = draft.smtp.server_port;
  account.smtp.security = *security;
  account.smtp.require_auth = draft.smtp.require_auth;
  account.smtp.save_sent = draft.smtp.save_sent;
  account.smtp.sent_mailbox = normalized_optional(draft.smtp.sent_mailbox);
  return account;
}

TextResult<std::vector<AccountSettingsView>> current_views(const store::AccountStore& accounts_store) {
  auto accounts = accounts_store.accounts();
  if (!accounts) return std::unexpected(display_error(accounts.error()));
  return account_settings_views(*accounts);
}

}  // namespace

// Finds the paths and ensures them before a store is made on them. Each call makes a new store
// object, so the operations below share no state in memory.
TextResult<store::AccountStore> local_account_store() {
  auto paths = wrenbox_core::paths::WrenboxPaths::discover();
  if (!paths) return std::unexpected(display_error(paths.error()));
  if (auto created = paths->ensure(); !created) return std::unexpected(display_error(created.error()));
  return store::AccountStore(*paths);
}

// Gives back the trimmed text, not the text as typed. The label opens the error, so "Account id"
// with only spaces gives "Account id cannot be empty".
TextResult<std::string> normalized_required(std::string_view label, std::string_view text) {
  const auto trimmed = wrenbox_core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(label) + " cannot be empty");
  return std::string(trimmed);
}

// Blank text means no value; account_settings_view does the reverse and shows a missing value as
// "".
std::optional<std::string> normalized_optional(std::string_view text) {
  const auto trimmed = wrenbox_core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

TextResult<std::optional<store::PasswordSource>> password_from_draft(
    const PasswordSettingsDraft& password, const std::optional<store::PasswordSource>& previous) {
  // Tested before the source, so an unchanged password passes whatever source the draft names,
  // including the "" shown for an account without one. The value is not trimmed here: a single
  // space counts as a new password.
  if (password.value.empty()) return previous;
  // A raw password is kept exactly as typed, since spaces may be part of it. A command is trimmed
  // instead, and one made only of spaces is refused.
  if (password.source == "raw") return store::PasswordSource::raw(password.value);
  if (password.source == "command") {
    auto command = normalized_required("Password command", password.value);
    if (!command) return std::unexpected(command.error());
    return store::PasswordSource::command(std::move(*command));
  }
  return std::unexpected("Unsupported password source `" + password.source + "`");
}

// Spellings are matched exactly, so "TLS" is refused. "startTls" has to stay accepted: it is what
// smtp_security_name puts in a view, and a form may send it back unchanged.
TextResult<store::SmtpSecurityConfig> parse_smtp_security(std::string_view text) {
  using Security = store::SmtpSecurityConfig;
  if (text == "auto") return Security::automatic;
  if (text == "starttls" || text == "startTls" || text == "start-tls") return Security::start_tls;
  if (text == "tls") return Security::tls;
  if (text == "none") return Security::none;
  return std::unexpected("Unsupported SMTP security `" + std::string(text) + "`");
}

std::string_view smtp_security_name(store::SmtpSecurityConfig security) {
  switch (security) {
    case store::SmtpSecurityConfig::automatic:
      return "auto";
    case store::SmtpSecurityConfig::start_tls:
      return "startTls";
    case store::SmtpSecurityConfig::tls:
      return "tls";
    case store::SmtpSecurityConfig::none:
      return "none";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, which lets a
  // compiler warn when an enumerator is added without a name.
  return "auto";
}

std::string_view password_source_name(const std::optional<store::PasswordSource>& source) {
  if (!source) return "";
  // Uses only the kind of the source; its value stays out of the view.
  return store::password_source_kind_name(source->kind);
}

// Missing optional texts become "", which a save turns back into no value, so an untouched form
// does not alter them. Designated initialisers must follow the order in which the members are
// declared.
AccountSettingsView account_settings_view(const store::AccountConfig& account) {
  const auto& imap = account.imap;
  const auto& smtp = account.smtp;
  return {.id = account.id,
          .display_name = account.display_name.value_or(""),
          .identity = account.identity,
          .imap = {.server_hostname = imap.server_hostname,
                   .server_username = imap.server_username,
                   .server_port = imap.server_port,
                   .use_tls = imap.use_tls,
                   .use_starttls = imap.use_starttls,
                   .password_configured = imap.server_password.has_value(),
                   .password_source = std::string(password_source_name(imap.server_password))},
          .smtp = {.server_hostname = smtp.server_hostname,
                   .server_username = smtp.server_username,
                   .server_port = smtp.server_port,
                   .security = std::string(wrenbox_desktop_lib::smtp_security_name(smtp.security)),
                   .require_auth = smtp.require_auth,
                   .save_sent = smtp.save_sent,
                   .sent_mailbox = smtp.sent_mailbox.value_or(""),
                   .password_configured = smtp.server_password.has_value(),
                   .password_source = std::string(password_source_name(smtp.server_password))}};
}

std::vector<AccountSettingsView> account_settings_views(const std::vector<store::AccountConfig>& accounts) {
  std::vector<AccountSettingsView> views;
  views.reserve(accounts.size());
  for (const auto& account : accounts) views.push_back(account_settings_view(account));
  return views;
}

// Makes every check before it touches the list, so a refused draft leaves the accounts as they
// were.
TextResult<void> apply_account_draft(store::AccountStoreFile& file, const AccountSettingsDraft& draft) {
  auto& accounts = file.accounts;
  // A blank original id counts as none, so the draft is then treated as a new account.
  const auto original_id = normalized_optional(draft.original_id.value_or(""));
  auto id = checked_id(accounts, original_id, draft.id);
  if (!id) return std::unexpected(id.error());
  // After checked_id an original id is known to be in the list, so the end iterator here means a
  // new account.
  const auto stored =
      original_id ? std::ranges::find(accounts, *original_id, &store::AccountConfig::id) : accounts.end();
  // Built as a separate value while the stored one is still being read through the pointer. The
  // list must not change before this returns, or the iterator and the pointer could dangle.
  auto account = account_from_draft(std::move(*id), draft, stored != accounts.end() ? &*stored : nullptr);
  if (!account) return std::unexpected(account.error());
  // Checks the finished account as a whole, including the settings taken over from the stored one.
  if (auto valid = account->validate(); !valid) return std::unexpected(display_error(valid.error()));

  // The edited account keeps its place (under its new id when renamed); a new one is
  // appended. Then the list is ordered by id, as every save leaves it.
  if (stored != accounts.end()) {
    *stored = std::move(*account);
  } else {
    accounts.push_back(std::move(*account));
  }
  // From here on `stored` may point at another account: with `alice` and `bob`, renaming `alice`
  // to `zoe` moves her behind `bob`.
  std::ranges::stable_sort(accounts, std::less<>{}, &store::AccountConfig::id);
  return {};
}

TextResult<std::vector<AccountSettingsView>> list_account_settings() {
  auto accounts_store = local_account_store();
  if (!accounts_store) return std::unexpected(accounts_store.error());
  return current_views(*accounts_store);
}

TextResult<std::vector<AccountSettingsView>> save_account_settings(const AccountSettingsDraft& draft) {
  auto accounts_store = local_account_store();
  if (!accounts_store) return std::unexpected(accounts_store.error());
  // The draft's checks run inside the store's locked read-modify-write, against the file as
  // it is at that moment; a refusal writes nothing.
  auto saved = accounts_store->update([&draft](store::AccountStoreFile& file) -> wrenbox_core::Result<bool> {
    // The refusal's text is wrapped as a store error so that update can return it; display_error
    // below turns it into text again.
    if (auto applied = apply_account_draft(file, draft); !applied) return wrenbox_core::fail(applied.error());
    return true;
  });
  if (!saved) return std::unexpected(display_error(saved.error()));
  // A fresh read made after the update has finished, so the views show what the store holds rather
  // than the draft.
  return current_views(*accounts_store);
}

// The store is opened before the id is looked at, so a failure to open it is reported ahead of a
// blank id.
TextResult<std::vector<AccountSettingsView>> remove_account_settings(std::string_view id) {
  auto accounts_store = local_account_store();
  if (!accounts_store) return std::unexpected(accounts_store.error());
  auto trimmed = normalized_required("Account id", id);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto removed = accounts_store->remove_account(*trimmed);
  if (!removed) return std::unexpected(display_error(removed.error()));
  // The outer result says whether the store could do its work, the inner flag whether an account
  // was removed. An unknown id is therefore an error here and not a silent success.
  if (!*removed) return std::unexpected(not_configured(*trimmed));
  return current_views(*accounts_store);
}

}  // namespace wrenbox_desktop_lib
