// A recursive-descent parser of IMAP server responses, one member function per grammar
// rule. It works on one complete response held in memory and never reads past its end.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "wrenbox_core/imap/response.h"

namespace wrenbox_core::imap {
namespace {

// Deep nesting in a hostile response must not exhaust the stack.
constexpr int kMaxDepth = 64;

// Changes only ASCII letters, whatever the locale, and leaves other bytes as they are. IMAP
// keywords come in either case, so the rules below pass them through here and then compare with
// upper-case literals.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Refuses controls, space, DEL and bytes from 0x80 up; the cast makes the range test the same
// whether char is signed or not. ']' ends an atom, so a response code stops at its bracket, but
// '[' and '+' are accepted. Rules for which those two must end a word, such as parse_tagged and
// parse_fetch_item, test for them themselves.
bool is_atom_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

// The rules share one cursor, pos_: each starts reading there and on success leaves it just after
// what it took. On failure the cursor stays where reading stopped, which is the position error()
// reports, and callers hand the error up. Only parse_status_response rewinds to recover from one.
// Nothing resets the cursor, so an object serves for a single response.
class ResponseParser {
 public:
  explicit ResponseParser(std::string_view input) : in_(input) {}

  // The first byte decides the kind: '+' is a continuation request, '*' untagged data, and
  // anything else must begin with a tag. The space after '+' is optional, so a bare "+" gives a
  // request with empty text.
  Result<Response> parse_response() {
    if (peek() == '+') {
      ++pos_;
      if (peek() == ' ') ++pos_;
      return ContinuationRequest{std::string(rest_of_line())};
    }
    if (peek() == '*') {
      ++pos_;
      if (!expect(' ')) return error("expected a space after '*'");
      auto data = parse_untagged();
      if (!data) return std::unexpected(data.error());
      return UntaggedResponse{std::move(*data)};
    }
    return parse_tagged();
  }

 private:
  // --- low-level helpers ----------------------------------------------------------------
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  // True at a line break as well as at the end of the input. Line breaks inside a literal do not
  // disturb this, because parse_literal steps over its bytes by count.
  bool at_end() const { return pos_ >= in_.size() || in_[pos_] == '\r' || in_[pos_] == '\n'; }
  // Moves the cursor only on a match, so callers also use it as a test for optional characters.
  // The size check is needed because peek() answers '\0' past the end, which would otherwise match
  // a '\0' asked for there.
  bool expect(char c) {
    if (peek() != c || pos_ >= in_.size()) return false;
    ++pos_;
    return true;
  }
  std::unexpected<Error> error(std::string_view what) const {
    return fail(fmt::format("Malformed IMAP response at byte {}: {}", pos_, what));
  }
  // Leaves the cursor on the line break, not after it. The result is a view into the input, so
  // callers copy it into a string before keeping it.
  std::string_view rest_of_line() {
    size_t end = in_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = in_.size();
    std::string_view text = in_.substr(pos_, end - pos_);
    pos_ = end;
    return text;
  }
  void skip_spaces() {
    while (peek() == ' ' && pos_ < in_.size()) ++pos_;
  }

  // --- grammar rules ----------------------------------------------------------------------
  Result<Response> parse_tagged() {
    // A tag is scanned here rather than with parse_atom because '+' is an atom character but may
    // not occur in a tag. "A1 OK done" gives the tag "A1" and leaves "OK done" to
    // parse_status_text.
    size_t start = pos_;
    while (pos_ < in_.size() && is_atom_char(in_[pos_]) && in_[pos_] != '+') ++pos_;
    if (pos_ == start) return error("expected a tag");
    std::string tag(in_.substr(start, pos_ - start));
    if (!expect(' ')) return error("expected a space after the tag");
    auto status = parse_status_text();
    if (!status) return std::unexpected(status.error());
    return TaggedResponse{std::move(tag), std::move(*status)};
  }

