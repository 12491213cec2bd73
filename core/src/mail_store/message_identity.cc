/*
 * Finds the Message-ID in a raw header block, and builds and compares recorded message identities.
 * The search takes the block line by line through one offset that the helpers move forward,
 * joining folded lines to the value they continue. Building an identity turns on its size: without
 * one there is no identity, whatever else was stored.
 */
#include "wrenbox_core/mail_store/message_identity.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // For " <a@b> " the first kept index is 1 and the last is 5, which gives 5 characters.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool names_message_id(std::string_view name) {
  name = trimmed(name);  // an obsolete form allows white space before the colon
  constexpr std::string_view kName = "message-id";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// The next line of the block without its line break; `at` moves past it.
std::string_view next_line(std::string_view block, size_t& at) {
  const size_t end = block.find('\n', at);
  std::string_view line = block.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  // The offset always moves forward, even over an empty line, so the caller's loop ends.
  at = end == std::string_view::npos ? block.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> message_id_field(std::string_view header) {
  size_t at = 0;
  while (at < header.size()) {
    std::string_view line = next_line(header, at);
    if (line.empty()) break;  // the end of the header
    // A folded line continues the field above it, so text in it that looks like a Message-ID is
    // not a field.
    if (line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !names_message_id(line.substr(0, colon))) continue;
    std::string value(line.substr(colon + 1));
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) value += next_line(header, at);
    std::string_view text = trimmed(value);
    // An empty first Message-ID settles the search; later ones are not tried.
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<MessageIdentity> recorded_identity(std::optional<std::string> message_id, std::optional<int64_t> size,
                                                 std::optional<int64_t> internal_date) {
  if (!size) return std::nullopt;
  return MessageIdentity{std::move(message_id), static_cast<uint64_t>(*size), internal_date.value_or(0)};
}

bool same_message(const MessageIdentity& recorded, const MessageIdentity& server) { return recorded == server; }

}  // namespace wrenbox_core::mail_store
