#include "wrenbox_core/send_queue/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "wrenbox_core/mail_store/threading.h"
#include "wrenbox_core/net/sasl.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::send_queue {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kReferencesName = "References";

// C0 controls, DEL and the C1 controls U+0080..U+009F (in UTF-8: C2 80 .. C2 9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// ----- Folded header lines ----------------------------------------------------------------

// Header lines should stay within 78 characters and an encoded word within 75; SMTP
// servers refuse a line over 998 ("500 Line too long") and the message with it.
constexpr size_t kLineLimit = 78;
constexpr size_t kLongestLine = 998;
constexpr size_t kEncodedWordLimit = 75;
// The longest text that goes on a line as it is without a space to fold at: whatever
// stands before it on its line (at most kLineLimit characters, as lines are folded) it
// stays within kLongestLine.
constexpr size_t kLongestUnfoldable = kLongestLine - kLineLimit;
constexpr std::string_view kEncodedWordEnd = "?=";

bool is_folding_space(char c) { return c == ' ' || c == '\t'; }

// The bytes of the character at the start of `text`; one for a byte that starts no
// well-formed UTF-8 sequence, so that such bytes still travel, one at a time.
size_t character_size(std::string_view text) {
  auto decoded = decode_utf8(text);
  return decoded ? decoded->length : 1;
}

// Bytes that the "Q" encoding may leave as they are in every place an encoded word may
// stand, display names included.
bool q_plain(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '!' || byte == '*' || byte == '+' || byte == '-' || byte == '/';
}

size_t q_size(std::string_view bytes) {
  size_t size = 0;
  for (char c : bytes) size += q_plain(static_cast<uint8_t>(c)) || c == ' ' ? 1 : 3;
  return size;
}

size_t b_size(std::string_view bytes) { return (bytes.size() + 2) / 3 * 4; }

// Text in UTF-8 encoded words of one encoding, "Q" or "B": "Q" keeps mostly-Latin text
// readable in the raw message, so it is taken unless it writes the text more than half as
// long again as "B" would (as for Cyrillic, Greek or CJK text).
class EncodedWords {
 public:
  explicit EncodedWords(std::string_view text) : q_(2 * q_size(text) <= 3 * b_size(text)) {}

  // The longest word of at most `limit` characters that starts `text` with whole
  // characters, and how many bytes of `text` it holds; zero bytes when not even the first
  // character fits.
  std::pair<std::string, size_t> next_word(std::string_view text, size_t limit) const {
    size_t taken = 0;
    while (taken < text.size()) {
      size_t next = taken + character_size(text.substr(taken));
      if (word_size(text.substr(0, next)) > limit) break;
      taken = next;
    }
    return {taken == 0 ? std::string() : word(text.substr(0, taken)), taken};
  }

 private:
  size_t word_size(std::string_view bytes) const {
    return prefix().size() + (q_ ? q_size(bytes) : b_size(bytes)) + kEncodedWordEnd.size();
  }

  std::string_view prefix() const { return q_ ? "=?UTF-8?Q?" : "=?UTF-8?B?"; }

  std::string word(std::string_view bytes) const {
    std::string out(prefix());
    if (!q_) {
      out += net::base64_encode(bytes);
    } else {
      for (char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        if (q_plain(byte)) {
          out += c;
        } else if (c == ' ') {
          out += '_';
        } else {
          out += fmt::format("={:02X}", byte);
        }
      }
    }
    return out.append(kEncodedWordEnd);
  }

  bool q_;
};

// One header line written piece by piece and folded (a line break put before a space) so
// that its lines stay within 78 characters where the pieces allow. Folding never changes
// the value: a reader removes each line break that a space follows.
class FoldedHeader {
 public:
  explicit FoldedHeader(std::string_view name) : text_(std::string(name) + ":"), first_column_(text_.size()) {}

  // Text that stays as it is (addresses, message ids); it may be folded before any run of
  // spaces in it.
  void plain(std::string_view text) {
    for (const auto piece : pieces(text)) plain_piece(piece);
  }

