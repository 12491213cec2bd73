#include "wrenbox_core/message/html_to_text.h"

#include <charconv>
#include <cstdint>

#include "named_character_references.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::message {
namespace {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A referenced code point in UTF-8; one that cannot be encoded becomes U+FFFD.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point == 0 || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    code_point = 0xfffd;
  }
  wrenbox_core::append_utf8(out, static_cast<char32_t>(code_point));
}

// A numeric reference ("&#233;", "&#xe9;"), terminated by its semicolon.
size_t decode_numeric_reference(std::string_view text, std::string& out) {
  const size_t end = text.find(';');
  if (end == std::string_view::npos || end > 10) return 0;
  const bool hex = end > 2 && (text[2] == 'x' || text[2] == 'X');
  const std::string_view digits = text.substr(hex ? 3 : 2, end - (hex ? 3 : 2));
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  append_utf8(out, value);
  return end + 1;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A named reference, the way HTML reads one in text: the whole name with its semicolon,
// else the longest legacy name that starts it ("&eacutex" is "\u00e9x", "&notit;" is
// "\u00acit;").
size_t decode_named_reference(std::string_view text, std::string& out) {
  size_t length = 1;
  while (length < text.size() && length <= longest_reference_name() && is_ascii_alnum(text[length])) ++length;
  std::string_view name = text.substr(1, length - 1);
  const bool terminated = length < text.size() && text[length] == ';';
  std::optional<std::string_view> found;
  if (terminated) found = named_reference_text(name, true);
  if (found) {
    length = name.size() + 2;
  } else {
    while (!name.empty() && !(found = named_reference_text(name, false))) name.remove_suffix(1);
    length = name.size() + 1;
  }
  if (!found) return 0;
  // A no-break space reads as a plain blank: search and quoting treat it as the gap it shows.
  out += *found == "\u00a0" ? std::string_view(" ") : *found;
  return length;
}

// Decodes the character reference at the start of text ("&amp;", "&eacute;", "&#233;").
// Returns how many bytes it used, or 0 when it is none, which leaves it as written.
size_t decode_reference(std::string_view text, std::string& out) {
  if (text.size() > 1 && text[1] == '#') return decode_numeric_reference(text, out);
  return decode_named_reference(text, out);
}

std::string tag_name(std::string_view tag) {
  size_t i = 0;
  if (i < tag.size() && tag[i] == '/') ++i;
  size_t start = i;
  while (i < tag.size() && !is_html_space(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  return ascii_lower(tag.substr(start, i - start));
}

bool is_block_tag(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"br", "p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5",
                                                 "h6", "blockquote", "pre", "table", "ul", "ol", "hr"};
  for (auto block : kBlocks) {
    if (name == block) return true;
  }
  return false;
}

// Collapses white space runs into one blank, keeps single line breaks between blocks and
// trims each line.
class TextBuilder {
 public:
  void text(char c) {
    if (is_html_space(c)) {
      pending_space_ = !line_.empty();
      return;
    }
    if (pending_space_) line_.push_back(' ');
    pending_space_ = false;
    line_.push_back(c);
  }
  void text(std::string_view chars) {
    for (char c : chars) text(c);
  }
  void line_break() {
    if (!line_.empty()) {
      if (!out_.empty()) out_.push_back('\n');
      out_ += line_;
    }
    line_.clear();
    pending_space_ = false;
  }
  std::string finish() {
    line_break();
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string line_;
  bool pending_space_ = false;
};

}  // namespace

std::string html_to_text(std::string_view html) {
  TextBuilder builder;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        const size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const size_t end = html.find('>', i + 1);
      if (end == std::string_view::npos) break;
      const bool closing = html[i + 1] == '/';
      const bool self_closing = html[end - 1] == '/';
      const std::string name = tag_name(html.substr(i + 1, end - i - 1));
      i = end + 1;
      if ((name == "script" || name == "style" || name == "head" || name == "title") && !closing && !self_closing) {
        // Skip to the matching close tag; its content is never shown.
        const std::string close = "</" + name;
        size_t j = i;
        while (j < html.size()) {
          j = html.find("</", j);
          if (j == std::string_view::npos) break;
          if (ascii_lower(html.substr(j, close.size())) == close) break;
          j += 2;
        }
        if (j == std::string_view::npos) {
          i = html.size();
        } else {
          const size_t close_end = html.find('>', j);
          i = close_end == std::string_view::npos ? html.size() : close_end + 1;
        }
        continue;
      }
      if (is_block_tag(name)) builder.line_break();
      continue;
    }
    if (c == '&') {
      std::string decoded;
      if (const size_t used = decode_reference(html.substr(i), decoded)) {
        builder.text(decoded);
        i += used;
        continue;
      }
    }
    builder.text(c);
    ++i;
  }
  return builder.finish();
}

}  // namespace wrenbox_core::message
