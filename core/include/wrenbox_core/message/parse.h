#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one place where the system reads RFC 5322 / MIME messages. Everything the rest of
// the code needs from a message is copied out into plain values, so no caller sees the
// MIME library behind it.
//
// This header deliberately depends on nothing but the standard library: the fuzz target
// builds it with a compiler whose standard library lacks std::expected.
namespace wrenbox_core::message {

// One header field as it stands in the message: the name as written and the value with
// folding removed and surrounding white space trimmed, encoded words left as they are.
struct HeaderField {
  std::string name;
  std::string value;
};

// What the system reads from one message. Every text is valid UTF-8: bytes that are not
// become U+FFFD.
struct ParsedMessage {
  std::vector<HeaderField> headers;  // in message order
  // The Message-ID in angle brackets. A message whose Message-ID is absent or shorter
  // than two characters gets a generated one: "<" + the lower-case hexadecimal SipHash of
  // the raw bytes + ">", and message_id_generated is set.
  std::string message_id;
  bool message_id_generated = false;
  bool has_in_reply_to_header = false;
  std::vector<std::string> in_reply_to;  // ids of In-Reply-To, without angle brackets
  std::vector<std::string> references;   // ids of References, without angle brackets
  std::string subject;                   // encoded words decoded; empty when absent
  // Each address as "Name <addr>", or the bare address when there is no display name;
  // members of a group are listed one by one.
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string date_header;             // the Date field's value, empty when absent
  std::optional<int64_t> date;         // Unix seconds, absent when missing or unreadable
  std::string body_text;               // readable plain text of the message
  std::string html_text;               // the message's HTML text; empty unless asked for
  bool has_attachments = false;

  // The value of the first header field of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// What parse_message reads besides the headers and the plain text.
struct ParseOptions {
  // The HTML text: shown when a message is opened, never stored, so a sync leaves it out.
  bool html_text = true;
};

// Reads a raw message. Absent when the bytes hold no message at all; then, if given,
// *failure receives a short reason. Never crashes on any input.
std::optional<ParsedMessage> parse_message(std::string_view raw, std::string* failure = nullptr,
                                           ParseOptions options = {});
// The html_text parse_message would give, without the rest of its work; nothing when the
// bytes hold no message.
std::optional<std::string> parse_html_text(std::string_view raw, std::string* failure = nullptr);

// The address display forms joined by ", ", as list columns show them.
std::string join_addresses(const std::vector<std::string>& addresses);

}  // namespace wrenbox_core::message