  // Free text (a subject, a display name): as plain(), except that a word too long to
  // stand on a line as it is goes as encoded words, which a reader joins again.
  void words(std::string_view text) {
    for (const auto piece : pieces(text)) {
      const size_t spaces = std::min(piece.find_first_not_of(" \t"), piece.size());
      if (piece.size() - spaces <= kLongestUnfoldable) {
        plain_piece(piece);
      } else {
        text_ += piece.substr(0, spaces);
        encoded(piece.substr(spaces));
      }
    }
  }

  // Text written as encoded words, one space before each; the white space that ends the
  // line so far gives way to that space.
  void encoded(std::string_view text) {
    while (!text_.empty() && is_folding_space(text_.back())) text_.pop_back();
    const EncodedWords words(text);
    while (!text.empty()) {
      auto next = words.next_word(text, room());
      if (next.second == 0 && fold()) next = words.next_word(text, room());
      if (next.second == 0) next = words.next_word(text, kEncodedWordLimit);  // a long line, as short as it gets
      text_ += ' ';
      text_ += next.first;
      text.remove_prefix(next.second);
    }
  }

  const std::string& text() const { return text_; }

 private:
  // The text in pieces of a run of white space and the word after it.
  static std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = start;
      while (end < text.size() && is_folding_space(text[end])) ++end;
      while (end < text.size() && !is_folding_space(text[end])) ++end;
      out.push_back(text.substr(start, end - start));
      start = end;
    }
    return out;
  }

  void plain_piece(std::string_view piece) {
    if (column() + piece.size() > kLineLimit) {
      // White space that ends the text stays on its line: no line may hold white space
      // alone. A piece that cannot begin a line (a comma, a word after white space that
      // an earlier call wrote) takes the line's last fold point instead.
      const bool foldable = is_folding_space(piece.front()) && !is_folding_space(piece.back());
      if (!foldable || !fold()) fold_back(is_folding_space(piece.front()));
    }
    text_ += piece;
  }

  // Folds before the last run of white space of this line that has text on both sides
  // (`next_is_space` tells what comes after the line so far); false when there is none.
  bool fold_back(bool next_is_space) {
    const size_t line_start = text_.size() - column();
    for (size_t end = text_.size(); end > line_start; --end) {
      const bool text_after = end < text_.size() ? !is_folding_space(text_[end]) : !next_is_space;
      if (!is_folding_space(text_[end - 1]) || !text_after) continue;
      size_t start = end - 1;
      while (start > line_start && is_folding_space(text_[start - 1])) --start;
      // Not before a continuation line's own white space, nor right after the name.
      if (start == line_start || (line_start == 0 && start <= first_column_)) return false;
      text_.insert(start, kCrlf);
      return true;
    }
    return false;
  }

  size_t column() const {
    const auto line_start = text_.rfind(kCrlf);
    return line_start == std::string::npos ? text_.size() : text_.size() - line_start - kCrlf.size();
  }

  // Room for a word after one more space on this line.
  size_t room() const {
    const size_t used = column() + 1;
    return used >= kLineLimit ? 0 : std::min(kEncodedWordLimit, kLineLimit - used);
  }

  // Starts a new line unless nothing but the header name stands on this one.
  bool fold() {
    if (text_.find(kCrlf) == std::string::npos && text_.size() <= first_column_) return false;
    if (column() == 0) return false;
    text_ += kCrlf;
    return true;
  }

  std::string text_;
  size_t first_column_;
};

// Where one mailbox of an address list keeps its display name: the text before the last
// "<" of a mailbox that ends with ">", trimmed.
struct DisplayName {
  size_t start = 0;
  size_t end = 0;
};

// The mailboxes of an address-list text: split at each comma outside quoted strings,
// comments and angle brackets.
std::vector<std::pair<size_t, size_t>> mailbox_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  bool quoted = false;
  int comment = 0;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++comment;
    } else if (c == ')' && comment > 0) {
      --comment;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && comment == 0 && angle == 0) {
      spans.emplace_back(start, i);
      start = i + 1;
    }
  }
  spans.emplace_back(start, text.size());
  return spans;
}

