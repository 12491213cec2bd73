#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wrenbox_core::message {

// The named character references HTML defines ("eacute" for "é", "NotNestedLessLess" for
// two code points), in a table generated from that list and built into the program.

// The text a name stands for (the name without "&" and ";"). Without the semicolon only the
// legacy names count ("&eacute" but not "&hellip"), as HTML reads them in text.
std::optional<std::string_view> named_reference_text(std::string_view name, bool with_semicolon);
// The length of the longest name, without its semicolon.
size_t longest_reference_name();

}  // namespace wrenbox_core::message