  // resp-cond-state / resp-cond-bye: status SP [resp-text-code SP] text
  Result<StatusText> parse_status_text() {
    // Serves tagged answers and untagged ones alike. "ok [UIDNEXT 5] ready" gives the status "OK",
    // the code UIDNEXT with the argument "5", and the text "ready". Both the code and the text may
    // be missing.
    auto word = parse_atom();
    if (!word) return std::unexpected(word.error());
    StatusText out{upper(*word), std::nullopt, {}};
    if (out.status != "OK" && out.status != "NO" && out.status != "BAD" && out.status != "PREAUTH" &&
        out.status != "BYE")
      return error("expected OK, NO, BAD, PREAUTH or BYE");
    skip_spaces();
    if (peek() == '[') {
      auto code = parse_resp_text_code();
      if (!code) return std::unexpected(code.error());
      out.code = std::move(*code);
      skip_spaces();
    }
    out.text = std::string(rest_of_line());
    return out;
  }

  // "[" atom [SP arguments] "]"; arguments run to the closing bracket, lists flattened.
  Result<ResponseCode> parse_resp_text_code() {
    if (!expect('[')) return error("expected '['");
    size_t start = pos_;
    while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
    if (pos_ == start) return error("expected a response code");
    ResponseCode code{upper(in_.substr(start, pos_ - start)), {}};
    // Parentheses are stepped over, so "[PERMANENTFLAGS (\Seen \*)]" gives the two arguments
    // "\Seen" and "\*", with no trace of the list. The code must close on its own line.
    for (;;) {
      skip_spaces();
      char c = peek();
      if (pos_ >= in_.size() || c == '\r' || c == '\n') return error("unterminated response code");
      if (c == ']') {
        ++pos_;
        return code;
      }
      if (c == '(' || c == ')') {
        ++pos_;
        continue;
      }
      // At least one byte is taken here, since every character that stops the scan was handled
      // above. That is what guarantees the loop ends.
      size_t word = pos_;
      while (pos_ < in_.size() && in_[pos_] != ' ' && in_[pos_] != ']' && in_[pos_] != '(' && in_[pos_] != ')' &&
             in_[pos_] != '\r' && in_[pos_] != '\n')
        ++pos_;
      code.arguments.emplace_back(in_.substr(word, pos_ - word));
    }
  }

  Result<UntaggedData> parse_untagged() {
    // A leading digit means a message number or count, as in "* 12 FETCH" or "* 3 EXISTS";
    // otherwise the first word selects the rule.
    if (peek() >= '0' && peek() <= '9') return parse_message_data();
    auto word = parse_atom();
    if (!word) return std::unexpected(word.error());
    std::string name = upper(*word);
    if (name == "OK" || name == "NO" || name == "BAD" || name == "PREAUTH" || name == "BYE") {
      // Steps back over the word so that parse_status_text can read it again as the status. This
      // works because word holds exactly the bytes consumed; nothing may move the cursor between
      // parse_atom and this line.
      pos_ -= word->size();
      auto status = parse_status_text();
      if (!status) return std::unexpected(status.error());
      return UntaggedData{std::move(*status)};
    }
    skip_spaces();
    if (name == "CAPABILITY") return parse_capability_data();
    if (name == "ENABLED") {
      // ENABLED has the same form as CAPABILITY, a list of words, so that rule reads it and the
      // result is rewrapped. std::get cannot throw here, as the rule yields CapabilityData
      // whenever it succeeds.
      auto caps = parse_capability_data();
      if (!caps) return caps;
      return UntaggedData{EnabledData{std::get<CapabilityData>(*caps).capabilities}};
    }
    if (name == "LIST" || name == "LSUB") return parse_mailbox_list();
    if (name == "STATUS") return parse_status_response();
    if (name == "FLAGS") {
      auto flags = parse_flag_list();
      if (!flags) return std::unexpected(flags.error());
      return UntaggedData{FlagsData{std::move(*flags)}};
    }
    if (name == "SEARCH" || name == "SORT") return parse_search_data();
    if (name == "MYRIGHTS") return parse_myrights();
    if (name == "NAMESPACE") return parse_namespace();
    // An answer with an unfamiliar name is kept as raw text instead of failing, so data the server
    // sends unasked does not break the command in progress.
    return UntaggedData{OtherData{std::move(name), std::string(rest_of_line())}};
  }

