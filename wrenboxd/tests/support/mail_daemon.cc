#include "support/mail_daemon.h"

#include <gtest/gtest.h>

#include "support/mail_servers.h"
#include "support/raw_http2_client.h"
#include "wrenbox/v1/wrenbox.pb.h"

#include <utility>
#include <vector>

namespace wrenboxd::testing {
namespace {

namespace mail = wrenbox_core::mail_store;
namespace config = wrenbox_core::account_store;
using S = Seeded;

mail::MailboxRecord seeded_mailbox(std::string_view hash, std::string path, uint64_t total, uint64_t unseen) {
  mail::MailboxRecord record;
  record.account_id = S::kAccount;
  record.hash = hash;
  record.name = path.substr(path.rfind('/') + 1);
  record.path = std::move(path);
  record.special_usage = record.path == "INBOX" ? "Inbox" : "";
  record.subscribed = true;
  record.permissions_json = "{}";
  record.total = total;
  record.unseen = unseen;
  return record;
}

mail::MessageRecord seeded_message(std::string_view mailbox_hash, std::string envelope_hash, std::string message_id,
                                   int64_t timestamp) {
  mail::MessageRecord record;
  record.account_id = S::kAccount;
  record.mailbox_hash = mailbox_hash;
  record.envelope_hash = std::move(envelope_hash);
  record.message_id = message_id;
  record.thread_id = std::move(message_id);
  record.from_addr = "Bob <bob@example.org>";
  record.to_addr = std::string(S::kIdentity);
  record.cc_addr = "carol@example.org";
  record.date_header = "Tue, 14 Nov 2023 22:13:20 +0000";
  record.timestamp = timestamp;
  record.thread_hash = "00000000-0000-4000-8000-000000000000";
  record.headers_json = R"([["Subject","seeded"]])";
  return record;
}

// The conversation: root <- reply <- reply to reply.
std::vector<std::pair<mail::MessageRecord, std::string>> conversation() {
  std::vector<std::pair<mail::MessageRecord, std::string>> batch;
  const char* ids[] = {"root@example.org", "reply@example.org", "reply2@example.org"};
  const std::string_view hashes[] = {S::kRoot, S::kReply, S::kReplyToReply};
  for (int i = 0; i < 3; ++i) {
    auto record = seeded_message(S::kInbox, std::string(hashes[i]), ids[i], 1700000000 + 60 * i);
    record.thread_id = ids[0];
    record.subject = i == 0 ? "Lunch plans" : "Re: Lunch plans";
    record.body_text = i == 2 ? "Let us take the zeppelin." : "Message " + std::to_string(i);
    record.flags = i == 0 ? mail::kFlagSeen : 0;
    if (i > 0) {
      record.in_reply_to = ids[i - 1];
      record.parent_message_id = ids[i - 1];
      record.references.assign(ids, ids + i);
    }
    std::string raw = seeded_raw_message(hashes[i]);
    record.size = raw.size();
    batch.emplace_back(std::move(record), std::move(raw));
  }
  return batch;
}

std::vector<std::pair<mail::MessageRecord, std::string>> archive() {
  std::vector<std::pair<mail::MessageRecord, std::string>> batch;
  for (int i = 0; i < S::kArchiveMessages; ++i) {
    const std::string id = "archived" + std::to_string(i) + "@example.org";
    auto record = seeded_message(S::kArchive, std::to_string(1000 + i), id, 1600000000 + i);
    record.subject = "Archived " + std::to_string(i);
    record.body_text = "An old note about the budget.";
    record.flags = mail::kFlagSeen;
    std::string raw = "Message-ID: <" + id + ">\r\nSubject: " + record.subject + "\r\n\r\n" + record.body_text + "\r\n";
    record.size = raw.size();
    batch.emplace_back(std::move(record), std::move(raw));
  }
  return batch;
}

// The account's servers are a loopback port nothing listens on: the replay workers find
// every queued change failing at once (connection refused), without a name look-up or a
// wait, and never change the seeded messages.
config::AccountStoreFile accounts_file() {
  config::AccountStoreFile file;
  auto account = config::AccountConfig::new_imap_smtp(std::string(S::kAccount), std::string(S::kIdentity),
                                                      "127.0.0.1", "ann", config::PasswordSource::raw("secret"));
  account.imap.server_port = static_cast<uint16_t>(free_port());
  account.smtp.server_port = account.imap.server_port;
  file.accounts.push_back(std::move(account));
  return file;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> dovecot_environment() {
  return {{"SSL_CERT_FILE", wrenbox_core::testing::mail_servers().ca_file}};
}

AccountsDaemon::AccountsDaemon(const config::AccountStoreFile& file, const DaemonProcess::Environment& more,
                               std::vector<std::string> launcher)
    : address_(loopback(free_port())), launcher_(std::move(launcher)) {
  start(file, more);
}

void AccountsDaemon::restart(const config::AccountStoreFile& file, const DaemonProcess::Environment& more) {
  stub_.reset();
  process_.reset();
  start(file, more);
}

void AccountsDaemon::start(const config::AccountStoreFile& file, const DaemonProcess::Environment& more) {
  auto saved = config::AccountStore(home_.accounts_file()).save_file(file);
  EXPECT_TRUE(saved) << saved.error().chain_text();
  auto environment = dovecot_environment();
  environment.insert(environment.end(), more.begin(), more.end());
  process_ = std::make_unique<DaemonProcess>(home_, std::vector<std::string>{"--listen", address_}, environment,
                                            launcher_);
  EXPECT_TRUE(wait_until_serving(address_)) << process_->standard_error();
  stub_ = connect(address_);
}

void seed(wrenbox_core::mail_store::MailStore& store, wrenbox_core::account_store::AccountStore& accounts) {
  auto initialized = store.initialize();
  EXPECT_TRUE(initialized) << initialized.error().chain_text();
  auto mailboxes = store.cache().upsert_mailboxes({seeded_mailbox(S::kInbox, "INBOX", 3, 2),
                                                   seeded_mailbox(S::kArchive, "Archive", S::kArchiveMessages, 0),
                                                   seeded_mailbox(S::kAlpha, "Projects/Alpha", 0, 0)});
  EXPECT_TRUE(mailboxes) << mailboxes.error().chain_text();
  for (const auto& batch : {conversation(), archive()}) {
    auto stored = store.cache().store_messages_batch(batch);
    EXPECT_TRUE(stored) << stored.error().chain_text();
  }
  auto saved = accounts.save_file(accounts_file());
  EXPECT_TRUE(saved) << saved.error().chain_text();
}

std::string seeded_raw_message(std::string_view envelope_hash) {
  if (envelope_hash == S::kReplyToReply) {
    return "Message-ID: <reply2@example.org>\r\nIn-Reply-To: <reply@example.org>\r\n"
           "Subject: Re: Lunch plans\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLet us take the zeppelin.\r\n"
           "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Let us take the <b>zeppelin</b>.</p>\r\n"
           "--b--\r\n";
  }
  return "Message-ID: <" + std::string(envelope_hash == S::kRoot ? "root" : "reply") +
         "@example.org>\r\nSubject: Lunch plans\r\n\r\nMessage\r\n";
}

std::string framed_get_message(std::string_view envelope_hash) {
  wrenbox::v1::GetMessageRequest request;
  request.set_account_id(std::string(Seeded::kAccount));
  request.set_envelope_hash(std::string(envelope_hash));
  return grpc_message(request.SerializeAsString());
}

std::string store_large_message(wrenbox_core::mail_store::MailStore& store, std::string_view envelope_hash,
                                std::size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) body += "Line " + std::to_string(i) + " of a long message.\r\n";
  // Not text: reading it costs the daemon its bytes, not a conversion to HTML.
  const std::string raw = large_message_head(envelope_hash, "application/octet-stream") + body;
  store_large_message_raw(store, envelope_hash, raw, "");
  return raw;
}

namespace {

std::string large_message_id(std::string_view envelope_hash) {
  return "large-" + std::string(envelope_hash) + "@example.org";
}

}  // namespace

std::string large_message_head(std::string_view envelope_hash, std::string_view content_type) {
  return "Message-ID: <" + large_message_id(envelope_hash) +
         ">\r\nSubject: Large\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
}

void store_large_message_raw(wrenbox_core::mail_store::MailStore& store, std::string_view envelope_hash,
                             const std::string& raw, std::string body_text) {
  wrenbox_core::mail_store::MessageRecord record;
  record.account_id = S::kAccount;
  record.mailbox_hash = S::kInbox;
  record.envelope_hash = envelope_hash;
  record.message_id = large_message_id(envelope_hash);
  record.thread_id = record.message_id;
  record.subject = "Large";
  record.timestamp = 1700000900;
  record.thread_hash = "00000000-0000-4000-8000-0000000000ff";
  record.headers_json = R"([["Subject","Large"]])";
  record.body_text = std::move(body_text);
  record.size = raw.size();
  std::vector<std::pair<wrenbox_core::mail_store::MessageRecord, std::string>> batch;
  batch.emplace_back(record, raw);
  auto stored = store.cache().store_messages_batch(batch);
  EXPECT_TRUE(stored) << stored.error().chain_text();
}

MailDaemon::MailDaemon(DaemonProcess::Environment environment)
    : store_(home_.data_dir() / "wrenbox.sqlite3", home_.data_dir() / "mail"),
      accounts_(home_.accounts_file()),
      address_(loopback(free_port())) {
  seed(store_, accounts_);
  process_ =
      std::make_unique<DaemonProcess>(home_, std::vector<std::string>{"--listen", address_}, std::move(environment));
  EXPECT_TRUE(wait_until_serving(address_)) << process_->standard_error();
  stub_ = connect(address_);
}

}  // namespace wrenboxd::testing