std::optional<DisplayName> display_name(std::string_view text, size_t start, size_t end) {
  auto mailbox = text.substr(start, end - start);
  while (!mailbox.empty() && is_folding_space(mailbox.back())) mailbox.remove_suffix(1);
  const auto open = mailbox.rfind('<');
  if (!mailbox.ends_with('>') || open == std::string_view::npos) return std::nullopt;
  size_t first = 0;
  size_t last = open;
  while (first < last && is_folding_space(mailbox[first])) ++first;
  while (last > first && is_folding_space(mailbox[last - 1])) --last;
  if (first == last) return std::nullopt;
  return DisplayName{start + first, start + last};
}

// The text a display name stands for: a quoted string loses its quotes and escapes.
std::string unquoted(std::string_view name) {
  if (name.size() < 2 || !name.starts_with('"') || !name.ends_with('"')) return std::string(name);
  std::string out;
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\\' && i + 2 < name.size()) ++i;
    out += name[i];
  }
  return out;
}

// A header of a value that stays as it is, folded at its spaces (between message ids).
std::string plain_header(std::string_view name, std::string_view value) {
  FoldedHeader header(name);
  header.plain(" ");
  header.plain(value);
  return header.text();
}

// Subject: the whole text as encoded words when it is not ASCII.
std::string subject_header(std::string_view subject) {
  FoldedHeader header("Subject");
  header.plain(" ");
  if (is_ascii(subject)) {
    header.words(subject);
  } else {
    header.encoded(subject);
  }
  return header.text();
}

// The mailboxes of an address list: its comma-separated parts (mailbox_spans), where a
// part that holds neither "@" nor "<" is taken as the start of the next part's display
// name, not as an address of its own: a name such as `Sales, Europe` that arrives without
// its quotes must not split one recipient into two.
std::vector<std::pair<size_t, size_t>> mailboxes_of(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> merged;
  std::optional<size_t> name_start;
  const auto spans = mailbox_spans(text);
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto [start, end] = spans[i];
    const auto part = text.substr(start, end - start);
    const bool address_less = part.find_first_of("@<") == std::string_view::npos;
    if (address_less && i + 1 < spans.size() && !is_blank(part)) {
      if (!name_start) name_start = start;
      continue;
    }
    merged.emplace_back(name_start.value_or(start), end);
    name_start.reset();
  }
  return merged;
}

// Characters of an atom (RFC 5322 atext).
bool is_atext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A display name that a reader takes as written only in quotes: one that holds a special
// (a comma, quote, backslash, parenthesis, period ...) or white space other than single
// spaces between words.
bool needs_quotes(std::string_view name) {
  if (name.empty()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' && i > 0 && i + 1 < name.size() && name[i - 1] != ' ') continue;
    if (!is_atext(name[i])) return true;
  }
  return false;
}

