/*
 * Turns an account's configuration into an IMAP client backend, brings it online and lists its
 * mailboxes. The configuration takes two routes: as JSON it is hashed into the fingerprint by
 * which SessionCache::session tells whether a kept session still fits, and as key and text pairs
 * it becomes the client's settings. A backend is created first, then connected, then asked for a
 * listing; the connect_and_list functions keep the last two in that order. Failures come back as
 * results whose text names the account, while the lock and the full-pass helper serve the session
 * state shared between passes.
 */
#include "wrenbox_core/sync/session.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "wrenbox_core/log.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
using account_store::PasswordSource;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "sync";
// Heads the event callback's log lines: the name of the IMAP client in use.
constexpr std::string_view kLibraryName = "wrenbox-imap";

// No password gives null rather than an empty object, and the kind is written beside the value, so
// a command and a literal password with the same text give different JSON and thus different input
// to the fingerprint.
Json password_json(const std::optional<PasswordSource>& source) {
  if (!source) return nullptr;
  Json out = Json::object();
  out["type"] = std::string(account_store::password_source_kind_name(source->kind));
  out["value"] = source->value;
  return out;
}

// Null and an empty string stay distinct, so setting a name to "" where there was none still
// changes the JSON.
Json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Forgets both records of earlier passes before asking for a full one, so neither can still vouch
// for the mailbox. settle_unlisted_mailboxes calls this for a mailbox that is listed again and for
// one dropped from the cache. Calling it twice leaves the same state as once.
void BackendSession::require_full_pass(MailboxHash mailbox) {
  full_synced_mailboxes.erase(mailbox);
  incremental_passes.erase(mailbox);
  full_pass_required.insert(mailbox);
}

// A poisoned lock comes back as an error, which SessionCache::hold answers by asking for the
// session once more: that discards the poisoned one and builds another. On success the guard
// itself moves to the caller, who holds the session for as long as it keeps the result.
Result<LockedSession> lock_session(const SessionHandle& session) {
  auto guard = session->lock();
  if (!guard) return fail("IMAP account session lock was poisoned");
  return std::move(*guard);
}

// Whatever is left out here can change without SessionCache::session noticing, so a new setting
// that matters to a session belongs in this text. Keys keep the order in which they are assigned,
// which makes that order part of the hashed text. The password values are included as configured,
// so the result must not be logged.
std::string account_json(const AccountConfig& account) {
  const auto& imap = account.imap;
  const auto& smtp = account.smtp;
  Json imap_json = Json::object();
  imap_json["server_hostname"] = imap.server_hostname;
  imap_json["server_username"] = imap.server_username;
  imap_json["server_password"] = password_json(imap.server_password);
  imap_json["server_port"] = imap.server_port;
  imap_json["use_tls"] = imap.use_tls;
  imap_json["use_starttls"] = imap.use_starttls;
  imap_json["offline_cache"] = imap.offline_cache;
  imap_json["use_idle"] = imap.use_idle;
  imap_json["use_condstore"] = imap.use_condstore;
  imap_json["use_deflate"] = imap.use_deflate;
  imap_json["timeout_secs"] = imap.timeout_secs;
  Json smtp_json = Json::object();
  smtp_json["server_hostname"] = smtp.server_hostname;
  smtp_json["server_username"] = smtp.server_username;
  smtp_json["server_password"] = password_json(smtp.server_password);
  smtp_json["server_port"] = smtp.server_port;
  smtp_json["security"] = std::string(account_store::smtp_security_name(smtp.security));
  smtp_json["require_auth"] = smtp.require_auth;
  smtp_json["save_sent"] = smtp.save_sent;
  smtp_json["sent_mailbox"] = optional_text(smtp.sent_mailbox);
  Json out = Json::object();
  out["id"] = account.id;
  out["display_name"] = optional_text(account.display_name);
  out["identity"] = account.identity;
  out["imap"] = std::move(imap_json);
  out["smtp"] = std::move(smtp_json);
  // Invalid UTF-8 in a text must not throw: it is replaced, which still changes the text.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Covers the SMTP half as well, so a change to save_sent alone also makes SessionCache::session
// rebuild the IMAP session.
uint64_t account_fingerprint(const AccountConfig& account) {
  const std::string json = account_json(account);
  SipHasher13 hasher;
  hasher.write_u64_le(json.size());
  hasher.write(json);
  return hasher.finish();
}

// Every server setting is passed as text: port 993 becomes "993" and a flag "true" or "false".
// Only the IMAP half and the account's names go in; SMTP settings play no part.
imap::AccountSettings to_backend_account_settings(const AccountConfig& account) {
  const auto& imap = account.imap;
  imap::AccountSettings settings;
  settings.name = account.id;
  settings.root_mailbox = "";
  settings.format = "imap";
  settings.identity = account.identity;
  settings.display_name = account.display_name;
  auto& server = settings.server_settings;
  server.emplace_back("server_hostname", imap.server_hostname);
  server.emplace_back("server_username", imap.server_username);
  server.emplace_back("server_port", std::to_string(imap.server_port));
  server.emplace_back("use_tls", bool_text(imap.use_tls));
  server.emplace_back("use_starttls", bool_text(imap.use_starttls));
  server.emplace_back("offline_cache", bool_text(imap.offline_cache));
  server.emplace_back("use_idle", bool_text(imap.use_idle));
  server.emplace_back("use_condstore", bool_text(imap.use_condstore));
  server.emplace_back("use_deflate", bool_text(imap.use_deflate));
  // The client's key is `timeout`, unlike `timeout_secs` in account_json; the two sets of keys are
  // independent.
  server.emplace_back("timeout", std::to_string(imap.timeout_secs));
  // At most one of the two password keys is present: a command goes under its own key, any other
  // kind under `server_password`, and without a password neither is added.
  if (imap.server_password) {
    const bool command = imap.server_password->kind == PasswordSource::Kind::command;
    server.emplace_back(command ? "server_password_command" : "server_password", imap.server_password->value);
  }
  return settings;
}

imap::AccountSettings to_backend_account_settings_without_offline_cache(const AccountConfig& account) {
  // The client's own offline cache would be a second, unmanaged copy of the mail beside
  // the store: it stays off whatever the file says.
  auto settings = to_backend_account_settings(account);
  // Overwrites the pair already in the list, as appending would leave two values for one key. The
  // account is untouched, so its fingerprint still follows the configured value.
  for (auto& [key, value] : settings.server_settings)
    if (key == "offline_cache") value = "false";
  return settings;
}

// The callback captures nothing, so it may outlive the account and the session it was made for.
imap::EventCallback make_event_callback() {
  return [](imap::AccountHash account_hash, imap::BackendEvent event) {
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          // Any event type other than Notice takes the else branch and must have a `message`
          // member, or this does not compile.
          if constexpr (std::is_same_v<E, imap::backend_event::Notice>) {
            log::debug(kTarget, "{} backend notice account_hash={} level={} description={} content={}", kLibraryName,
                       account_hash, e.level, e.description, e.content.value_or(""));
          } else {
            log::debug(kTarget, "{} account state account_hash={} message={}", kLibraryName, account_hash, e.message);
          }
        },
        event);
  };
}

