#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"

// Composition of outgoing mail: one single-part text/plain message in UTF-8. A body of
// short ASCII lines goes as it is (7bit, or 8bit when an address outside ASCII stands in a
// header, as it does unencoded); any other body goes quoted-printable, so that no
// line exceeds 78 characters (servers refuse lines over 998 octets) and the receiver
// decodes exactly the text given. ASCII header values are written as the text they are,
// except display names in From and To: one that holds specials (a comma, a quote ...) is
// written as a quoted string, one that is not ASCII as UTF-8 encoded words (RFC 2047), as
// is a subject that is not ASCII. Every header folds to lines of at most 78 characters
// where it can (at spaces, so between message ids and addresses); a word of a subject or
// display name too long for any line goes as encoded words, so no line exceeds 998
// characters, the most a server takes. Every value that comes from a caller passes
// through sanitize_header, so no caller can end a header line early and add header lines
// of its own.
namespace wrenbox_core::send_queue {

// The domain on the right of "@" in every Message-ID the system writes.
inline constexpr std::string_view kMessageIdDomain = "wrenbox.local";

// The fields of one plain-text message as the caller gives them.
struct TextMessage {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
};

// Every CR and every LF becomes one space; nothing else changes.
std::string sanitize_header(std::string_view value);

// "<id>" for a message-id text: white space trimmed, every leading "<" and trailing ">"
// removed, trimmed again. Nothing when that is empty, holds a control character or has a
// run of more than 920 characters without a space (no header line could carry it).
std::optional<std::string> message_id_header_value(std::string_view text);

// The References value: the normalised references in order without repeats, then the
// normalised In-Reply-To unless already there, joined by one space. Nothing when empty.
// A list whose "References: " line would be longer than 998 characters unfolded keeps
// its first id and as many of its last ids as fit.
std::optional<std::string> references_header_value(const std::optional<std::string>& in_reply_to,
                                                   const std::vector<std::string>& references);

// "Name <address>" with the name quoted when it needs quotes; the bare address when the
// name is blank.
std::string mailbox_text(std::string_view name, std::string_view address);

// RFC 2822 date-time in UTC: "Tue, 3 Feb 2026 09:05:07 +0000".
std::string rfc2822_utc_date(std::time_t when);

// The name of the first header of a composed message that has a line longer than 998
// characters (one holding an address that long), which no server would take; nothing
// when every line fits.
std::optional<std::string> overlong_header_line(std::string_view message);

// Whether a recipient entry (one address, or several separated by commas, each bare or as
// "Name <address>") holds only well-formed addresses: a local part (dot-atom or quoted
// string) and a domain (labels or an address literal) around the last "@". Letters
// outside ASCII are accepted in both parts (internationalised addresses); whether the
// server can take them is the delivery's concern. Blank parts are skipped. Fails with
// "Invalid recipient address `<part>`" naming the first part that is no address.
Status check_recipient(std::string_view entry);

// Whether the recipient entries hold at least one part that is not blank: `[""]` holds none.
bool has_recipient(const std::vector<std::string>& to);

// Whether a sender text is one mailbox (bare or as "Name <address>") with a well-formed
// address, as check_recipient reads one. Fails with "Invalid sender address `<text>`",
// followed by ": a message has one sender" when it holds several.
Status check_sender(std::string_view from);

// The whole message with a new Message-ID and the current time.
std::string build_text_message(const TextMessage& message);

// The same with the Message-ID's UUID and the Date chosen by the caller, so the output
// is reproducible.
std::string build_text_message(const TextMessage& message, std::string_view message_id_uuid, std::time_t date);

}  // namespace wrenbox_core::send_queue