  Result<UntaggedData> parse_capability_data() {
    CapabilityData out;
    // An empty list is accepted. Each pass either consumes an atom or returns parse_atom's error,
    // so the loop cannot stand still on an unexpected byte.
    while (!at_end()) {
      auto word = parse_atom();
      if (!word) return std::unexpected(word.error());
      out.capabilities.push_back(upper(*word));
      skip_spaces();
    }
    return UntaggedData{std::move(out)};
  }

  // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
  //                [SP "(" extended items ")"]
  Result<UntaggedData> parse_mailbox_list() {
    ListData out;
    auto flags = parse_flag_list();
    if (!flags) return std::unexpected(flags.error());
    out.attributes = std::move(*flags);
    if (!expect(' ')) return error("expected a space after the mailbox attributes");
    auto delimiter = parse_nstring();
    if (!delimiter) return std::unexpected(delimiter.error());
    // NIL means the server has no hierarchy, and the delimiter is then left unset. The length
    // check also covers an empty quoted string, for which taking the first character would be
    // wrong.
    if (*delimiter) {
      if ((*delimiter)->size() != 1) return error("hierarchy delimiter must be one character");
      out.delimiter = (**delimiter)[0];
    }
    if (!expect(' ')) return error("expected a space before the mailbox name");
    auto name = parse_astring();
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    skip_spaces();
    // Extended items are read past but not kept. skip_value keeps track of quoted strings and
    // literals, so a ')' inside one does not end the list early.
    if (peek() == '(') {
      if (auto skipped = skip_value(0); !skipped) return std::unexpected(skipped.error());
    }
    return UntaggedData{std::move(out)};
  }

  // One unreadable STATUS answer must not fail the command it came with (a listing of
  // every mailbox): it is kept as unreadable, and what it would have said stays unknown.
  Result<UntaggedData> parse_status_response() {
    const size_t start = pos_;
    auto status = parse_status_data();
    if (status) return status;
    // Rewinding to the mailbox name lets the whole rest of the line be kept, however far
    // parse_status_data got. The error message still gives the byte where that attempt failed.
    pos_ = start;
    return UntaggedData{UnreadableStatusData{std::string(rest_of_line()), status.error().message()}};
  }

  // "STATUS" SP mailbox SP "(" [status-att SP number *(SP status-att SP number)] ")"
  Result<UntaggedData> parse_status_data() {
    StatusData out;
    auto name = parse_status_mailbox();
    if (!name) return std::unexpected(name.error());
    out.mailbox = std::move(*name);
    skip_spaces();
    if (!expect('(')) return error("expected '(' before status items");
    // "(MESSAGES 3 UNSEEN 1)" fills two entries under upper-case names, and "()" fills none. If an
    // item is repeated, the last number stands.
    for (;;) {
      skip_spaces();
      if (expect(')')) break;
      auto item = parse_atom();
      if (!item) return std::unexpected(item.error());
      skip_spaces();
      auto number = parse_number();
      if (!number) return std::unexpected(number.error());
      out.items[upper(*item)] = *number;
    }
    return UntaggedData{std::move(out)};
  }

  // The mailbox of a STATUS answer: a string, or, as GNU imap4d writes a name that holds
  // a space, the name unquoted ("My Folder (MESSAGES 3)"). Unquoted, it is all before the
  // last " (" of the line, where the items begin; whether they are whole is for the items
  // to tell.
  Result<std::string> parse_status_mailbox() {
    if (peek() == '"' || peek() == '{') return parse_string();
    const size_t start = pos_;
    // For "My Folder (MESSAGES 3)" this reads "My" and stops at offset 2. The last " (" is at
    // offset 9, so the name becomes the 9 bytes before it, "My Folder". For "INBOX (MESSAGES 3)"
    // both offsets are 5 and the name is the same either way.
    auto first = parse_astring();
    if (!first) return first;
    // One scan for the line's end: a CR before it lies after any " (" that counts.
    const size_t line_end = std::min(in_.find('\n', pos_), in_.size());
    const size_t items = in_.rfind(" (", line_end);
    // With no " (" at or after the cursor there is nothing to extend the name to, so the first
    // word stands and parse_status_data decides whether the items follow.
    if (items == std::string_view::npos || items < pos_) return first;
    pos_ = items;
    return std::string(in_.substr(start, items - start));
  }

