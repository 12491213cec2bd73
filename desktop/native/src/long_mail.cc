#include "wrenbox_desktop/long_mail.h"

namespace wrenbox_desktop_lib {

std::string_view first_part_of_html(std::string_view html) {
  if (html.size() <= kFirstPartBytes) return html;
  size_t end = html.rfind('<', kFirstPartBytes);
  if (end == std::string_view::npos || end == 0) {
    // '<' is ASCII, so a cut before it never splits a character; elsewhere step back over
    // the continuation bytes of the character the limit falls in.
    end = kFirstPartBytes;
    while (end > 0 && (static_cast<unsigned char>(html[end]) & 0xc0) == 0x80) --end;
  }
  return html.substr(0, end);
}

}  // namespace wrenbox_desktop_lib
