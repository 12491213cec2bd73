#include "wrenbox_core/send_queue/flush.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "wrenbox_core/log.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/net/stop.h"
#include "wrenbox_core/send_queue/send_queue.h"
#include "wrenbox_core/sync/mailbox_sync.h"
#include "wrenbox_core/sync/message_record.h"
#include "wrenbox_core/sync/session.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::send_queue {
namespace {

namespace log = logging;
using account_store::SmtpSecurityConfig;

smtp::SecurityMode security_mode(SmtpSecurityConfig security) {
  switch (security) {
    case SmtpSecurityConfig::automatic: return smtp::SecurityMode::automatic;
    case SmtpSecurityConfig::start_tls: return smtp::SecurityMode::starttls;
    case SmtpSecurityConfig::tls: return smtp::SecurityMode::tls;
    case SmtpSecurityConfig::none: return smtp::SecurityMode::none;
  }
  return smtp::SecurityMode::tls;
}

Result<smtp::SmtpConnection> open_smtp(const AccountConfig& account) {
  auto settings = smtp_conf(account);
  if (!settings) return fail(std::move(settings.error()));
  auto connection = smtp::SmtpConnection::open(*settings);
  // The kind goes along: a server out of reach holds back the account's later rows.
  if (!connection)
    return std::unexpected(Error(fmt::format("Opening SMTP connection failed: {}", connection.error().chain_text()),
                                 connection.error().kind()));
  return connection;
}

// The message to the recipients `progress` does not cover yet; `progress` gains what each
// accepted transaction covered, and `record` saves it before the next one starts.
Result<smtp::Delivery> transact(smtp::SmtpConnection& connection, std::string_view message,
                                smtp::DeliveryProgress& progress, const smtp::SmtpConnection::RecordProgress& record) {
  auto sent = connection.send_message(message, {}, progress, record);
  // The kind goes along: a lost answer to the message is told apart (delivery_failure_text).
  if (!sent) return fail(std::move(sent.error()).context("SMTP transaction failed"));
  return sent;
}

// What a row says of its failed delivery: the error's whole chain, except for a message
// whose whole text the server got and whose answer was lost with the connection. Such a
// message is sent again by the next flush, as a client may when the answer is lost; the
// server may have taken it, so the recipients may get it twice. The row says that first,
// and the connection's own failure only after it.
std::string delivery_failure_text(const Error& error) {
  if (error.kind() != Error::Kind::kAnswerLost) return error.chain_text();
  return fmt::format(
      "{}: the connection ended after the whole message was given and before the server answered, so the server "
      "may have taken it; it will be sent again ({})",
      error.message(), error.chain().back());
}

// Writes what the server told of a claimed row (`what`: its outcome, or the recipients it
// took so far) for as long as the store refuses it, within a stop's grace (net::
// keep_recording): the row must not stay claimed by a flush that ends, and a message the
// server accepted must never go again because its mark was not written. Only if the write
// never succeeds does the row stay claimed, for the next start-up to queue again.
Status keep_writing(std::string_view what, const mail_store::OutboxMessage& row, const std::function<Status()>& write) {
  return net::keep_recording("outbox", fmt::format("{} of queued message id={}", what, row.id), write);
}

// The server has accepted the message: failing the row now would send it again at the
// next flush, so a failed QUIT is only worth a warning.
void quit_after_acceptance(smtp::SmtpConnection& connection, std::string_view account_id) {
  if (auto quit = connection.quit(); !quit)
    log::warn("smtp", "SMTP QUIT failed after the message was accepted account={}: {}", account_id,
              quit.error().chain_text());
}

// The recipients a server refused for good, for the row's note; none when it refused none.
std::optional<std::string> refusal_note(const smtp::Delivery& delivery) {
  if (delivery.refused_recipients.empty()) return std::nullopt;
  return fmt::format("Not delivered to every recipient: {}", fmt::join(delivery.refused_recipients, "; "));
}

// The server took the message for some recipients and deferred others (a full mailbox,
// greylisting): the row waits, failed, for the next flush, which sends the message to the
// deferred ones alone (`progress` covers everyone else), and its error names them.
Status keep_for_deferred(const mail_store::MailStore& store, smtp::SmtpConnection& connection,
                         const mail_store::OutboxMessage& row, const smtp::Delivery& delivery,
                         const smtp::DeliveryProgress& progress, FlushReport& report) {
  std::string note = fmt::format("Deferred by the server, tried again at the next flush: {}",
                                 fmt::join(delivery.deferred_recipients, "; "));
  if (auto refused = refusal_note(delivery)) note += "; " + *refused;
  if (auto marked = keep_writing("the recipients it took", row,
                                 [&] { return store.outbox().mark_outbox_failed(row.id, note, progress); });
      !marked)
    return marked;
  quit_after_acceptance(connection, row.account_id);
  log::warn("smtp", "Queued message deferred for some recipients id={} account={}: {}", row.id, row.account_id, note);
  ++report.failed;
  return {};
}

// The sender the account sends as now, when it is another than the row was written
// under: the row must not go through it. Nothing when it may go. A row without a recorded
// sender (an older version's, see OutboxMessage::sender) goes as the account sends now.
std::optional<mail_store::OutboxSender> other_sender_now(const mail_store::OutboxMessage& row,
                                                         const AccountConfig& account) {
  if (!row.sender) return std::nullopt;
  mail_store::OutboxSender now = sender_of(account);
  if (mail_store::same_sender(*row.sender, now)) return std::nullopt;
  return now;
}

// A row whose account the accounts file lacks waits for it, queued, and says so: the
// account may be added again, and the message was never tried.
Status wait_for_account(const mail_store::MailStore& store, const mail_store::OutboxMessage& row) {
  const std::string why = mail_store::missing_account_text(row.account_id, row.sender);
  if (auto held = store.outbox().wait_for_account(row.id, why); !held) return held;
  log::warn("smtp", "Queued message waits for its account id={} account={}: {}", row.id, row.account_id, why);
  return {};
}

// A row whose account sends as another sender now is not sent: it reads failed, with why,
// and goes once its account sends as its sender again.
Status refuse_other_sender(const mail_store::MailStore& store, const mail_store::OutboxMessage& row,
                           const mail_store::OutboxSender& now, FlushReport& report) {
  const std::string why = mail_store::other_sender_text(row.account_id, now, *row.sender);
  if (auto refused = store.outbox().refuse_other_sender(row.id, why); !refused) return refused;
  log::error("smtp", "Queued message not sent id={} account={}: {}", row.id, row.account_id, why);
  ++report.attempted;
  ++report.failed;
  return {};
}

// One row of the flush; updates the report. Only a failure of the store or of the
// accounts file is returned: a file that cannot be read or parsed says nothing about this
// row, so the whole flush fails. When the account's server cannot be reached (no
// connection, no greeting before the time-out, the connection dropped before the message
// went), the account joins `out_of_reach`.
Status flush_row(const mail_store::MailStore& store, const account_store::AccountStore& accounts,
                 const mail_store::OutboxMessage& row, FlushReport& report, std::set<std::string>& out_of_reach) {
  auto found = accounts.find_account(row.account_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return wait_for_account(store, row);
  const AccountConfig& account = **found;
  if (auto now = other_sender_now(row, account)) return refuse_other_sender(store, row, *now, report);
  // The "sent" mark is made ready before the message leaves, so that once the server has
  // it only the mark's commit stands between it and a stop that would send it again. A
  // store that cannot make it ready stops the flush before anything is sent.
  auto mark = store.outbox().prepare_outbox_sent(row.id);
  if (!mark) return fail(std::move(mark.error()));
  // Only a row this flush claimed is sent: one removed since it was read, or claimed by
  // another flush, is left to that.
  auto claimed = store.outbox().claim_for_sending(row.id);
  if (!claimed) return fail(std::move(claimed.error()));
  if (!*claimed) {
    log::debug("smtp", "Queued message no longer waits id={} account={}", row.id, row.account_id);
    return {};
  }
  smtp::DeliveryProgress progress = row.delivery_progress;
  log::info("smtp", "Sending queued message id={} account={} attempt={}", row.id, row.account_id, row.attempts + 1);
  auto opened = open_smtp(account);
  if (!opened && opened.error().kind() == Error::Kind::kUnreachable) out_of_reach.insert(row.account_id);
  const auto record = [&](const smtp::DeliveryProgress& so_far) {
    log::info("smtp", "Server took queued message in part id={} account={} recipients_done={}", row.id,
              row.account_id, so_far.delivered.size() + so_far.refused.size());
    return keep_writing("the recipients it took", row,
                        [&] { return store.outbox().record_delivery_progress(row.id, so_far); });
  };
  Result<smtp::Delivery> delivered = opened ? transact(*opened, row.raw_message, progress, record)
                                            : Result<smtp::Delivery>(fail(std::move(opened.error())));
  std::optional<smtp::SmtpConnection> connection;
  if (opened) connection.emplace(std::move(*opened));
  ++report.attempted;
  if (!delivered) {
    // A row fails alone: the rows after it, of any account, are still sent.
    const std::string error = delivery_failure_text(delivered.error());
    if (auto marked = keep_writing("its failure", row,
                                   [&] { return store.outbox().mark_outbox_failed(row.id, error, progress); });
        !marked)
      return marked;
    log::error("smtp", "Queued message failed id={} account={}: {}", row.id, row.account_id, error);
    ++report.failed;
    return {};
  }
  if (!delivered->deferred_recipients.empty())
    return keep_for_deferred(store, *connection, row, *delivered, progress, report);
  // Recipients refused for good will not take the message on another try either: the
  // row is sent, and its error names them for the user.
  std::optional<std::string> refused = refusal_note(*delivered);
  // The server has the message. Its outcome is saved first, before any log line, QUIT and
  // the Sent copy: a stop from here on must never deliver it a second time. The copy is a
  // step of its own (file_sent_copies), which a later flush repeats if it cannot be done now.
  if (auto marked =
          keep_writing("its acceptance", row, [&] { return mark->commit(refused, account.smtp.save_sent); });
      !marked)
    return marked;
  quit_after_acceptance(*connection, row.account_id);
  if (refused) {
    log::warn("smtp", "Queued message sent with refused recipients id={} account={}: {}", row.id, row.account_id,
              *refused);
    report.refused.push_back({row.id, row.account_id, std::move(delivered->refused_recipients)});
  }
  ++report.sent;
  log::info("smtp", "Queued message sent id={}", row.id);
  return {};
}

// The Sent mailbox of one account on an IMAP connection of the flush's own (not the
// account's cached session, and without its lock): opened for the account's first copy
// and used for all its copies of that flush.
struct SentMailbox {
  std::unique_ptr<imap::ImapBackend> backend;
  imap::Mailbox mailbox;
};

Result<SentMailbox> open_sent_mailbox(const AccountConfig& account) {
  // Its events are of no use to anyone.
  auto backend = sync::create_imap_backend(account);
  if (!backend) return fail(std::move(backend.error()));
  if (auto online = sync::ensure_online(**backend, account.id); !online) return fail(std::move(online.error()));
  auto mailboxes = sync::run_to_completion((*backend)->mailboxes(), "Starting IMAP sent mailbox list failed",
                                           "Listing IMAP sent mailboxes failed");
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  auto sent_mailbox = select_sent_mailbox(account, *mailboxes);
  if (!sent_mailbox) return fail(std::move(sent_mailbox.error()));
  return SentMailbox{std::move(*backend), mailboxes->at(*sent_mailbox)};
}

// The message's own Message-ID without its angle brackets; "" when it has none.
std::string own_message_id(std::string_view raw) {
  auto parsed = message::parse_message(raw);
  if (!parsed || parsed->message_id_generated) return {};
  std::string_view id = parsed->message_id;
  if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

// The newest UID of the Sent mailbox whose Message-ID is the message's; none without an id.
Result<std::optional<uint64_t>> find_sent_copy(SentMailbox& sent, std::string_view message) {
  const std::string id = own_message_id(message);
  if (id.empty()) return std::optional<uint64_t>();
  auto found = sync::run_to_completion(sent.backend->search_header(sent.mailbox.hash, "Message-ID", id),
                                       "Starting IMAP sent copy search failed", "Searching the sent mailbox failed");
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(*std::max_element(found->begin(), found->end()));
}

// Stores the copy the server holds under `uid` in the cache's Sent mailbox, so that it is
// listed without waiting for a synchronisation (which later finds it there already). Only
// when the cache holds that mailbox under the numbering the server reports now: otherwise
// the mailbox's next full pass brings the copy.
Status cache_sent_copy(const mail_store::MailStore& store, const std::string& account_id, SentMailbox& sent,
                       uint64_t uid, std::string_view message) {
  const std::string mailbox_text = std::to_string(sent.mailbox.hash);
  auto cached = store.list_mailboxes(account_id);
  if (!cached) return fail(std::move(cached.error()));
  if (std::none_of(cached->begin(), cached->end(), [&](const auto& row) { return row.hash == mailbox_text; }))
    return {};
  auto current = sync::run_to_completion(sent.backend->uidvalidity(sent.mailbox.hash),
                                         "Starting IMAP mailbox selection failed", "Selecting IMAP mailbox failed");
  if (!current) return fail(std::move(current.error()));
  auto recorded = store.cache().mailbox_uidvalidity(account_id, mailbox_text);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded && **recorded != *current) return {};
  const std::string raw = to_crlf(message);  // the bytes as the server keeps them
  imap::Envelope envelope;
  envelope.hash = imap::envelope_hash(uid, sent.mailbox.full_name);
  envelope.mailbox_hash = sent.mailbox.hash;
  envelope.uid = uid;
  envelope.flags = imap::flag_bits::seen;
  envelope.size = raw.size();
  envelope.internal_date = std::time(nullptr);
  auto record = sync::message_record_from_envelope(account_id, sent.mailbox.hash, envelope, raw);
  if (!record) return fail(std::move(record.error()));
  // The size and arrival time above are ours, not the server's: the mailbox's next full
  // pass records what the server lists.
  record->identity.reset();
  if (auto stored = store.cache().store_message(*record, raw); !stored) return fail(std::move(stored.error()));
  log::debug("smtp", "Sent copy stored in the cache account={} mailbox={} uid={}", account_id, sent.mailbox.hash, uid);
  return {};
}

// APPEND of the message, marked seen; its UID when the server tells it.
Result<std::optional<uint64_t>> append_copy(const AccountConfig& account, SentMailbox& sent,
                                            std::string_view message) {
  log::debug("smtp", "Appending sent message to IMAP sent mailbox account={}", account.id);
  auto appended =
      sync::run_to_completion(sent.backend->save(std::string(message), sent.mailbox.hash, imap::flag_bits::seen),
                              "Starting IMAP sent append failed", "Appending sent mail failed");
  if (appended) log::info("smtp", "Appended sent message account={} mailbox={}", account.id, sent.mailbox.hash);
  return appended;
}

// Saves the message, marked seen, in the Sent mailbox and then in the cache; with
// look_first, a copy already there (found by the message's Message-ID) is not made again.
// A failure to cache the copy is only logged: the server has it, and the mailbox's
// synchronisation brings it.
Status save_sent_copy(const mail_store::MailStore& store, const AccountConfig& account, SentMailbox& sent,
                      std::string_view message, bool look_first) {
  std::optional<uint64_t> uid;
  if (look_first) {
    auto found = find_sent_copy(sent, message);
    if (!found) return fail(std::move(found.error()));
    uid = *found;
    if (uid) log::info("smtp", "Sent copy already filed account={} mailbox={}", account.id, sent.mailbox.hash);
  }
  if (!uid) {
    auto appended = append_copy(account, sent, message);
    if (!appended) return fail(std::move(appended.error()));
    uid = *appended;
    // A server without UIDPLUS does not say where the copy went: its Message-ID does.
    if (!uid) {
      auto found = find_sent_copy(sent, message);
      if (found) uid = *found;
    }
  }
  if (!uid) return {};
  if (auto cached = cache_sent_copy(store, account.id, sent, *uid, message); !cached)
    log::warn("smtp", "Sent copy filed but not stored in the cache account={}: {}", account.id,
              cached.error().chain_text());
  return {};
}

// Whether a Sent copy that could not be filed is still owed, for a later flush to file:
// when nothing the server said stands in its way. The server could not be reached, or the
// program is stopping: a stop refuses new connections and ends a running password command,
// and the copy of a message the server took must not be lost to our own stop.
bool sent_copy_still_owed(const Error& failure) {
  return failure.kind() == Error::Kind::kUnreachable || net::grace_left().has_value();
}

// Files the Sent copies that sent rows still wait for: those of this flush, and those an
// earlier flush left because the IMAP server was out of reach or the flush was stopped
// (perhaps after the copy was made: those are looked for first). All copies of an account
// go over one connection. A copy the server refuses is not tried again (it would be
// refused again): it is logged and noted on the row. One still owed (sent_copy_still_owed)
// stays for the next flush, as does one whose account is gone or sends as another sender
// now: the copy belongs in the Sent mailbox of the sender the message went out as. Only a
// failure of the store is returned.
Status file_sent_copies(const mail_store::MailStore& store, const account_store::AccountStore& accounts,
                        const std::optional<std::string>& account_id, const std::set<std::string>& sent_now) {
  auto rows = store.outbox().pending_sent_copies(account_id);
  if (!rows) return fail(std::move(rows.error()));
  std::map<std::string, SentMailbox> opened;  // by account id
  for (const auto& row : *rows) {
    auto account = accounts.account(row.account_id);
    if (!account) {
      log::warn("smtp", "Sent copy waits for its account id={} account={}: {}", row.id, row.account_id,
                account.error().chain_text());
      continue;
    }
    if (auto now = other_sender_now(row, *account)) {
      log::warn("smtp", "Sent copy waits for its sender id={} account={}: {}", row.id, row.account_id,
                mail_store::other_sender_text(row.account_id, *now, *row.sender));
      continue;
    }
    std::optional<std::string> note;
    if (account->smtp.save_sent) {
      auto sent = opened.find(account->id);
      Status saved;
      if (sent == opened.end()) {
        auto made = open_sent_mailbox(*account);
        if (made) {
          sent = opened.emplace(account->id, std::move(*made)).first;
        } else {
          saved = fail(std::move(made.error()));
        }
      }
      if (saved) saved = save_sent_copy(store, *account, sent->second, row.raw_message, !sent_now.contains(row.id));
      if (!saved) {
        log::warn("smtp", "Message sent but sent-mail append failed id={} account={}: {}", row.id, row.account_id,
                  saved.error().chain_text());
        if (sent_copy_still_owed(saved.error())) continue;
        // Refused for good: the user learns it from the row, where the message shows as sent.
        note = fmt::format("Sent copy not filed: {}", saved.error().chain_text());
      }
    }
    if (auto done = store.outbox().mark_outbox_sent_copy_done(row.id, note); !done) return done;
  }
  return {};
}

}  // namespace

Result<FlushReport> flush_blocking(const mail_store::MailStore& store, const account_store::AccountStore& accounts,
                                   const std::optional<std::string>& account_id) {
  auto rows = store.outbox().pending_outbox(account_id);
  if (!rows) return fail(std::move(rows.error()));
  log::info("outbox", "Flushing outbox account={} pending={}", account_id.value_or("*"), rows->size());
  FlushReport report;
  std::set<std::string> sent_now;
  // Accounts whose server could not be reached in this flush: their later rows are not
  // tried (each would wait out a time-out of its own on a new connection) and stay as they
  // are, neither attempted nor failed, for the next flush.
  std::set<std::string> out_of_reach;
  for (const auto& row : *rows) {
    if (out_of_reach.contains(row.account_id)) {
      log::info("smtp", "Queued message waits for the next flush id={} account={}: the server could not be reached",
                row.id, row.account_id);
      continue;
    }
    const uint32_t sent_before = report.sent;
    if (auto handled = flush_row(store, accounts, row, report, out_of_reach); !handled)
      return fail(std::move(handled.error()));
    if (report.sent > sent_before) sent_now.insert(row.id);
  }
  if (auto filed = file_sent_copies(store, accounts, account_id, sent_now); !filed)
    return fail(std::move(filed.error()));
  return report;
}

Result<smtp::Delivery> send_raw(const AccountConfig& account, std::string_view message) {
  auto connection = open_smtp(account);
  if (!connection) return fail(std::move(connection.error()));
  smtp::DeliveryProgress progress;  // a message of no outbox row: nobody keeps it
  auto sent = transact(*connection, message, progress, {});
  if (sent) quit_after_acceptance(*connection, account.id);
  return sent;
}

smtp::PasswordSource smtp_password(const account_store::PasswordSource& source) {
  using Kind = account_store::PasswordSource::Kind;
  return smtp::PasswordSource{source.kind == Kind::command ? smtp::PasswordSource::Kind::command
                                                           : smtp::PasswordSource::Kind::raw,
                              source.value};
}

Result<smtp::Extensions> smtp_extensions() {
  auto extensions = smtp::parse_extensions_toml(kSmtpExtensionsToml);
  if (!extensions) return fail(std::move(extensions.error()).context("Building SMTP extension settings failed"));
  return extensions;
}

mail_store::OutboxSender sender_of(const AccountConfig& account) {
  return {account.smtp.server_username, std::string(trim_white_space(smtp::envelope_address(account.identity)))};
}

Result<smtp::ServerSettings> smtp_conf(const AccountConfig& account) {
  smtp::ServerSettings settings;
  const auto& config = account.smtp;
  if (config.require_auth) {
    if (!config.server_password) return fail("SMTP password is not configured");
    settings.authentication =
        smtp::Authentication{config.server_username, smtp_password(*config.server_password), true};
  }
  settings.host = config.server_hostname;
  settings.port = config.server_port;
  settings.envelope_from = account.identity;
  settings.security = security_mode(config.security);
  auto extensions = smtp_extensions();
  if (!extensions) return fail(std::move(extensions.error()));
  settings.extensions = *extensions;
  return settings;
}

Status append_to_sent(const AccountConfig& account, std::string_view message) {
  auto sent = open_sent_mailbox(account);
  if (!sent) return fail(std::move(sent.error()));
  auto appended = append_copy(account, *sent, message);
  if (!appended) return fail(std::move(appended.error()));
  return {};
}

Result<imap::MailboxHash> select_sent_mailbox(const AccountConfig& account,
                                              const std::map<imap::MailboxHash, imap::Mailbox>& mailboxes) {
  const auto own_sent = sync::own_mailbox_for_use(mailboxes, imap::SpecialUse::sent);
  const auto& setting = account.smtp.sent_mailbox;
  if (setting && !is_blank(*setting)) {
    // The user names the folder, in any namespace. A name that still fits several (a last
    // level "Sent" under the Inbox and under a project folder) goes to the one the system
    // would take for Sent.
    auto picked = sync::pick_listed_mailbox(*setting, mailboxes, own_sent);
    if (!picked) return fail(std::move(picked.error()));
    if (*picked) return **picked;
    return fail(fmt::format("Configured sent mailbox `{}` was not found", *setting));
  }
  if (own_sent) return *own_sent;
  // A listing names the uses of unmarked folders by their names; mailboxes handed over
  // without that step still find the user's own "Sent" or "Sent Items" by name.
  const auto sent_name = [](std::string_view text) {
    return ascii_iequals(text, "sent") || ascii_iequals(text, "sent items");
  };
  for (const auto& [hash, mailbox] : mailboxes) {
    if (mailbox.personal && (sent_name(mailbox.path) || sent_name(mailbox.name))) return hash;
  }
  return fail(fmt::format("No sent mailbox found for account `{}`", account.id));
}

void FlushReport::add(FlushReport other) {
  attempted += other.attempted;
  sent += other.sent;
  failed += other.failed;
  std::move(other.refused.begin(), other.refused.end(), std::back_inserter(refused));
}

std::shared_ptr<std::mutex> SendQueue::FlushLocks::of(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto& account_lock = locks_[account_id];
  if (!account_lock) account_lock = std::make_shared<std::mutex>();
  return account_lock;
}

Result<std::vector<std::string>> SendQueue::accounts_to_flush() const {
  auto rows = store_.outbox().pending_outbox(std::nullopt);
  if (!rows) return fail(std::move(rows.error()));
  log::info("outbox", "Flushing outbox account=* pending={}", rows->size());
  // Accounts in the order of their oldest row, then those with only a Sent copy to file.
  auto copies = store_.outbox().pending_sent_copies(std::nullopt);
  if (!copies) return fail(std::move(copies.error()));
  std::vector<std::string> accounts;
  for (const auto* waiting : {&*rows, &*copies}) {
    for (const auto& row : *waiting)
      if (std::find(accounts.begin(), accounts.end(), row.account_id) == accounts.end())
        accounts.push_back(row.account_id);
  }
  return accounts;
}

Result<FlushReport> SendQueue::flush_one_account(const std::string& account_id) const {
  std::lock_guard one_at_a_time(*flush_locks_->of(account_id));
  return flush_blocking(store_, account_store_, account_id);
}

Result<FlushReport> SendQueue::flush_all_accounts() const {
  auto accounts = accounts_to_flush();
  if (!accounts) return fail(std::move(accounts.error()));
  // Each account on a thread of its own, waiting only for its own flush lock: a server
  // that stays silent until the time-out holds back its own account and no other.
  std::vector<std::future<Result<FlushReport>>> flushes;
  for (const auto& account_id : *accounts)
    flushes.push_back(std::async(std::launch::async, [this, account_id] { return flush_one_account(account_id); }));
  // The answer waits for every account; the first failure in account order is returned.
  FlushReport total;
  std::optional<Error> failure;
  for (auto& flushed : flushes) {
    auto report = flushed.get();
    if (!report) {
      if (!failure) failure = std::move(report.error());
      continue;
    }
    total.add(std::move(*report));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return total;
}

namespace {

Error flush_panic(const std::exception& e) { return Error(e.what()).context("SMTP flush task panicked"); }

}  // namespace

Result<FlushReport> SendQueue::flush(const std::optional<std::string>& account_id) const {
  try {
    if (!account_id) return flush_all_accounts();
    // An account the file lacks is named by mistake, not one with nothing to send.
    if (auto known = account_store_.account(*account_id); !known) return fail(std::move(known.error()));
    return flush_one_account(*account_id);
  } catch (const std::exception& e) {
    return fail(flush_panic(e));
  }
}

Result<FlushReport> SendQueue::flush_listed(const std::string& account_id) const {
  try {
    return flush_one_account(account_id);
  } catch (const std::exception& e) {
    return fail(flush_panic(e));
  }
}

}  // namespace wrenbox_core::send_queue
