/*
 * Turns records into framed text tables and writes text to standard output. Cells are filtered as
 * they enter a Table, so render can measure and pad valid UTF-8 that holds no control character
 * but the line feed. The list printers fill a Table and send it through print_table to print_text.
 * A failed write does not stop the output: the first errno is kept in a file-wide variable, and
 * finish_standard_output, which belongs after the last print, turns it into the returned error.
 */
#include "table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "wrenbox_core/text.h"

namespace wrenboxctl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  // Plain char may be signed, so bytes from 0x80 up would compare as negative numbers without this
  // cast.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return text[i++];
  // The lead byte gives the length: 0xE2 lies between 0xE0 and 0xEF, so three bytes. A stray
  // continuation byte would pass for a two-byte lead, hence the need for valid input.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte. For E2 94 82 the mask is 0x7F >> 3 = 0x0F, which
  // leaves 2; the next bytes add six bits each, giving 0x94 and then 0x2502.
  char32_t value = lead & (0x7F >> length);
  // The bound on i + k stops a cut-off sequence from reading past the end. `i` may then land
  // beyond the size, which ends the callers' loops.
  for (size_t k = 1; k < length && i + k < text.size(); ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  i += length;
  return value;
}

// DEL (0x7F) and the C1 controls form one run up to 0x9F. Line feed and tab count as controls
// here; terminal_safe exempts them itself.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Both ends belong to the range.
struct Range {
  char32_t first, last;
};

// Characters that take no column: combining marks, zero-width spaces and joiners,
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters and emoji: two columns.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Deduces the array length and scans from end to end, so the ranges need no particular order.
template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// A character in neither list takes one column, and a listing in kZeroWidth would win over one in
// kWide.
size_t code_point_width(char32_t c) {
  if (in_ranges(kZeroWidth, c)) return 0;
  return in_ranges(kWide, c) ? 2 : 1;
}

// Gives at least one line: "" yields a single empty line, and "a\n" yields "a" and "", so a
// trailing line feed makes the row one line taller.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// A cell as it may be drawn: safe for the terminal, tabs as blanks.
std::string cell_text(std::string_view text) {
  // terminal_safe lets tabs and line feeds through. Tabs are dealt with below; line feeds stay, as
  // split_lines needs them.
  std::string safe = terminal_safe(text);
  std::replace(safe.begin(), safe.end(), '\t', ' ');
  return safe;
}

// Counts whole pieces, not bytes, because a box-drawing character takes three bytes in UTF-8.
std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// One horizontal line: `left`, a run of `fill` per column joined by `junction`, `right`.
std::string rule(const std::vector<size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view junction, std::string_view right) {
  std::string line(left);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += junction;
    // The extra 2 matches the blank that draw_row puts on either side of a cell; changing one
    // without the other breaks the frame.
    line += repeat(fill, widths[i] + 2);
  }
  return line + std::string(right) + "\n";
}

// `widths` must be measured over these same cells and have one entry per cell. A line wider than
// its column would make the unsigned padding wrap round to a huge count.
std::string draw_row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::vector<std::vector<std::string>> lines;
  size_t height = 1;
  for (const auto& cell : cells) {
    lines.push_back(split_lines(cell));
    height = std::max(height, lines.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    out += "│";
    for (size_t column = 0; column < widths.size(); ++column) {
      if (column > 0) out += "┆";
      // Cells shorter than the tallest one in the row are filled up with empty lines.
      std::string text = row < lines[column].size() ? lines[column][row] : "";
      // Padding counts terminal columns, not bytes: "né" has three bytes but two columns, so a
      // column of width 5 adds three blanks.
      out += " " + text + std::string(widths[column] - display_width(text), ' ') + " ";
    }
    out += "│\n";
  }
  return out;
}

}  // namespace

Table::Table(std::vector<std::string> header) {
  for (auto& cell : header) cell = cell_text(cell);
  rows_.push_back(std::move(header));
}

void Table::add_row(std::vector<std::string> cells) {
  // Gives every row the header's length, which render and draw_row rely on when they index by
  // column.
  cells.resize(rows_.front().size());
  for (auto& cell : cells) cell = cell_text(cell);
  rows_.push_back(std::move(cells));
}

std::string Table::render() const {
  std::vector<size_t> widths(rows_.front().size(), 0);
  for (const auto& row : rows_) {
    for (size_t column = 0; column < row.size(); ++column) {
      // A cell counts with its widest line: "ab\nabcd" asks for four columns, not seven.
      for (const auto& line : split_lines(row[column])) widths[column] = std::max(widths[column], display_width(line));
    }
  }
  std::string out = rule(widths, "┌", "─", "┬", "┐");
  out += draw_row(rows_.front(), widths);
  out += rule(widths, "╞", "═", "╪", "╡");
  for (size_t i = 1; i < rows_.size(); ++i) {
    // Skipped for the first body row, which already has the double line above it.
    if (i > 1) out += rule(widths, "├", "╌", "┼", "┤");
    out += draw_row(rows_[i], widths);
  }
  return out + rule(widths, "└", "─", "┴", "┘");
}

void print_table(const Table& table) { print_text(table.render()); }

