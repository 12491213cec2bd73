#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_core::imap {

// The two 64-bit identifiers of mail: SipHash-1-3 with a zero key over plain bytes. They
// name mailboxes and messages in the database, the raw-mail tree and the RPC protocol, so
// they must never change.
using AccountHash = uint64_t;
using MailboxHash = uint64_t;
using EnvelopeHash = uint64_t;

// Over the mailbox's full name exactly as the server lists it (separator and modified
// UTF-7 left as they are).
MailboxHash mailbox_hash(std::string_view full_name);
// Over the UID as unsigned 64-bit little-endian, then the mailbox's full name.
EnvelopeHash envelope_hash(uint64_t uid, std::string_view mailbox_full_name);
AccountHash account_hash(std::string_view account_name);

// A mailbox name as people read it: modified UTF-7 ("Entw&APw-rfe") decoded to UTF-8 when
// the name is well-formed in it, otherwise the bytes with every invalid UTF-8 sequence
// replaced by U+FFFD. Only for showing: commands use the name exactly as the server sent it.
std::string display_mailbox_name(std::string_view server_name);
// The other way: a name as people read it (UTF-8) as the server would list it, in modified
// UTF-7 ("Entwürfe" as "Entw&APw-rfe", "&" as "&-"); nothing for a name that is not UTF-8.
// The name of a mailbox the session never listed: where one was listed, the server's own
// bytes are the name to use.
std::optional<std::string> encode_modified_utf7(std::string_view name);

// Message flag bits as the mail store keeps them.
namespace flag_bits {
inline constexpr uint32_t passed = 0x01;  // no IMAP system flag; never set from the server
inline constexpr uint32_t replied = 0x02;
inline constexpr uint32_t seen = 0x04;
inline constexpr uint32_t trashed = 0x08;
inline constexpr uint32_t draft = 0x10;
inline constexpr uint32_t flagged = 0x20;
}  // namespace flag_bits

// The IMAP system flags mapped to bits; every other flag (keywords such as $Junk, and
// \Recent, which is not a stored flag) goes to keywords when asked for.
uint32_t flags_from_imap(const std::vector<std::string>& imap_flags, std::vector<std::string>* keywords = nullptr);
// The IMAP system flag of one bit ("\\Seen"), or nothing for passed or a bit with none.
std::optional<std::string_view> imap_flag_name(uint32_t bit);

// One change of one flag bit, as set-flags takes it.
struct FlagOperation {
  bool set = true;  // false clears
  uint32_t bit = 0;
};

enum class SpecialUse { normal, inbox, archive, drafts, flagged, junk, sent, trash };
// "Normal", "Inbox", "Archive", "Drafts", "Flagged", "Junk", "Sent", "Trash".
std::string_view special_use_name(SpecialUse use);

// What the logged-in user may do in a mailbox; from the server's access rights where it
// offers them, otherwise everything.
struct MailboxPermissions {
  bool create_messages = true;
  bool remove_messages = true;
  bool set_flags = true;
  bool create_child = true;
  bool rename_messages = true;
  bool delete_messages = true;
  bool delete_mailbox = true;
  bool change_permissions = true;
};

struct MailboxCounts {
  uint64_t unseen = 0;
  uint64_t total = 0;
  bool operator==(const MailboxCounts&) const = default;
};

// The live message counts of a mailbox, shared between the backend (which updates them
// from listings, fetches and refreshes) and every Mailbox value handed out.
//
// Thread safety: all members may be called from any thread.
class MailboxCountsCell {
 public:
  void set(MailboxCounts counts);
  void clear();
  std::optional<MailboxCounts> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<MailboxCounts> counts_;
};