  Result<UntaggedData> parse_search_data() {
    SearchData out;
    // A line with no numbers is a valid answer, meaning that nothing matched, and gives an empty
    // list. SORT answers come here too, so the server's order is kept.
    while (!at_end()) {
      if (peek() == '(') {  // "(MODSEQ n)" after CONDSTORE searches
        if (auto skipped = skip_value(0); !skipped) return std::unexpected(skipped.error());
      } else {
        auto number = parse_number();
        if (!number) return std::unexpected(number.error());
        out.numbers.push_back(*number);
      }
      skip_spaces();
    }
    return UntaggedData{std::move(out)};
  }

  Result<UntaggedData> parse_myrights() {
    auto mailbox = parse_astring();
    if (!mailbox) return std::unexpected(mailbox.error());
    if (!expect(' ')) return error("expected a space after the mailbox");
    auto rights = parse_astring();
    if (!rights) return std::unexpected(rights.error());
    return UntaggedData{MyRightsData{std::move(*mailbox), std::move(*rights)}};
  }

  // Namespace-Response = "NAMESPACE" SP Namespace SP Namespace SP Namespace: the personal
  // namespaces, then other users' and the shared ones. Of the personal namespaces only the
  // first is kept.
  Result<UntaggedData> parse_namespace() {
    NamespaceData out;
    auto personal = parse_namespaces();
    if (!personal) return std::unexpected(personal.error());
    if (!personal->empty()) out.personal = std::move(personal->front());
    // The two later groups may be missing: the loop ends quietly when no space follows. Testing
    // the count first keeps expect() from consuming a space after the second group. Both groups go
    // into the same list, so it no longer tells other users' namespaces from shared ones.
    for (int group = 0; group < 2 && expect(' '); ++group) {
      auto others = parse_namespaces();
      if (!others) return std::unexpected(others.error());
      std::move(others->begin(), others->end(), std::back_inserter(out.elsewhere));
    }
    rest_of_line();
    return UntaggedData{std::move(out)};
  }

  // Namespace = nil / "(" 1*( "(" string SP (DQUOTE QUOTED-CHAR DQUOTE / nil)
  // *(Namespace-Response-Extensions) ")" ) ")"; the extensions are skipped.
  Result<std::vector<NamespaceData::Namespace>> parse_namespaces() {
    std::vector<NamespaceData::Namespace> out;
    // NIL, in either case, gives an empty list and is not an error. A list that opens must hold at
    // least one namespace, so "()" is refused, and entries follow each other with no space between
    // them.
    if (!expect('(')) {
      auto word = parse_atom();
      if (!word || upper(*word) != "NIL") return error("expected a namespace list or NIL");
      return out;
    }
    do {
      if (!expect('(')) return error("expected '(' before a namespace");
      auto prefix = parse_astring();
      if (!prefix) return std::unexpected(prefix.error());
      if (!expect(' ')) return error("expected a space after the namespace prefix");
      auto delimiter = parse_nstring();
      if (!delimiter) return std::unexpected(delimiter.error());
      NamespaceData::Namespace space{std::move(*prefix), std::nullopt};
      if (*delimiter) {
        if ((*delimiter)->size() != 1) return error("hierarchy delimiter must be one character");
        space.delimiter = (**delimiter)[0];
      }
      // Extensions may have any shape, so each is passed to skip_value, which either advances or
      // fails. The at_end() check gives a cut-off line its own error message.
      for (skip_spaces(); !expect(')'); skip_spaces()) {
        if (at_end()) return error("unterminated namespace");
        if (auto skipped = skip_value(0); !skipped) return std::unexpected(skipped.error());
      }
      out.push_back(std::move(space));
    } while (!expect(')'));
    return out;
  }

