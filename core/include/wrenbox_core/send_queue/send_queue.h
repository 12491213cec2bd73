#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::send_queue {

// The daemon's outgoing-mail component: composes plain-text messages into the outbox of
// the mail store. Sending happens elsewhere, from the rows queued here.
//
// Thread safety: a plain value of two handles made of paths, with no connection, lock or
// cache. Copies address the same database and accounts file and may be used from any
// number of threads at once; each call reads the accounts file and opens its own
// database connection.
class SendQueue {
 public:
  SendQueue(mail_store::MailStore store, account_store::AccountStore account_store)
      : store_(std::move(store)), account_store_(std::move(account_store)) {}

  const mail_store::MailStore& store() const { return store_; }
  const account_store::AccountStore& account_store() const { return account_store_; }

  // Composes one message and queues it in the outbox; returns the outbox row's id.
  // Without `from` the account's identity is the sender. Fails before reading anything
  // when `to` is empty; stores nothing on any failure.
  Result<std::string> enqueue_text(std::string_view account_id, const std::optional<std::string>& from,
                                   const std::vector<std::string>& to, std::string_view subject, std::string_view body,
                                   const std::optional<std::string>& in_reply_to,
                                   const std::vector<std::string>& references) const;

 private:
  mail_store::MailStore store_;
  account_store::AccountStore account_store_;
};

}  // namespace wrenbox_core::send_queue
