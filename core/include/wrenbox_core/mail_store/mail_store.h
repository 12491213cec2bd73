#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/change_queue.h"
#include "wrenbox_core/mail_store/message_cache.h"
#include "wrenbox_core/mail_store/outbox.h"
#include "wrenbox_core/mail_store/reads.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/mail_store/store_connections.h"
#include "wrenbox_core/mail_store/threading.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// The server and login an account's cached mail came from. Two logins on one server
// may number their mailboxes alike (same names, same UIDVALIDITY), so the cache of one
// must never stand for the other. Only the login and the host (see origin_key) tell
// origins apart; the port is kept to show where the mail was read.
struct AccountOrigin {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string key() const;  // origin_key(host, username): "user@host", also for messages
};

// What adopt_account_origin found.
enum class OriginChange {
  unchanged,    // the recorded origin is this one, perhaps spelt or reached otherwise
  recorded,     // none was recorded (a new account, or a file from before origins): kept mail
  readdressed,  // another was recorded, but the server holds the same mail: kept, changes moved over
  replaced,     // another was recorded: the account's cache was dropped
};

// The daemon's handle on its mail store: the SQLite database file and the tree of raw
// message files, <mail_dir>/<account id>/<mailbox hash>/<envelope hash>.eml. It is the
// store's connections (StoreConnections) with its three parts built on them, each owning
// which of its writes survive a power cut: the queue of changes waiting for the server
// (changes()), the outbox of outgoing messages (outbox()) and the cache of the servers'
// mail (cache()). What spans the whole store stays here: the schema and its migrations,
// the record of where an account's mail comes from (which drops the account's cache and
// fails its queued changes, or re-addresses them, in one transaction), and the reads that
// lay the queued changes over the cache.
//
// Thread safety: a value of shared connections (StoreConnections) and of three parts that
// hold copies of them. Copies are interchangeable and may be used from any number of
// threads at once. Every write is made on the writer's one connection, in its order (the
// user's writes before a sync's next one), so no write of the store waits in SQLite's busy
// loop; every read takes a connection of its own from the store's kept read connections
// and gives it back before it returns. Stores constructed apart over one file have a
// writer each and take turns only through SQLite's lock (WAL, busy timeout 5000 ms).
class MailStore : public StoreConnections {
 public:
  MailStore(std::filesystem::path database_file, std::filesystem::path mail_dir)
      : StoreConnections(std::move(database_file), std::move(mail_dir)),
        changes_(*this),
        outbox_(*this),
        cache_(*this) {}
  // The current user's store: the database file and raw-mail directory of the paths.
  explicit MailStore(const paths::WrenboxPaths& paths) : MailStore(paths.database_file, paths.mail_dir) {}

  // The store's parts. A reference lives as long as the store it came from.
  const ChangeQueue& changes() const { return changes_; }
  const Outbox& outbox() const { return outbox_; }
  const MessageCache& cache() const { return cache_; }

  // Creates the private directories and the database, migrates and completes the schema,
  // backfills thread metadata and removes raw files that no row names (a kill between a
  // batch's files and its rows leaves some). Run once at daemon start, before anything
  // synchronises; a second run changes nothing.
  Status initialize() const;

  // Fills thread metadata of rows that lack it, then rebuilds their accounts' threads.
  static Status backfill_thread_metadata(sqlite::Connection& connection);

  // Records where the account's mail comes from. When another origin was recorded and
  // same_mail is false (the caller logged in and the server's answers differ from the
  // cache), the account's whole cache goes (mailboxes, messages, full-text rows, sync
  // points and UIDVALIDITY, as MessageCache::remove_mailboxes drops them for one mailbox)
  // and its queued changes fail, all in one transaction; running ones are left to their
  // worker, which compares the server's answer with what they were queued under. With
  // same_mail the cache stays and the account's changes are re-addressed to the new
  // origin. Raw files that no row names are left to MessageCache::remove_orphan_raw_files.
  // Written durably: it changes the change queue as well as the cache.
  Result<OriginChange> adopt_account_origin(std::string_view account_id, const AccountOrigin& origin,
                                            bool same_mail) const;
  // Whether the cache holds the mail of this origin (or of none recorded yet).
  Result<bool> account_origin_matches(std::string_view account_id, const AccountOrigin& origin) const;

  // Reads, with the account's queued and running changes shown as done (reads.cc,
  // thread_reads.cc). Blank mailbox and query texts count as absent.
  Result<std::vector<MailboxRecord>> list_mailboxes(std::string_view account_id) const;
  Result<std::vector<MessageRecord>> list_messages(std::string_view account_id,
                                                   const std::optional<std::string>& mailbox, uint32_t limit,
                                                   uint32_t offset, const std::optional<std::string>& query) const;
  // A message with its raw bytes and HTML body. `given_up`, when set, is asked between the
  // steps (the row, the raw file, the HTML part); once it says yes the read stops with an
  // error, as a read for a caller who has gone is wasted.
  Result<MessageDetail> get_message(std::string_view account_id, std::string_view envelope_hash,
                                    const std::function<bool()>& given_up = {}) const;
  // The copies of the message that the account's lists show: the cached copies with the
  // queued and running changes laid over them (a queued move shows the message in its
  // destination under the key it had in its source), lowest mailbox hash first; headers
  // and body text only with_bodies.
  static Result<std::vector<MessageRecord>> shown_copies_with_conn(sqlite::Connection& connection,
                                                                   std::string_view account_id,
                                                                   std::string_view envelope_hash, bool with_bodies);
  Result<std::vector<ThreadRecord>> list_threads(std::string_view account_id,
                                                 const std::optional<std::string>& mailbox, uint32_t limit,
                                                 uint32_t offset, const std::optional<std::string>& query) const;
  Result<std::vector<MessageRecord>> get_thread(std::string_view account_id, std::string_view thread_id,
                                                const std::optional<std::string>& mailbox) const;

 private:
  ChangeQueue changes_;
  Outbox outbox_;
  MessageCache cache_;
};

// Whether the messages table has a column of exactly that name.
Result<bool> table_has_column(sqlite::Connection& connection, std::string_view column);
// Whether the table has a column of exactly that name.
Result<bool> table_has_column(sqlite::Connection& connection, std::string_view table, std::string_view column);

// The "No message `{}` for account `{}`" error.
Error missing_message_error(std::string_view envelope_hash, std::string_view account_id);

// Current time in whole Unix seconds.
int64_t unix_now();

}  // namespace wrenbox_core::mail_store