  // message-data = nz-number SP ("EXPUNGE" / "FETCH" SP msg-att); also EXISTS and RECENT.
  Result<UntaggedData> parse_message_data() {
    auto number = parse_number();
    if (!number) return std::unexpected(number.error());
    if (!expect(' ')) return error("expected a space after the message number");
    auto word = parse_atom();
    if (!word) return std::unexpected(word.error());
    std::string kind = upper(*word);
    if (kind == "FETCH") {
      skip_spaces();
      return parse_msg_att(*number);
    }
    // Any word other than FETCH is kept with its number, so "3 EXISTS" and "3 EXPUNGE" differ only
    // in kind. For the first the number is a count, for the second a message's sequence number;
    // the consumer must look at kind to know which.
    return UntaggedData{CountData{std::move(kind), *number}};
  }

  // msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP ...) ")"
  Result<UntaggedData> parse_msg_att(uint64_t sequence) {
    // Attributes may come in any order and fill one FetchData between them. Those the server did
    // not send keep their initial state.
    FetchData out;
    out.sequence = sequence;
    if (!expect('(')) return error("expected '(' before message attributes");
    for (;;) {
      skip_spaces();
      if (expect(')')) break;
      if (pos_ >= in_.size()) return error("unterminated message attributes");
      if (auto item = parse_fetch_item(out); !item) return std::unexpected(item.error());
    }
    return UntaggedData{std::move(out)};
  }

  Status parse_fetch_item(FetchData& out) {
    // '[' is an atom character, so the scan stops at it explicitly: "BODY[HEADER]" gives the name
    // "BODY" with the cursor on the bracket. The section must be handled before a space is
    // demanded, as none stands between the two. "BODY" followed by a space is a body structure
    // instead and is skipped at the end.
    size_t start = pos_;
    while (pos_ < in_.size() && is_atom_char(in_[pos_]) && in_[pos_] != '[') ++pos_;
    if (pos_ == start) return error("expected a message attribute name");
    std::string name = upper(in_.substr(start, pos_ - start));
    if (name == "BODY" && peek() == '[') return parse_body_section(out);
    if (!expect(' ')) return error("expected a space after " + name);
    if (name == "UID") return assign_number(out.uid);
    if (name == "RFC822.SIZE") return assign_number(out.size);
    if (name == "FLAGS") {
      auto flags = parse_flag_list();
      if (!flags) return std::unexpected(flags.error());
      out.flags = std::move(*flags);
      return {};
    }
    if (name == "INTERNALDATE") {
      auto date = parse_nstring();
      if (!date) return std::unexpected(date.error());
      // A NIL date is stored as an empty string, so the attribute counts as received even though
      // it has no value.
      out.internal_date = *date ? std::move(**date) : std::string();
      return {};
    }
    if (name == "MODSEQ") {
      if (!expect('(')) return error("expected '(' after MODSEQ");
      if (auto modseq = assign_number(out.modseq); !modseq) return modseq;
      if (!expect(')')) return error("expected ')' after the modification sequence");
      return {};
    }
    if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
      auto body = parse_nstring();
      if (!body) return std::unexpected(body.error());
      // Dropping the seven characters of "RFC822." turns "RFC822.HEADER" into "HEADER", the same
      // key parse_body_section uses for "BODY[HEADER]". Readers of the sections need not know
      // which form the server answered with.
      out.sections[name == "RFC822" ? "" : name.substr(7)] = std::move(*body);
      return {};
    }
    return skip_value(0);  // ENVELOPE, BODYSTRUCTURE and others this client does not ask for
  }

