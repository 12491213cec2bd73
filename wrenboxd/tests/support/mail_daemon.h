#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenboxd::testing {

// What the mail tests seed into the store of account "work" (identity
// "Ann <ann@example.org>"): three mailboxes, a three-message conversation in the INBOX
// and 60 unrelated messages in the Archive.
struct Seeded {
  static constexpr std::string_view kAccount = "work";
  static constexpr std::string_view kIdentity = "Ann <ann@example.org>";
  static constexpr std::string_view kInbox = "101";
  static constexpr std::string_view kArchive = "102";
  static constexpr std::string_view kAlpha = "103";  // "Projects/Alpha", empty
  // The conversation: a root, a reply to it and a reply to the reply, one minute apart.
  static constexpr std::string_view kRoot = "1";
  static constexpr std::string_view kReply = "2";
  static constexpr std::string_view kReplyToReply = "3";  // the only one with HTML and "zeppelin"
  static constexpr int kArchiveMessages = 60;
  static constexpr int kAllMessages = 63;
};

// The environment a daemon needs to trust the test harness's servers (see harness_account).
std::vector<std::pair<std::string, std::string>> dovecot_environment();

// Calls one method with a request and keeps the status and the reply.
template <typename Request, typename Response>
grpc::Status call(wrenbox::v1::Wrenbox::Stub& stub,
                  grpc::Status (wrenbox::v1::Wrenbox::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                  const Request& request, Response* response) {
  grpc::ClientContext context;
  return (stub.*method)(&context, request, response);
}

// A request that names the account `account_id`, its other fields unset.
template <typename Request>
Request of_account(std::string_view account_id) {
  Request request;
  request.set_account_id(std::string(account_id));
  return request;
}

// The real wrenboxd with these accounts in accounts.toml, trusting the harness's servers
// (dovecot_environment) and with `more` in its environment, listening on a free loopback
// port; started by `launcher` when one is given (see DaemonProcess), such as a
// SteppedClock's.
//
// Thread safety: used from the test's thread.
class AccountsDaemon {
 public:
  explicit AccountsDaemon(const wrenbox_core::account_store::AccountStoreFile& file,
                          const DaemonProcess::Environment& more = {}, std::vector<std::string> launcher = {});

  const std::string& address() const { return address_; }
  DaemonProcess& process() { return *process_; }
  wrenbox::v1::Wrenbox::Stub& stub() { return *stub_; }

  // Starts the daemon again on the same directories and address, with this accounts file
  // and `more` in its environment, once the one before has ended (it is killed with
  // SIGKILL if it still runs): a restart after a stop or a crash.
  void restart(const wrenbox_core::account_store::AccountStoreFile& file, const DaemonProcess::Environment& more = {});

 private:
  void start(const wrenbox_core::account_store::AccountStoreFile& file, const DaemonProcess::Environment& more);

  TestHome home_;
  std::string address_;
  std::vector<std::string> launcher_;
  std::unique_ptr<DaemonProcess> process_;
  std::unique_ptr<wrenbox::v1::Wrenbox::Stub> stub_;
};

// Seeds the store (initialising it) and the accounts file with what Seeded describes.
void seed(wrenbox_core::mail_store::MailStore& store, wrenbox_core::account_store::AccountStore& accounts);

// The raw text seeded for an envelope hash of the conversation.
std::string seeded_raw_message(std::string_view envelope_hash);

// A GetMessage request of the seeded account for the envelope hash, framed as gRPC sends it.
std::string framed_get_message(std::string_view envelope_hash);

// The envelope hash the tests give the large message they store.
constexpr std::string_view kLargeMessage = "4000";

// Stores a message of about `size` bytes, one part of application data, in the INBOX of
// the seeded account under `envelope_hash`, and gives its raw text.
std::string store_large_message(wrenbox_core::mail_store::MailStore& store, std::string_view envelope_hash,
                                std::size_t size);
// The header block such a message starts with, of Content-Type `content_type`; the raw
// text stored with the stored text `body_text`.
std::string large_message_head(std::string_view envelope_hash, std::string_view content_type);
void store_large_message_raw(wrenbox_core::mail_store::MailStore& store, std::string_view envelope_hash,
                             const std::string& raw, std::string body_text);

// The real wrenboxd over a store seeded through the real mail-store API on the same
// database file the daemon uses, with one account in accounts.toml. The store is seeded
// before the daemon starts; tests may write to it (through `store`) while it runs.
//
// Thread safety: used from the test's thread.
class MailDaemon {
 public:
  explicit MailDaemon(DaemonProcess::Environment environment = {});

  const TestHome& home() const { return home_; }
  wrenbox_core::mail_store::MailStore& store() { return store_; }
  wrenbox_core::account_store::AccountStore& accounts() { return accounts_; }
  DaemonProcess& process() { return *process_; }
  wrenbox::v1::Wrenbox::Stub& stub() { return *stub_; }
  const std::string& address() const { return address_; }

  // The daemon's standard error from this point on, for "was this logged" checks.
  size_t log_mark() { return process_->standard_error().size(); }
  std::string log_since(size_t mark) { return process_->standard_error().substr(mark); }

 private:
  TestHome home_;
  wrenbox_core::mail_store::MailStore store_;
  wrenbox_core::account_store::AccountStore accounts_;
  std::string address_;
  std::unique_ptr<DaemonProcess> process_;
  std::unique_ptr<wrenbox::v1::Wrenbox::Stub> stub_;
};

}  // namespace wrenboxd::testing
