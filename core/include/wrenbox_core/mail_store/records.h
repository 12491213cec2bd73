#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/mail_store/message_identity.h"

namespace wrenbox_core::mail_store {

// Message flags as stored in messages.flags. The system changes only seen and flagged,
// reports replied, and stores every bit as synchronisation found it.
inline constexpr uint32_t kFlagPassed = 0x01;
inline constexpr uint32_t kFlagReplied = 0x02;
inline constexpr uint32_t kFlagSeen = 0x04;
inline constexpr uint32_t kFlagTrashed = 0x08;
inline constexpr uint32_t kFlagDraft = 0x10;
inline constexpr uint32_t kFlagFlagged = 0x20;

// One cached mailbox, as the thirteen columns of row_to_mailbox.
struct MailboxRecord {
  std::string account_id;
  std::string hash;
  std::string path;
  std::string name;
  std::optional<std::string> parent_hash;
  std::string special_usage;
  bool subscribed = false;
  uint64_t total = 0;
  uint64_t unseen = 0;
  std::string permissions_json;
  // False for a level of the server's hierarchy that holds no mail (\Noselect,
  // \NonExistent): it is listed so that its children have a parent, never opened.
  bool selectable = true;
  // Whether a synchronisation pass of the mailbox itself completed (list_mailboxes fills
  // it; false elsewhere).
  bool synced = false;
  // Whether the server's last listing of the account showed the mailbox in a state its
  // last completed pass did not leave the cache at (mail or changes the cache lacks until
  // a pass of its own): list_mailboxes fills it; false elsewhere, and while not synced.
  bool behind_listing = false;
  // The path relative to the server's personal namespace ("Sent" for "INBOX/Sent" where
  // the user's folders live under "INBOX."), for selectors; absent outside it, and on a
  // row the listing has not written since this was recorded.
  std::optional<std::string> personal_path = std::nullopt;
  // Whether total and unseen are the server's. Where it did not give them (a STATUS
  // refused or unreadable), a row the store holds keeps its own, and a new row reads 0.
  // Not a column: true of a row read back.
  bool counts_given = true;
  // One of the user's own mailboxes (imap::Mailbox::personal), not one of another user's
  // or a shared namespace; true on a row the listing has not written since this was
  // recorded.
  bool personal = true;

  bool operator==(const MailboxRecord&) const = default;
};

// What the server said of a mailbox at the SELECT of the last synchronisation pass that
// completed: the store held exactly that state of the mailbox when the pass ended.
// highest_modseq is 0 when the server offered no CONDSTORE.
struct MailboxSyncPoint {
  uint64_t uidvalidity = 0;
  uint64_t uidnext = 0;
  uint64_t highest_modseq = 0;
  uint64_t exists = 0;  // messages in the mailbox

  bool operator==(const MailboxSyncPoint&) const = default;
};

// What a cached message's row holds of the message's identity: the facts the server gave
// when it first listed the message (absent for a row made before they were recorded), and
// what such an older row is compared by until it takes them: its size in bytes, its
// threading key (a Message-ID, or the "missing:" id built for a message without one) and
// its Date field.
struct CachedMessageIdentity {
  std::optional<MessageIdentity> server;
  uint64_t size = 0;
  std::string message_id;
  std::string date_header;

  bool operator==(const CachedMessageIdentity&) const = default;
};

// One cached copy of a message in one mailbox, as the 22 columns of row_to_message.
// The same message in two mailboxes is two records with one envelope hash.
struct MessageRecord {
  std::string account_id;
  std::string mailbox_hash;
  std::string envelope_hash;
  std::string message_id;
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string parent_message_id;
  std::string thread_id;
  uint32_t thread_depth = 0;  // never stored; set by apply_thread_depths
  std::string subject;
  std::string from_addr;
  std::string to_addr;
  std::string cc_addr;
  std::string bcc_addr;
  std::string date_header;
  int64_t timestamp = 0;
  uint32_t flags = 0;
  bool has_attachments = false;
  std::string thread_hash;
  std::string raw_path;
  std::string headers_json;
  std::string body_text;
  uint64_t size = 0;
  // What the server vouched for when it listed the message; absent when the row is made
  // from anything else (a copy of a sent message the server has not listed yet). Written
  // with the row, never read back into a record.
  std::optional<MessageIdentity> identity;

  bool operator==(const MessageRecord&) const = default;
};

// A requested change of the two flags the user can change: absent leaves the flag,
// true sets it, false clears it.
struct FlagChanges {
  std::optional<bool> seen;
  std::optional<bool> flagged;
};

// The flags after a change.
uint32_t apply_flag_changes(uint32_t flags, const FlagChanges& changes);

}  // namespace wrenbox_core::mail_store
