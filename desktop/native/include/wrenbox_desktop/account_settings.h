#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_desktop/account_draft.h"
#include "wrenbox_desktop/views.h"

// The settings window's account editor: three local commands that read and rewrite the
// shared accounts file through the configuration store, never through the daemon. Every
// command answers with the whole account list as the file holds it afterwards. Views show
// whether a password is configured and of which kind, never the password itself.
//
// Thread safety: stateless; the store's lock keeps concurrent writers (other programs
// included) from losing each other's changes.
namespace wrenbox_desktop_lib {

namespace store = wrenbox_core::account_store;

template <typename T>
using TextResult = std::expected<T, std::string>;

// A store on the per-user accounts file, after creating the per-user directories.
TextResult<store::AccountStore> local_account_store();

// The trimmed text, or "<label> cannot be empty".
TextResult<std::string> normalized_required(std::string_view label, std::string_view text);
// The trimmed text, or none when blank.
std::optional<std::string> normalized_optional(std::string_view text);

// The password source a save stores: the previous one when the typed value is empty, a raw
// password exactly as typed, or a trimmed, non-empty command.
TextResult<std::optional<store::PasswordSource>> password_from_draft(
    const PasswordSettingsDraft& password, const std::optional<store::PasswordSource>& previous);

// "auto", "starttls", "startTls", "start-tls", "tls", "none" (exact).
TextResult<store::SmtpSecurityConfig> parse_smtp_security(std::string_view text);
// The names the views use ("startTls" for start-tls), all accepted back by the parser.
std::string_view smtp_security_name(store::SmtpSecurityConfig security);
// "raw", "command", or "" when no password is configured.
std::string_view password_source_name(const std::optional<store::PasswordSource>& source);

AccountSettingsView account_settings_view(const store::AccountConfig& account);
std::vector<AccountSettingsView> account_settings_views(const std::vector<store::AccountConfig>& accounts);

// Applies a draft to the accounts as read from the file: adds a new account, or replaces
// the one named by the draft's original id in its place (renaming it when the id changed),
// then sorts by id. Checks come in a fixed order and the first failure is the error; on
// failure `file` is left as it was.
TextResult<void> apply_account_draft(store::AccountStoreFile& file, const AccountSettingsDraft& draft);

TextResult<std::vector<AccountSettingsView>> list_account_settings();
// The whole edit, a rename included, is one rewrite of the file: a failure never leaves
// both the old and the new account behind.
TextResult<std::vector<AccountSettingsView>> save_account_settings(const AccountSettingsDraft& draft);
TextResult<std::vector<AccountSettingsView>> remove_account_settings(std::string_view id);

}  // namespace wrenbox_desktop_lib