// One mailbox of an account as the server lists it.
struct Mailbox {
  MailboxHash hash = 0;
  std::string full_name;  // as the server lists it; the hashes are taken over this
  std::string path;       // full name with "/" between levels
  std::string name;       // last level
  // The path relative to the server's personal namespace ("Sent" for "INBOX/Sent" where
  // the user's folders live under "INBOX."); absent for a mailbox outside it.
  std::optional<std::string> personal_path;
  // One of the user's own mailboxes: the INBOX, and every mailbox but those of another
  // user's or a shared namespace ("Public/Sent" beside the personal namespace ""). Only
  // these are ever picked on the user's behalf (own_mailbox_for_use).
  bool personal = true;
  std::optional<MailboxHash> parent;
  std::optional<char> delimiter;
  SpecialUse special_use = SpecialUse::normal;
  bool subscribed = true;
  bool selectable = true;
  MailboxPermissions permissions;
  std::shared_ptr<MailboxCountsCell> counts_cell;

  // The (unseen, total) counts as last seen; fails when the server never reported them
  // to this session (a mailbox that cannot be selected, or whose every status read failed).
  Result<MailboxCounts> counts() const;
};

// What the server says of a mailbox asked about by name: it is there, it does not exist
// (NO [NONEXISTENT]), it cannot say for now (a refusal it calls passing: NO [UNAVAILABLE],
// [INUSE]), or it did not say (another refusal).
enum class MailboxPresence { present, nonexistent, refused_for_now, unknown };

// One message as a fetch or a refresh delivers it. The header block is the server's raw
// bytes; parsing it (subject, addresses, Date) belongs to the message parser.
struct Envelope {
  EnvelopeHash hash = 0;
  MailboxHash mailbox_hash = 0;
  uint64_t uid = 0;
  uint32_t flags = 0;
  std::vector<std::string> keywords;
  uint64_t size = 0;            // RFC822.SIZE
  int64_t internal_date = 0;    // server arrival time, Unix seconds; 0 when unknown
  std::string header_bytes;     // BODY.PEEK[HEADER]
};

// What the server says of the message at a UID that tells it from any other: its
// RFC822.SIZE, its INTERNALDATE and its Message-ID and Date fields (the bytes of
// BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE)]).
struct MessageFacts {
  uint64_t size = 0;
  int64_t internal_date = 0;  // Unix seconds; 0 when unknown
  std::string header_fields;
};

// Refresh event kinds, in the order the sync code knows them.
namespace refresh {
struct Update {
  EnvelopeHash old_hash = 0;
  Envelope envelope;
};
struct Rename {
  EnvelopeHash old_hash = 0;
  EnvelopeHash new_hash = 0;
};
struct Create {
  Envelope envelope;
};
struct Remove {
  EnvelopeHash hash = 0;
};
struct NewFlags {
  EnvelopeHash hash = 0;
  uint32_t flags = 0;
  std::vector<std::string> keywords;
};
struct Rescan {};
struct Failure {
  std::string text;
};
struct MailboxCreate {};
struct MailboxDelete {};
struct MailboxRename {
  std::string new_path;
};
struct MailboxSubscribe {};
struct MailboxUnsubscribe {};
}  // namespace refresh

using RefreshKind = std::variant<refresh::Update, refresh::Rename, refresh::Create, refresh::Remove,
                                 refresh::NewFlags, refresh::Rescan, refresh::Failure, refresh::MailboxCreate,
                                 refresh::MailboxDelete, refresh::MailboxRename, refresh::MailboxSubscribe,
                                 refresh::MailboxUnsubscribe>;

struct RefreshEvent {
  AccountHash account_hash = 0;
  MailboxHash mailbox_hash = 0;
  RefreshKind kind;
};

// The kind in a short debug form, e.g. "NewFlags(1234, 0x4)".
std::string describe(const RefreshKind& kind);

// Events a backend reports through its callback, on the thread that runs the operation.
namespace backend_event {
struct Notice {
  std::string description;
  std::optional<std::string> content;
  std::string level;  // "info", "warning", "error"
};
struct AccountStateChange {
  std::string message;
};
}  // namespace backend_event

using BackendEvent = std::variant<backend_event::Notice, backend_event::AccountStateChange>;
using EventCallback = std::function<void(AccountHash, BackendEvent)>;

}  // namespace wrenbox_core::imap