// Cuts the text at each CRLF, filters the pieces and puts the pair back between them. A lone CR
// lies inside a piece and is replaced, so "a\rb\r\n" keeps only its second CR.
std::string terminal_safe_mail(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    size_t end = text.find("\r\n", start);
    out += terminal_safe(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += "\r\n";
    // For text ending in CRLF this equals the size, where substr still gives an empty view instead
    // of throwing.
    start = end + 2;
  }
}

namespace {
// The errno of the first failed write to standard output; 0 while every write succeeded.
// The control program writes from its main thread only.
int first_output_error = 0;

void note_output_error() {
  // Later failures do not overwrite the first reason. EIO fills in when errno was left at 0, since
  // 0 here means no failure.
  if (first_output_error == 0) first_output_error = errno != 0 ? errno : EIO;
}
}  // namespace

void print_text(std::string_view text) {
  // Cleared so that a value left by an earlier call is not taken for the reason of this write.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_output_error();
}

wrenbox_core::Status finish_standard_output() {
  errno = 0;
  // Buffered text may reach the file only now, so a full disk can first show here although every
  // fwrite succeeded. ferror also catches an error the flush itself does not report.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_output_error();
  if (first_output_error == 0) return {};
  return wrenbox_core::fail(
      wrenbox_core::Error(wrenbox_core::errno_text(first_output_error)).context("Writing standard output"));
}

void print_accounts(const Records<wrenbox::v1::Account>& accounts) {
  Table table({"id", "identity", "display name"});
  for (const auto& account : accounts) table.add_row({account.id(), account.identity(), account.display_name()});
  print_table(table);
}

void print_mailboxes(const Records<wrenbox::v1::Mailbox>& mailboxes) {
  Table table({"hash", "path", "usage", "total", "unseen"});
  for (const auto& mailbox : mailboxes) {
    table.add_row({mailbox.hash(), mailbox.path(), mailbox.special_usage(), std::to_string(mailbox.total()),
                   std::to_string(mailbox.unseen())});
  }
  print_table(table);
}

void print_messages(const Records<wrenbox::v1::MessageSummary>& messages) {
  Table table({"date", "hash", "flags", "from", "subject"});
  for (const auto& message : messages) {
    table.add_row({local_date_time(message.timestamp()), message.envelope_hash(),
                   flag_letters(message.seen(), message.flagged(), message.replied()), message.from(),
                   message.subject()});
  }
  print_table(table);
}

void print_outbox(const Records<wrenbox::v1::OutboxEntry>& entries) {
  Table table({"created", "id", "account", "status", "attempts", "error"});
  for (const auto& entry : entries) {
    table.add_row({local_date_time(entry.created_at()), entry.id(), entry.account_id(), entry.status(),
                   std::to_string(entry.attempts()), entry.last_error()});
  }
  print_table(table);
}

namespace {

// A change held behind another says what it waits for and names that change by its id,
// which the same table lists.
std::string waits_for(const wrenbox::v1::PendingOperation& operation) {
  // With the text "move" and the id "op-1" the cell reads "move (op-1)"; without an id, just
  // "move". An id without a text is not shown.
  if (operation.waits_for().empty()) return "";
  if (operation.waits_for_operation_id().empty()) return operation.waits_for();
  return operation.waits_for() + " (" + operation.waits_for_operation_id() + ")";
}

}  // namespace

void print_pending_operations(const Records<wrenbox::v1::PendingOperation>& operations) {
  Table table({"id", "account", "kind", "status", "attempts", "message", "error", "waits for"});
  for (const auto& operation : operations) {
    table.add_row({operation.id(), operation.account_id(), operation.kind(), operation.status(),
                   std::to_string(operation.attempts()) + "/" + std::to_string(operation.max_attempts()),
                   operation.envelope_hash(), operation.last_error(), waits_for(operation)});
  }
  print_table(table);
}

void print_local_accounts(std::vector<wrenbox_core::account_store::AccountConfig> accounts) {
  Table table({"id", "identity", "imap", "smtp"});
  for (auto& account : accounts) {
    table.add_row({std::move(account.id), std::move(account.identity), std::move(account.imap.server_hostname),
                   std::move(account.smtp.server_hostname)});
  }
  print_table(table);
}

std::string local_date_time(int64_t unix_seconds) {
  std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "";
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01. Widening before the
  // addition keeps a year near the int limit from overflowing.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

std::string flag_letters(bool seen, bool flagged, bool replied) {
  std::string letters;
  if (!seen) letters += 'N';
  if (flagged) letters += 'F';
  if (replied) letters += 'R';
  return letters;
}

std::string terminal_safe(std::string_view text) {
  // Must come first, since next_code_point expects valid UTF-8.
  std::string valid = wrenbox_core::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t c = next_code_point(valid, i);
    // Tested on code points, not bytes: "É" is C3 89, and its second byte alone would look like a
    // C1 control.
    if (is_control(c) && c != '\n' && c != '\t') {
      out += kReplacement;
    } else {
      wrenbox_core::append_utf8(out, c);
    }
  }
  return out;
}

// Adds up the code points one by one: "e" followed by U+0301 gives 1, and two Chinese characters
// give 4. A line feed would count as a column, so text is split into lines first.
size_t display_width(std::string_view line) {
  size_t width = 0;
  for (size_t i = 0; i < line.size();) width += code_point_width(next_code_point(line, i));
  return width;
}

}  // namespace wrenboxctl
