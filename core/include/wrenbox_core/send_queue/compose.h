#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Composition of outgoing mail: one single-part text/plain message in UTF-8 with 8-bit
// transfer encoding. ASCII header values are written as the text they are; a subject that
// is not ASCII, and display names that are not ASCII in From and To, are written as UTF-8
// encoded words (RFC 2047) folded to lines of at most 78 characters, while addresses stay
// as they are. Every value that comes from a caller passes through sanitize_header, so no
// caller can end a header line early and add header lines of its own.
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
// removed, trimmed again. Nothing when that is empty or holds a control character.
std::optional<std::string> message_id_header_value(std::string_view text);

// The References value: the normalised references in order without repeats, then the
// normalised In-Reply-To unless already there, joined by one space. Nothing when empty.
std::optional<std::string> references_header_value(const std::optional<std::string>& in_reply_to,
                                                   const std::vector<std::string>& references);

// RFC 2822 date-time in UTC: "Tue, 3 Feb 2026 09:05:07 +0000".
std::string rfc2822_utc_date(std::time_t when);

// The whole message with a new Message-ID and the current time.
std::string build_text_message(const TextMessage& message);

// The same with the Message-ID's UUID and the Date chosen by the caller, so the output
// is reproducible.
std::string build_text_message(const TextMessage& message, std::string_view message_id_uuid, std::time_t date);

}  // namespace wrenbox_core::send_queue
