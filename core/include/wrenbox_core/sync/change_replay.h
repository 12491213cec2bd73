#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/account_config.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/sync/session.h"

// The replay of queued changes on the server, as one sequence that every kind of change
// goes through (ChangeReplay::run):
//
//   1. address: the change's address as queued and the row cached under its name now,
//      checked against the login and UIDVALIDITY the server answers with;
//   2. UID: where the message is in the session's UID index;
//   3. ask once and compare: one UID FETCH of the identity facts at the UIDs, compared
//      with what the change recorded of its message (check_cached_at_uids);
//   4. act: the kind's own step on the server (ReplayedChange::act);
//   5. record: the cache after the change was made (ReplayedChange::record), and for a
//      change that may not be made, why (another login or numbering, another message at
//      the UID, the message gone), as the error the queue records.
//
// A kind of change (a flag change, a copy or move, a delete, a batch of any of them for
// messages of one mailbox, the finish of a copy, move or delete cut off by a stop)
// contributes only its act, its cache record and how it looks its messages up; see
// replayed_*.cc.
namespace wrenbox_core::sync {

class ChangeReplay;

// How a kind finds its messages' UIDs (step 2), and what a message the server no longer
// lists means to it.
enum class UidLookup {
  kWarm,       // a warm UID index entry serves, else one listing; not listed: the change fails as gone
  kListed,     // one listing of the mailbox; not listed: left out (of a batch, to be tried alone)
  kRecovered,  // one listing; not listed: handed to the act as absent (a cut-off change may be done)
  kNone,       // not looked up: the act never touches the message at its UID
};

// One kind of change: what it contributes to ChangeReplay::run. An instance replays one
// queued change (or one batch) and is used on the replaying thread only.
class ReplayedChange {
 public:
  virtual ~ReplayedChange() = default;

  // What its failures start with, e.g. "IMAP delete failed": each kind names itself.
  virtual std::string_view failed_text() const = 0;
  // False when the change asks nothing of the server (no flag to change): the replay
  // ends before connecting, as made.
  virtual bool asks_anything() const { return true; }
  virtual UidLookup uid_lookup() const = 0;
  // Whether a change of several messages leaves out those that may not be changed (to be
  // tried alone) instead of failing.
  virtual bool leaves_out() const { return false; }
  // After the address check, with the server's mailboxes (e.g. to resolve a destination).
  // False: there is nothing to replay (a cut-off change that never reached the server).
  virtual Result<bool> prepare(ChangeReplay& replay, const std::map<MailboxHash, imap::Mailbox>& mailboxes) {
    (void)replay;
    (void)mailboxes;
    return true;
  }
  // The step on the server, for the messages found the same at their UIDs (`absent`:
  // those a recovered change found no longer listed). False: the change is not made (a
  // cut-off change found undone, left to the replay proper).
  virtual Result<bool> act(ChangeReplay& replay, const std::vector<EnvelopeHash>& present,
                           const std::vector<EnvelopeHash>& absent) = 0;
  // The cache once the server has the change.
  virtual Status record(ChangeReplay& replay) = 0;
  // The mailboxes besides the change's own whose cache falls behind when record fails
  // (each gets a full pass), and the name of the change in that warning ("Moving").
  virtual std::vector<MailboxHash> also_touched() const { return {}; }
  virtual std::string_view doing_text() const = 0;
};

// What a replay came to: whether the change was made (false only for a cut-off change
// found undone), and the messages of a batch it left out.
struct ReplayOutcome {
  bool made = false;
  std::vector<std::string> left_out;
};

// The one sequence of a replayed change. Runs on the calling thread while the caller holds
// the account's session lock; an instance serves one run.
class ChangeReplay {
 public:
  // The mailbox and envelope hash texts as the queue stored them.
  ChangeReplay(const mail_store::MailStore& store, const AccountConfig& account, BackendSession& session,
               std::string_view mailbox_hash, std::vector<std::string> envelope_hashes);

  Result<ReplayOutcome> run(ReplayedChange& change);

  const mail_store::MailStore& store() const { return store_; }
  const AccountConfig& account() const { return account_; }
  BackendSession& session() const { return session_; }
  imap::ImapBackend& backend() const { return *session_.backend; }
  MailboxHash mailbox() const { return mailbox_; }
  const std::string& mailbox_text() const { return mailbox_text_; }
  // The account's cached mailbox paths (by hash text) as they were before this try's
  // listing, which may have dropped some.
  const std::map<std::string, std::string>& cached_paths() const { return cached_paths_; }
  // Whether this try's listing dropped the mailbox (by hash text) as gone from the server.
  bool dropped(std::string_view mailbox_hash) const;
  // Whether the mailbox (by hash text) is hidden after this try's listing: lacked by it,
  // not found gone yet. A change of it waits (unlisted_mailbox).
  bool hidden(std::string_view mailbox_hash) const;
  // The envelope hash texts of the messages acted on, as the queue stored them.
  std::vector<std::string> acted_texts() const;
  // For a change that leaves out: the messages its act found the server did not change,
  // which leave the change (no record) and are handed back to be tried alone.
  void leave_out_unchanged(const std::vector<EnvelopeHash>& unchanged);
  // The act is about to ask the server for the change: from here the server may carry it
  // out whatever the try comes to, and a failure of the run says so (Error::asked_server),
  // which the queue keeps with the change for its next try.
  void asking_server() { asked_server_ = true; }

 private:
  // A message of the change, once its address is looked up.
  struct Message {
    std::string text;  // the envelope hash as the queue stored it
    EnvelopeHash hash = 0;
    mail_store::ChangeQueue::AddressToCheck address;
  };
  Status parse();
  Status list_mailboxes();
  Status check_addresses(const ReplayedChange& change);
  Status find_uids(const ReplayedChange& change, std::vector<EnvelopeHash>& absent);
  Status compare_with_server(const ReplayedChange& change);
  Status refuse(const ReplayedChange& change, size_t index, std::string reason);
  Error in_words_of(const ReplayedChange& change, Error error) const;
  void leave_out(size_t index);
  void record_outcome(ReplayedChange& change);

  const mail_store::MailStore& store_;
  const AccountConfig& account_;
  BackendSession& session_;
  std::string mailbox_text_;
  std::vector<std::string> envelope_texts_;
  MailboxHash mailbox_ = 0;
  std::string folder_;  // the mailbox's path, as the server lists it
  std::vector<Message> messages_;  // still to be changed, in the order given
  std::vector<std::string> left_out_;
  std::map<MailboxHash, imap::Mailbox> mailboxes_;   // as this try's listing gave them
  std::map<std::string, std::string> cached_paths_;  // hash text -> path, before that listing
  std::set<std::string> dropped_;                    // hash texts that listing dropped
  std::set<std::string> hidden_;                     // hash texts hidden after it
  bool asked_server_ = false;                        // the act has asked the server
};

}  // namespace wrenbox_core::sync