std::string quoted_string(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A display name that is not ASCII as encoded words. Decoders take what an encoded word
// holds as it stands in the name, quotes and parentheses too, and so read those as
// quoting and comments: such a name is written in runs, its words that are not ASCII as
// encoded words and the ASCII words between them as quoted strings.
void write_encoded_name(FoldedHeader& header, std::string_view text) {
  if (text.find_first_of("\"\\()") == std::string_view::npos) return header.encoded(text);
  const auto word_end = [&](size_t at) { return std::min(text.find(' ', at), text.size()); };
  size_t start = 0;
  while (start < text.size()) {
    const bool ascii = is_ascii(text.substr(start, word_end(start) - start));
    size_t end = word_end(start);
    for (size_t next = end + 1; next < text.size(); next = end + 1) {
      if (is_ascii(text.substr(next, word_end(next) - next)) != ascii) break;
      end = word_end(next);
    }
    if (ascii) {
      header.plain((start == 0 ? "" : " ") + quoted_string(text.substr(start, end - start)));
    } else {
      header.encoded(text.substr(start, end - start));
    }
    start = end + 1;
  }
}

size_t longest_word(std::string_view text) {
  size_t longest = 0;
  size_t word = 0;
  for (char c : text) {
    word = is_folding_space(c) ? 0 : word + 1;
    longest = std::max(longest, word);
  }
  return longest;
}

// From and To, from the entries of a list (each one mailbox): each display name written so
// that a reader gets it back as it was meant: a name that is not ASCII as encoded words,
// one with specials as a quoted string, others as they are; addresses and everything else
// stay as they are. Lines fold at spaces.
std::string address_header(std::string_view name, const std::vector<std::string>& entries) {
  FoldedHeader header(name);
  header.plain(" ");
  for (size_t i = 0; i < entries.size(); ++i) {
    // The separator goes with the entry, so that the line may fold after it.
    const std::string value = (i > 0 ? ", " : "") + sanitize_header(entries[i]);
    size_t written = 0;
    for (const auto& [start, end] : mailboxes_of(value)) {
      const auto display = display_name(value, start, end);
      if (!display) continue;
      const std::string text = unquoted(std::string_view(value).substr(display->start, display->end - display->start));
      header.plain(std::string_view(value).substr(written, display->start - written));
      if (!needs_quotes(text)) {
        header.words(text);
      } else if (!is_ascii(text) || longest_word(text) > kLongestUnfoldable) {
        write_encoded_name(header, text);
      } else {
        header.plain(quoted_string(text));
      }
      written = display->end;
    }
    header.plain(std::string_view(value).substr(written));
  }
  return header.text();
}

// ----- The body ---------------------------------------------------------------------------

// Lines of at most 78 characters where the text allows; SMTP refuses lines over 998.
constexpr size_t kBodyLineLimit = 78;
// A quoted-printable line holds at most 76 characters, its soft break "=" included.
constexpr size_t kQuotedPrintableLineLimit = 76;

// Whether the body can go as it is (7bit): ASCII without controls other than tab and line
// breaks, in lines of at most 78 characters.
bool plain_ascii_body(std::string_view body) {
  size_t line = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const auto byte = static_cast<uint8_t>(body[i]);
    if (body[i] == '\n') {
      line = 0;
      continue;
    }
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (byte >= 0x80 || (byte < 0x20 && body[i] != '\t') || byte == 0x7f) return false;
    if (++line > kBodyLineLimit) return false;
  }
  return true;
}

// One line of text (without its line break) in quoted-printable, soft-broken into lines
// of at most 76 characters without cutting a character's bytes apart.
void append_quoted_printable_line(std::string& out, std::string_view line) {
  size_t column = 0;
  for (size_t at = 0; at < line.size();) {
    const size_t size = character_size(line.substr(at));
    const bool last = at + size == line.size();
    std::string encoded;
    for (char c : line.substr(at, size)) {
      const auto byte = static_cast<uint8_t>(c);
      // White space ending a line would be lost on the way; it is written as a code.
      const bool literal = (byte >= 33 && byte <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      encoded += literal ? std::string(1, c) : fmt::format("={:02X}", byte);
    }
    // Room for the soft break's "=" unless this is the line's last character.
    if (column + encoded.size() + (last ? 0 : 1) > kQuotedPrintableLineLimit && column > 0) {
      out.append("=").append(kCrlf);
      column = 0;
    }
    out += encoded;
    column += encoded.size();
    at += size;
  }
}

// The body in quoted-printable, its line breaks (LF or CRLF) as CRLF.
std::string quoted_printable(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 3 / 2);
  size_t start = 0;
  while (true) {
    const size_t end = body.find('\n', start);
    auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    append_quoted_printable_line(out, line);
    if (end == std::string_view::npos) break;
    out.append(kCrlf);
    start = end + 1;
  }
  return out;
}

// A run of atoms between dots (RFC 5322 dot-atom), where a byte of a UTF-8 sequence counts
// as a letter, so that internationalised addresses pass (RFC 6532).
bool is_dot_atom(std::string_view text, bool (*is_atom_char)(char)) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(
      text, [&](char c) { return c == '.' || static_cast<unsigned char>(c) >= 0x80 || is_atom_char(c); });
}

