#include "header_fields.h"

#include "wrenbox_core/text.h"

namespace wrenbox_core::smtp {

std::vector<HeaderField> header_fields(std::string_view message) {
  std::vector<HeaderField> fields;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t line_end = message.find('\n', pos);
    size_t next = line_end == std::string_view::npos ? message.size() : line_end + 1;
    std::string_view line = message.substr(pos, next - pos);
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content.empty()) break;  // the blank line that ends the header
    if ((content[0] == ' ' || content[0] == '\t') && !fields.empty()) {
      fields.back().value += " ";
      fields.back().value += trim_white_space(content);
      fields.back().end = next;
    } else if (size_t colon = content.find(':'); colon != std::string_view::npos) {
      fields.push_back({content.substr(0, colon), std::string(trim_white_space(content.substr(colon + 1))), pos, next});
    }
    pos = next;
  }
  return fields;
}

}  // namespace wrenbox_core::smtp
