#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/send_queue/flush.h"

namespace wrenbox_core::send_queue {

// The daemon's outgoing-mail component: composes plain-text messages into the outbox of
// the mail store and flushes the outbox over SMTP.
//
// Thread safety: two handles made of paths and one SMTP session lock per account shared
// by all copies. Copies address the same database and accounts file and may be used from
// any number of threads at once; each call reads the accounts file and opens its own
// database connection. Flushes of one account in all copies run one at a time (see
// flush()); nothing else takes that lock.
class SendQueue {
 public:
  SendQueue(mail_store::MailStore store, account_store::AccountStore account_store)
      : store_(std::move(store)), account_store_(std::move(account_store)) {}

  const mail_store::MailStore& store() const { return store_; }
  const account_store::AccountStore& account_store() const { return account_store_; }

  // At start-up, before any flush: the rows a stopped daemon left claimed are queued again
  // (mail_store::Outbox::put_back_interrupted_sends), so they read as waiting and the
  // next flush sends them; rows an older version queued without their sender take their
  // account's as the accounts file has it now (mail_store::Outbox::record_unknown_senders).
  // A failure of the store fails the start.
  Status start() const;

  // Composes one message and queues it in the outbox; returns the outbox row's id.
  // Without `from` the account's identity is the sender. Fails before reading anything
  // when `to` holds no recipient (empty, or blank entries only); fails with kInvalidInput
  // for a recipient or a sender (other than the empty text) that is no address; stores
  // nothing on any failure.
  Result<std::string> enqueue_text(std::string_view account_id, const std::optional<std::string>& from,
                                   const std::vector<std::string>& to, std::string_view subject, std::string_view body,
                                   const std::optional<std::string>& in_reply_to,
                                   const std::vector<std::string>& references) const;

  // Sends the waiting rows of one account or of all (flush_blocking); blocks until done.
  // A flush sends only the rows it claims (mail_store::Outbox), so two overlapping flushes
  // never send one row; each account's lock guards only its SMTP session, so that one
  // account talks to its server over one session at a time. Accounts never wait for each
  // other: a flush of all accounts flushes every account (accounts_to_flush) at once, each
  // on a thread of its own, and answers when all are done, with their reports summed or
  // the first failure in account order. An exception inside the flush becomes "SMTP flush task panicked".
  Result<FlushReport> flush(const std::optional<std::string>& account_id) const;

  // The accounts a flush of all accounts covers: those with rows waiting, in the order of
  // their oldest row, then those with only a Sent copy left to file. Logs "Flushing
  // outbox account=* pending=<rows waiting>".
  Result<std::vector<std::string>> accounts_to_flush() const;
  // One account that accounts_to_flush listed, as a flush of all accounts flushes it: an
  // account the accounts file no longer has is no mistake here (its rows wait for it and
  // say so), as it is for flush(account_id).
  Result<FlushReport> flush_listed(const std::string& account_id) const;

  // Removes a message that was never sent from the outbox, for good: the user's way out
  // of a row that fails at every flush. It waits for nothing: a message a flush is
  // handing to the server is refused at once ("is being sent", Error::Kind::kWrongState),
  // as is one already sent; any other unsent row goes, even while its account's flush
  // waits on the server. Fails when no row has the id.
  Status remove_unsent(std::string_view outbox_id) const;

 private:
  // One SMTP session lock per account id, made on first use and kept.
  class FlushLocks {
   public:
    std::shared_ptr<std::mutex> of(const std::string& account_id);

   private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by mutex_
  };

  Status record_unknown_senders() const;
  Result<FlushReport> flush_all_accounts() const;
  // One account's flush under its SMTP session lock, on the calling thread.
  Result<FlushReport> flush_one_account(const std::string& account_id) const;

  mail_store::MailStore store_;
  account_store::AccountStore account_store_;
  std::shared_ptr<FlushLocks> flush_locks_ = std::make_shared<FlushLocks>();
};

}  // namespace wrenbox_core::send_queue
