#pragma once

// The header section of a message as the SMTP client reads it: field by field, with where
// each field's lines sit in the message, so a field can be left out or rewritten in place.
#include <string>
#include <string_view>
#include <vector>

namespace wrenbox_core::smtp {

// One header field: name and unfolded value, with where it sits in the message.
struct HeaderField {
  std::string_view name;
  std::string value;
  size_t begin = 0;
  size_t end = 0;  // one past its last line break
};

// The fields of the message's header section, in order (LF or CRLF line ends).
std::vector<HeaderField> header_fields(std::string_view message);

}  // namespace wrenbox_core::smtp
