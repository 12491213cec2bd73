#pragma once

#include <string>
#include <string_view>

namespace wrenbox_core::message {

// Readable plain text of an HTML document, for the full-text index and for messages that
// only have an HTML body: tags dropped, script and style content dropped, block ends as
// line breaks, runs of white space collapsed, character references decoded. Not a
// renderer; it only has to keep the words a person would search for.
std::string html_to_text(std::string_view html);

}  // namespace wrenbox_core::message