Result<std::unique_ptr<imap::ImapBackend>> create_imap_backend(const AccountConfig& account,
                                                               std::chrono::seconds password_command_timeout) {
  auto settings = to_backend_account_settings_without_offline_cache(account);
  // The limit comes from the caller and not from the account, so account_fingerprint does not
  // cover it.
  settings.server_settings.emplace_back("password_command_timeout", std::to_string(password_command_timeout.count()));
  auto callback = make_event_callback();
  auto creator = imap::find_backend_creator("imap");
  if (!creator) return fail(fmt::format("Creating IMAP backend failed for account `{}`: {}", account.id,
                                        "no backend of kind imap"));
  auto backend = (**creator)(settings, imap::default_is_subscribed, std::move(callback));
  if (!backend)
    return fail(fmt::format("Creating IMAP backend failed for account `{}`: {}", account.id,
                            backend.error().chain_text()));
  // The backend has a single owner and cannot be copied, so it is moved out of the result to the
  // caller.
  return std::move(*backend);
}

// Blocks the calling thread until the connection is made or fails. Starting and waiting can each
// fail, and the differing texts tell which one did.
Status ensure_online(imap::ImapBackend& backend, std::string_view account_id) {
  log::debug(kTarget, "Connecting IMAP backend account={}", account_id);
  auto started = backend.online();
  if (!started)
    return fail_like(started.error(), fmt::format("Starting IMAP connection failed for account `{}`: {}", account_id,
                                                  started.error().chain_text()));
  // Waiting uses up the operation, hence the move; `started` is not to be waited on again.
  if (auto done = std::move(*started).wait(); !done)
    return fail_like(done.error(),
                     fmt::format("Connecting IMAP account `{}` failed: {}", account_id, done.error().chain_text()));
  return {};
}

namespace {

// A listing started on the backend, waited for, with the account named in its errors.
Result<std::map<MailboxHash, imap::Mailbox>> listed(Result<imap::Operation<std::map<MailboxHash, imap::Mailbox>>> started,
                                                    std::string_view account_id) {
  if (!started)
    return fail_like(started.error(), fmt::format("Starting IMAP mailbox load failed for account `{}`: {}",
                                                  account_id, started.error().chain_text()));
  auto mailboxes = std::move(*started).wait();
  if (!mailboxes)
    return fail_like(mailboxes.error(), fmt::format("Loading IMAP mailboxes failed for account `{}`: {}", account_id,
                                                    mailboxes.error().chain_text()));
  log::trace(kTarget, "Loaded {} IMAP mailboxes account={}", mailboxes->size(), account_id);
  // Without the move the whole map would be copied into the returned result.
  return std::move(*mailboxes);
}

}  // namespace

// Does not call ensure_online itself; connect_and_list does so first.
Result<std::map<MailboxHash, imap::Mailbox>> load_mailboxes(imap::ImapBackend& backend, std::string_view account_id) {
  log::debug(kTarget, "Loading IMAP mailboxes account={}", account_id);
  return listed(backend.mailboxes(), account_id);
}

// A failed connection is returned unchanged, since its text already names the account, and no
// listing is started.
Result<std::map<MailboxHash, imap::Mailbox>> connect_and_list(imap::ImapBackend& backend,
                                                               std::string_view account_id) {
  if (auto online = ensure_online(backend, account_id); !online) return fail(std::move(online.error()));
  return load_mailboxes(backend, account_id);
}

// The first call on a fresh session takes the full listing, later ones the names alone. Both
// return the same type, so a caller cannot tell from it whether the counts were asked for anew.
Result<std::map<MailboxHash, imap::Mailbox>> connect_and_list_names(imap::ImapBackend& backend,
                                                                     std::string_view account_id) {
  if (auto online = ensure_online(backend, account_id); !online) return fail(std::move(online.error()));
  // A session that has listed nothing yet asks each mailbox for its counts either way,
  // and where the server gives them with the listing they cost nothing more.
  if (backend.known_mailboxes().empty()) return load_mailboxes(backend, account_id);
  log::debug(kTarget, "Loading IMAP mailbox names account={}", account_id);
  return listed(backend.mailbox_names(), account_id);
}

}  // namespace wrenbox_core::sync
