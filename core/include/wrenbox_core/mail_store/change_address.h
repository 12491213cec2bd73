#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/durable_connection.h"
#include "wrenbox_core/mail_store/message_identity.h"
#include "wrenbox_core/sqlite.h"

// What a queued change was addressed under, and whether the server still answers for it.
//
// A message is named by an envelope hash made of its UID and its mailbox's name, so the
// same hash names another message once the mailbox is numbered afresh (a new
// UIDVALIDITY) or the account reads another login's mail. A change therefore carries,
// from the moment it is queued, the account's origin and the mailbox's UIDVALIDITY (and
// the message's Message-ID and size when they are cached). Everything that decides
// whether a change may still reach the server asks here: the replay (against the server's
// own answers), a manual retry and the cache drops (against what the store records).
namespace wrenbox_core::mail_store {

// The account's origin as the cache's identity sees it: the login and the host, the host
// compared without case and without a trailing dot. Port and TLS mode are how the server
// is reached, not which mail is read, so they are no part of it.
std::string origin_key(std::string_view host, std::string_view username);

// The UIDVALIDITY the store records for the mailbox; nothing when none is recorded.
Result<std::optional<uint64_t>> recorded_uidvalidity(sqlite::Connection& connection, std::string_view account_id,
                                                     std::string_view mailbox_hash);

struct ChangeAddress {
  std::optional<std::string> origin;      // origin_key() when queued; absent when none was recorded
  std::optional<uint64_t> uidvalidity;    // of the source mailbox when queued; absent when unknown
  std::optional<std::string> message_id;  // of the cached message; absent when it has none
  std::optional<uint64_t> size;           // of the cached message
  std::optional<MessageIdentity> identity;  // as the server listed the message; absent when not recorded

  bool operator==(const ChangeAddress&) const = default;
};

// What the server said in the session that is about to replay a change: the login it
// made (as origin_key()) and the UIDVALIDITY its SELECT of the change's mailbox reported
// (0 when the server reported none).
struct ServerAnswer {
  std::string origin;
  uint64_t uidvalidity = 0;
};

// Whether the message the store holds under the change's name now is another one than
// the change was queued for: by the identities both record (see same_message), else (a
// change or row from before identities were recorded) its Message-ID or its size differs
// from the change's. The
// server gives a UID to one message only, but a folder restored from a backup gives it
// again, and the verifying pass then stores the new message under the old name.
bool names_another_message(const ChangeAddress& addressed, const ChangeAddress& cached_now);

// Why a change must not be made under this answer, or nothing when it may: another login,
// another numbering, or (cached_now, what the store holds under the change's name now)
// another message. Unknown parts of the address (a change from before addresses were
// stored) compare as equal.
std::optional<std::string> address_mismatch(const ChangeAddress& addressed, const ServerAnswer& answer,
                                            const std::optional<ChangeAddress>& cached_now = std::nullopt);

// The texts a change that can never be made ends with.
inline constexpr std::string_view kRenumberedText =
    "the mailbox was renumbered on the server; the change was not applied";
inline constexpr std::string_view kReplacedText =
    "the message was replaced on the server; the change was not applied";
std::string other_login_text(std::string_view account_id, std::string_view now_origin,
                             std::string_view addressed_origin);

// The address of a cached message as the store records it now: the account's recorded
// origin, the mailbox's recorded UIDVALIDITY, and the row's Message-ID and size. Nothing
// when the message is not cached.
Result<std::optional<ChangeAddress>> cached_address(sqlite::Connection& connection, std::string_view account_id,
                                                    std::string_view mailbox_hash, std::string_view envelope_hash);

// Why a failed change may not be queued again, or nothing when it may: the store now
// records another origin for the account or another UIDVALIDITY for the mailbox than the
// change was addressed under, or holds another message under its name, so its envelope
// would name another message (or none).
Result<std::optional<std::string>> retry_refusal(sqlite::Connection& connection, std::string_view id);

// Which open changes a drop of cached rows ends. Running ones are left to their worker,
// which checks the server's answer itself, unless the drop takes away where they lead: a
// mailbox gone from the server takes its running changes along too, or the lists would lay
// a running move over its source into a folder that is no longer there, and leave the
// message out of every list until the worker came back. The worker's outcome then finds
// the change ended and leaves it so (ChangeQueue's outcome recording).
enum class DroppedChanges { queued, queued_and_running };

// Fails, in the caller's transaction, the open changes (`which`) whose message the cache is
// dropping: of the account, of one mailbox (source or destination) when mailbox_hash is
// given, of one message when envelope_hash is given too. Returns how many failed.
Result<int64_t> fail_changes_of_dropped_rows(DurableConnection& connection, std::string_view account_id,
                                             const std::optional<std::string>& mailbox_hash,
                                             const std::optional<std::string>& envelope_hash,
                                             std::string_view reason,
                                             DroppedChanges which = DroppedChanges::queued);

// A change queued on the waiting copy a queued move or copy makes runs after that move,
// which gives it the message's place there. When the move or copy fails for good the
// copy never gets there: fails, in the caller's transaction, the queued changes on the
// waiting copies of failed moves and copies of the account, and those on copies made of
// those. Returns how many failed.
inline constexpr std::string_view kFollowedFailedText =
    "the move or copy queued before it failed; the change was not applied";
Result<int64_t> fail_changes_behind_failed_transfers(DurableConnection& connection, std::string_view account_id);

// Moves the account's open and failed changes to the origin now recorded, once the
// server behind it was found to be the same (the same INBOX and messages).
Result<int64_t> readdress_to_origin(DurableConnection& connection, std::string_view account_id,
                                    std::string_view origin);

}  // namespace wrenbox_core::mail_store
