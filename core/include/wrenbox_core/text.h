#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wrenbox_core {

// One code point and the number of bytes its UTF-8 form takes.
struct DecodedUtf8 {
  char32_t code_point;
  size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of text, or nothing when the bytes
// there are ill-formed (overlong forms, surrogates and values past U+10FFFF included).
std::optional<DecodedUtf8> decode_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space characters from UTF-8 text. Bytes that
// are not valid UTF-8 are never treated as white space and are left as they are.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// The system-wide blank rule: empty after trimming White_Space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// True when every byte of the text is ASCII (below 0x80).
bool is_ascii(std::string_view text);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The bytes with every bare LF preceded by CR, as message literals and SMTP data must be.
std::string to_crlf(std::string_view bytes);

// Windows-1252 text in UTF-8, the reading for 8-bit text that names no charset. The five
// bytes the code page leaves unassigned become the C1 controls of the same value.
std::string windows_1252_to_utf8(std::string_view text);

// Appends one code point (at most U+10FFFF, no surrogate) in UTF-8.
void append_utf8(std::string& out, char32_t c);

// ASCII lower-casing, as used for IMAP names and protocol keywords.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// True when the text can be used as one file-name component without escaping the folder
// it is joined to: not empty, not "." or "..", no "/", NUL or control characters.
// Account ids become folder names in the mail tree, so they must pass this.
bool is_safe_path_component(std::string_view text);

// A new random UUID (version 4), lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace wrenbox_core