  // "BODY[" section "]" ["<" number ">"] SP nstring
  Status parse_body_section(FetchData& out) {
    ++pos_;  // '['
    // Everything up to ']' is taken, because a section may hold spaces and a list, as in
    // "HEADER.FIELDS (FROM TO)". It is upper-cased whole, field names included, so lookups must
    // use upper case.
    size_t close = in_.find(']', pos_);
    if (close == std::string_view::npos) return error("unterminated body section");
    std::string section = upper(in_.substr(pos_, close - pos_));
    pos_ = close + 1;
    // The origin of a partial fetch is checked for form and then dropped: "BODY[TEXT]<100>" is
    // stored under "TEXT", just like the full section. A caller that asks for parts must remember
    // the offset itself.
    if (expect('<')) {
      if (auto origin = parse_number(); !origin) return std::unexpected(origin.error());
      if (!expect('>')) return error("expected '>' after the partial origin");
    }
    if (!expect(' ')) return error("expected a space after the body section");
    auto body = parse_nstring();
    if (!body) return std::unexpected(body.error());
    out.sections[std::move(section)] = std::move(*body);
    return {};
  }

  // The target is written only on success, so a malformed number leaves it as it was.
  Status assign_number(std::optional<uint64_t>& target) {
    auto number = parse_number();
    if (!number) return std::unexpected(number.error());
    target = *number;
    return {};
  }

  // flag-list = "(" [flag *(SP flag)] ")"; a flag is an atom, optionally after "\".
  Result<std::vector<std::string>> parse_flag_list() {
    if (!expect('(')) return error("expected '(' before a flag list");
    std::vector<std::string> flags;
    for (;;) {
      skip_spaces();
      if (expect(')')) return flags;
      size_t start = pos_;
      // The backslash is taken first because it is not an atom character, and '*' is allowed for
      // the special flag "\*". Flags keep the server's spelling and their backslash, unlike
      // keywords, which are upper-cased.
      if (peek() == '\\') ++pos_;
      while (pos_ < in_.size() && (is_atom_char(in_[pos_]) || in_[pos_] == '*')) ++pos_;
      if (pos_ == start) return error("expected a flag");
      flags.emplace_back(in_.substr(start, pos_ - start));
    }
  }

  Result<std::string> parse_atom() {
    size_t start = pos_;
    while (pos_ < in_.size() && is_atom_char(in_[pos_])) ++pos_;
    if (pos_ == start) return error("expected an atom");
    return std::string(in_.substr(start, pos_ - start));
  }

  Result<uint64_t> parse_number() {
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    uint64_t value = 0;
    // from_chars reports overflow, so 18446744073709551615 is accepted and one more is an error
    // rather than a wrapped value. The scan admits only digits, so signs are refused as well.
    auto [end, ec] = std::from_chars(in_.data() + start, in_.data() + pos_, value);
    if (pos_ == start || ec != std::errc()) return error("expected a number");
    (void)end;
    return value;
  }

  // astring = 1*ASTRING-CHAR / string
  Result<std::string> parse_astring() {
    // Wider than the standard's unquoted form: '%', '*' and '\' are accepted too, so mailbox names
    // sent unquoted with them still parse. A space or parenthesis ends the value. NIL is ordinary
    // text here, unlike in parse_nstring.
    if (peek() == '"' || peek() == '{') return parse_string();
    size_t start = pos_;
    while (pos_ < in_.size() && (is_atom_char(in_[pos_]) || in_[pos_] == ']' || in_[pos_] == '%' ||
                                 in_[pos_] == '*' || in_[pos_] == '\\'))
      ++pos_;
    if (pos_ == start) return error("expected an astring");
    return std::string(in_.substr(start, pos_ - start));
  }

  // nstring = string / "NIL"
  Result<std::optional<std::string>> parse_nstring() {
    // The quotes matter: "NIL" in quotes is a three-letter string, while the bare word means no
    // value and gives an empty optional.
    if (peek() == '"' || peek() == '{') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      return std::optional<std::string>(std::move(*text));
    }
    auto word = parse_atom();
    if (!word || upper(*word) != "NIL") return error("expected a string or NIL");
    return std::optional<std::string>();
  }

  Result<std::string> parse_string() {
    if (peek() == '"') return parse_quoted();
    if (peek() == '{') return parse_literal();
    return error("expected a string");
  }