bool is_quoted_local_part(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '"') return false;
    if (c == '\\' && ++i + 1 >= text.size()) return false;
  }
  return true;
}

// A domain of letters, digits and hyphens between dots, no label starting or ending with a
// hyphen, or an address literal in brackets.
bool is_domain(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    return std::ranges::all_of(text.substr(1, text.size() - 2),
                               [](char c) { return c > ' ' && c < 0x7f && c != '[' && c != ']' && c != '\\'; });
  const auto label_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
  if (!is_dot_atom(text, +label_char)) return false;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('.', start), text.size());
    if (text[start] == '-' || text[end - 1] == '-') return false;
    start = end + 1;
  }
  return true;
}

bool is_address(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto local = text.substr(0, at);
  return (is_dot_atom(local, &is_atext) || is_quoted_local_part(local)) && is_domain(text.substr(at + 1));
}

// The address of one mailbox of a list: inside the angle brackets of "Name <address>",
// else the text itself; surrounding blanks and a trailing comment such as "(Robin)" are
// not part of it.
std::string_view address_of(std::string_view mailbox) {
  mailbox = trim_white_space(mailbox);
  if (mailbox.ends_with('>')) {
    const size_t open = mailbox.rfind('<');
    if (open != std::string_view::npos) return mailbox.substr(open + 1, mailbox.size() - open - 2);
  }
  if (mailbox.ends_with(')')) {
    const size_t open = mailbox.rfind('(');
    if (open != std::string_view::npos) return trim_white_space(mailbox.substr(0, open));
  }
  return mailbox;
}

// The mailboxes of an address-list text that are not blank.
std::vector<std::string_view> filled_mailboxes(std::string_view text) {
  std::vector<std::string_view> filled;
  for (const auto& [start, end] : mailboxes_of(text)) {
    const auto mailbox = text.substr(start, end - start);
    if (!is_blank(mailbox)) filled.push_back(mailbox);
  }
  return filled;
}

// Whether one mailbox of a list ("Name <address>" or a bare address) holds a well-formed
// address.
bool is_mailbox(std::string_view mailbox) { return is_valid_utf8(mailbox) && is_address(address_of(mailbox)); }

}  // namespace

std::string sanitize_header(std::string_view value) {
  std::string sanitized(value);
  std::replace_if(
      sanitized.begin(), sanitized.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return sanitized;
}

std::optional<std::string> message_id_header_value(std::string_view text) {
  auto id = mail_store::normalize_message_id(text);
  if (!id || has_control_character(*id)) return std::nullopt;
  // Appended rather than `"<" + text`, which g++ 12 at -O3 misreads as an overlapping copy.
  std::string value = "<";
  value.append(sanitize_header(*id)).append(">");
  // An id is folded only at spaces, which real ids lack: one that could not stand on a
  // line would make the whole message unsendable.
  if (longest_word(value) > kLongestUnfoldable) return std::nullopt;
  return value;
}

std::optional<std::string> references_header_value(const std::optional<std::string>& in_reply_to,
                                                   const std::vector<std::string>& references) {
  std::vector<std::string> ids;
  const auto add = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& reference : references) {
    if (auto id = message_id_header_value(reference)) add(*id);
  }
  if (in_reply_to) add(*in_reply_to);
  if (ids.empty()) return std::nullopt;
  // Folded, the list fits any line limit; but programs that read a header unfolded may
  // refuse a line over 998 characters. A longer list keeps the thread's first id, which
  // names the thread, and as many of the latest as fit, which name the nearest parents.
  const size_t room = kLongestLine - kReferencesName.size() - 2;  // after "References: "
  size_t used = ids.front().size();
  size_t kept_from = ids.size();
  while (kept_from > 1 && used + 1 + ids[kept_from - 1].size() <= room) used += 1 + ids[--kept_from].size();
  ids.erase(ids.begin() + 1, ids.begin() + static_cast<std::ptrdiff_t>(kept_from));
  return fmt::format("{}", fmt::join(ids, " "));
}

