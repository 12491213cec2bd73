#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which message a cached row stands for, in the facts the server itself vouches for.
//
// The row's threading key is no such fact: for a message without a Message-ID it is made
// from the envelope hash of the place the row was made (so a moved row's key names its old
// place), and a message GMime cannot read gets one even when the server finds its
// Message-ID. The server, in contrast, gives a message one Message-ID field, one
// RFC822.SIZE and one INTERNALDATE for its life, and COPY and MOVE keep all three. A row
// records them when the message is first listed and a move or copy carries them along;
// every check of "is the message at this UID still the one a change was made for" fetches
// the same three facts at the UID and compares them here.
//
// Plain values and free functions: safe to use from any thread.
namespace wrenbox_core::mail_store {

struct MessageIdentity {
  std::optional<std::string> message_id;  // the Message-ID field unfolded and trimmed; absent when there is none
  uint64_t size = 0;                      // RFC822.SIZE
  int64_t internal_date = 0;              // INTERNALDATE, Unix seconds

  bool operator==(const MessageIdentity&) const = default;
};

// The first Message-ID field of a header block (the header of a whole message, or a
// server's HEADER.FIELDS answer), as its bytes are: continuation lines joined, surrounding
// white space trimmed. Lines before it that are no header field (an mbox "From " line,
// debris of a broken generator) are passed over, as an IMAP server's own header parser
// passes them over. Absent when the block has no such field or it is empty.
std::optional<std::string> message_id_field(std::string_view header);

// A recorded identity from the three columns that store it; absent when the size is (a
// row or change from before identities were recorded).
std::optional<MessageIdentity> recorded_identity(std::optional<std::string> message_id, std::optional<int64_t> size,
                                                 std::optional<int64_t> internal_date);

// Whether the message the server holds now is the recorded one. Without a Message-ID the
// size and arrival time alone tell two messages apart.
bool same_message(const MessageIdentity& recorded, const MessageIdentity& server);

}  // namespace wrenbox_core::mail_store