  // The caller has already seen the opening quote, which is stepped over unchecked. A backslash
  // makes the next byte literal, so "a\"b" yields a"b. A bare line break before the closing quote
  // is an error.
  Result<std::string> parse_quoted() {
    ++pos_;
    std::string out;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') break;
      if (c == '\\') {
        if (pos_ >= in_.size()) break;
        c = in_[pos_++];
      }
      out += c;
    }
    return error("unterminated quoted string");
  }

  // literal = "{" number ["+"] "}" CRLF *CHAR8
  Result<std::string> parse_literal() {
    ++pos_;
    auto size = parse_number();
    if (!size) return std::unexpected(size.error());
    // The results of this and of the '\r' check below are ignored on purpose: both characters are
    // optional, so "{5}", "{5+}" and a line ended by a lone LF are all read.
    expect('+');
    if (!expect('}')) return error("expected '}' after the literal size");
    expect('\r');
    if (!expect('\n')) return error("expected a line break after the literal size");
    // Compared by subtraction because pos_ never exceeds the input's size, whereas adding a huge
    // announced size to pos_ could wrap round and pass. The bytes are then taken by count, so
    // quotes, brackets and line breaks among them have no meaning.
    if (*size > in_.size() - pos_) return error("literal runs past the end of the response");
    std::string out(in_.substr(pos_, *size));
    pos_ += *size;
    return out;
  }

  // Skips one value of any shape: a parenthesised list (nested), a string or a token.
  Status skip_value(int depth) {
    // Outside callers start at 0 and each enclosing list adds one. A value inside 64 lists is
    // still read; one inside 65 fails, which bounds the recursion.
    if (depth > kMaxDepth) return error("lists nested too deeply");
    if (peek() == '"' || peek() == '{') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      return {};
    }
    if (expect('(')) {
      for (;;) {
        skip_spaces();
        if (expect(')')) return {};
        if (at_end()) return error("unterminated list");
        if (auto inner = skip_value(depth + 1); !inner) return inner;
      }
    }
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] != ' ' && in_[pos_] != '(' && in_[pos_] != ')' && in_[pos_] != '"' &&
           in_[pos_] != '{' && in_[pos_] != '\r' && in_[pos_] != '\n') {
      // Jumps to just after the bracket and goes on with the same token, so "X[A B]Y" is skipped
      // as one value and not split at the space.
      if (in_[pos_] == '[') {  // section specs such as BINARY[1.2] may hold spaces
        size_t close = in_.find(']', pos_);
        if (close == std::string_view::npos) return error("unterminated '['");
        pos_ = close + 1;
        continue;
      }
      ++pos_;
    }
    if (pos_ == start) return error("expected a value");
    return {};
  }

  // A view, not a copy: the bytes must stay alive and unchanged while the parser works.
  std::string_view in_;
  // Byte offset of the next unread character, never greater than in_.size(). substr throws beyond
  // that, and parse_literal's size check relies on it.
  size_t pos_ = 0;
};

}  // namespace

// The bytes must already include any literals in full, since the parser cannot ask for more input.
// Each call uses a new parser, so calls share no state.
Result<Response> parse_response(std::string_view bytes) { return ResponseParser(bytes).parse_response(); }

// Tells from one line, its line break included, whether a literal follows and how long it is: "* 1
// FETCH (BODY[] {342}\r\n" gives 342, and so does "{342+}". A line without its break gives
// nothing, as it may not be complete. A size of 0 is a real answer, distinct from no literal.
std::optional<uint64_t> trailing_literal_size(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with("\n")) {
    line.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  if (line.ends_with('+')) line.remove_suffix(1);
  size_t open = line.rfind('{');
  if (open == std::string_view::npos || open + 1 == line.size()) return std::nullopt;
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(line.data() + open + 1, line.data() + line.size(), size);
  // The digits must fill the braces: "{12a}" stops at the 'a' and is refused, as is a size too
  // large for 64 bits.
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return size;
}

}  // namespace wrenbox_core::imap