std::string rfc2822_utc_date(std::time_t when) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kWeekdays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string build_text_message(const TextMessage& message) {
  return build_text_message(message, new_uuid_v4(), std::time(nullptr));
}

std::string build_text_message(const TextMessage& message, std::string_view message_id_uuid, std::time_t date) {
  const auto in_reply_to = message.in_reply_to ? message_id_header_value(*message.in_reply_to) : std::nullopt;
  const auto references = references_header_value(in_reply_to, message.references);

  const bool plain_body = plain_ascii_body(message.body);
  std::vector<std::string> headers = {
      address_header("From", {message.from}),
      address_header("To", message.to),
      subject_header(sanitize_header(message.subject)),
      plain_header("Message-ID", fmt::format("<{}@{}>", message_id_uuid, kMessageIdDomain)),
  };
  if (in_reply_to) headers.push_back(plain_header("In-Reply-To", *in_reply_to));
  if (references) headers.push_back(plain_header(kReferencesName, *references));
  headers.push_back(plain_header("Date", rfc2822_utc_date(date)));
  headers.push_back(plain_header("MIME-Version", "1.0"));
  headers.push_back(plain_header("Content-Type", "text/plain; charset=utf-8"));
  // An address outside ASCII stays as it is in its header: such a message is not 7-bit
  // even when its body is.
  const bool ascii_headers =
      std::all_of(headers.begin(), headers.end(), [](const auto& line) { return is_ascii(line); });
  const std::string_view body_encoding = !plain_body ? "quoted-printable" : ascii_headers ? "7bit" : "8bit";
  headers.push_back(plain_header("Content-Transfer-Encoding", body_encoding));

  std::string out;
  out.reserve(message.body.size() + 512);
  for (const auto& header : headers) out.append(header).append(kCrlf);
  out.append(kCrlf).append(plain_body ? message.body : quoted_printable(message.body)).append(kCrlf);
  return out;
}

std::optional<std::string> overlong_header_line(std::string_view message) {
  const size_t header_end = message.find("\r\n\r\n");
  const auto headers = message.substr(0, header_end == std::string_view::npos ? message.size() : header_end + 2);
  std::string_view name;
  for (size_t start = 0; start < headers.size();) {
    const size_t end = std::min(headers.find(kCrlf, start), headers.size());
    const auto line = headers.substr(start, end - start);
    if (!line.empty() && !is_folding_space(line.front())) name = line.substr(0, line.find(':'));
    if (line.size() > kLongestLine) return std::string(name);
    start = end + kCrlf.size();
  }
  return std::nullopt;
}

std::string mailbox_text(std::string_view name, std::string_view address) {
  if (is_blank(name)) return std::string(address);
  const std::string display = is_ascii(name) && needs_quotes(name) ? quoted_string(name) : std::string(name);
  return fmt::format("{} <{}>", display, address);
}

Status check_recipient(std::string_view entry) {
  for (const auto mailbox : filled_mailboxes(entry)) {
    if (!is_mailbox(mailbox))
      return fail(
          Error(fmt::format("Invalid recipient address `{}`", trim_white_space(mailbox)), Error::Kind::kInvalidInput));
  }
  return {};
}

bool has_recipient(const std::vector<std::string>& to) {
  return std::ranges::any_of(to, [](const std::string& entry) { return !filled_mailboxes(entry).empty(); });
}

Status check_sender(std::string_view from) {
  const auto mailboxes = filled_mailboxes(from);
  if (mailboxes.size() == 1 && is_mailbox(mailboxes.front())) return {};
  const std::string_view reason = mailboxes.size() > 1 ? ": a message has one sender" : "";
  return fail(Error(fmt::format("Invalid sender address `{}`{}", trim_white_space(from), reason),
                    Error::Kind::kInvalidInput));
}

}  // namespace wrenbox_core::send_queue
