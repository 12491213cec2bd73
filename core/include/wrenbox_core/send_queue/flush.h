#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/types.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/smtp/client.h"

// Delivery of the outbox: every row still waiting is sent over its own SMTP connection
// and marked "sent" (as soon as the server accepts it) or "failed"; then the Sent copies
// that sent rows wait for are saved to the account's Sent mailbox, those of earlier
// flushes included, over one IMAP connection per account and flush of their own, and
// stored in the cache's Sent mailbox so that they are listed at once.
namespace wrenbox_core::send_queue {

using account_store::AccountConfig;

// A message the server took for some of its recipients while it refused others for good.
// The row counts as sent (another try would be refused again); the refusals are what the
// user must hear about.
struct RefusedRecipients {
  std::string outbox_id;
  std::string account_id;
  std::vector<std::string> refusals;  // "RCPT TO <address> refused: <the server's reply>"
  bool operator==(const RefusedRecipients&) const = default;
};

// What one flush did; attempted is always sent plus failed. `refused` lists the sent
// messages that did not reach every recipient, in the order they were sent.
struct FlushReport {
  uint32_t attempted = 0;
  uint32_t sent = 0;
  uint32_t failed = 0;
  std::vector<RefusedRecipients> refused = {};
  bool operator==(const FlushReport&) const = default;
  // Adds another flush's outcome to this one.
  void add(FlushReport other);
};

// The extension settings every SMTP connection uses, as TOML.
inline constexpr std::string_view kSmtpExtensionsToml = "chunking = false\nbinarymime = false\n";

// Sends the "queued" and "failed" rows of one account, or of all accounts, oldest first,
// on the calling thread. A row's own failure (its settings, the connection, the
// transaction) marks that row "failed" and the flush goes on; only a failure of the
// outbox store or of the accounts file itself ends the flush with an error. A row whose
// account is gone from the accounts file waits for it, queued, and one whose account
// sends as another sender than it was written under is not sent and reads failed: each
// says why (mail_store::Outbox::wait_for_account, refuse_other_sender). A row whose
// connection ended after the whole message was given and before the server answered says
// so, that the server may have taken it, before the connection's own text. What the
// server told of a claimed row (its outcome, the recipients it took so far) is written
// again and again while the store refuses it, until the program stops.
Result<FlushReport> flush_blocking(const mail_store::MailStore& store, const account_store::AccountStore& accounts,
                                   const std::optional<std::string>& account_id);

// Delivers one message over a connection of its own; the recipients the server refused
// for good while it accepted others come back in the result. A failed QUIT after the
// server has accepted the message is only logged: the message is delivered.
Result<smtp::Delivery> send_raw(const AccountConfig& account, std::string_view message);

// Whom the account sends as now: the login of its SMTP server and its identity's address.
// A message keeps the sender it was written under, and goes only while its account sends
// as that (mail_store::Outbox).
mail_store::OutboxSender sender_of(const AccountConfig& account);

// The SMTP client's settings for the account; "SMTP password is not configured" when the
// account requires authentication without a password source.
Result<smtp::ServerSettings> smtp_conf(const AccountConfig& account);
smtp::PasswordSource smtp_password(const account_store::PasswordSource& source);
Result<smtp::Extensions> smtp_extensions();

// Saves the message, marked seen, in the account's Sent mailbox over a new IMAP
// connection (not the account's cached session, and without its lock).
Status append_to_sent(const AccountConfig& account, std::string_view message);

// The Sent mailbox: with a non-blank sent_mailbox setting the mailbox it names
// (sync::pick_listed_mailbox), in whatever namespace; otherwise the user's own Sent
// mailbox (sync::own_mailbox_for_use), never one of another user's or a shared namespace.
Result<imap::MailboxHash> select_sent_mailbox(const AccountConfig& account,
                                              const std::map<imap::MailboxHash, imap::Mailbox>& mailboxes);

}  // namespace wrenbox_core::send_queue
