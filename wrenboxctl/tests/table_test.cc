/*
 * Pins the exact output of the table renderer, of two filters for text bound for a terminal, of
 * the local date formatter and of the flag letters. The golden tests compare whole rendered
 * strings, so a change of one space or border character fails them. The date tests run one body
 * over a list of cases and set TZ through a scope guard, because the time zone is state of the
 * whole process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

#include "table.h"

namespace wrenboxctl {
namespace {

Table mailboxes_table() { return Table({"hash", "path", "usage", "total", "unseen"}); }

// A column is its widest text plus one space on each side, so "hash" gives six dashes. The rule
// under the headers stays even when no row follows it.
TEST(TableGolden, NoRowsIsFourLinesAsWideAsTheHeaders) {
  EXPECT_EQ(mailboxes_table().render(),
            "┌──────┬──────┬───────┬───────┬────────┐\n"
            "│ hash ┆ path ┆ usage ┆ total ┆ unseen │\n"
            "╞══════╪══════╪═══════╪═══════╪════════╡\n"
            "└──────┴──────┴───────┴───────┴────────┘\n");
}

// "INBOX" is wider than its header and stretches the path column from six to seven dashes; the
// empty usage cell is padded with blanks.
TEST(TableGolden, OneRowHasNoSeparator) {
  Table table = mailboxes_table();
  table.add_row({"17", "INBOX", "", "3", "1"});
  EXPECT_EQ(table.render(),
            "┌──────┬───────┬───────┬───────┬────────┐\n"
            "│ hash ┆ path  ┆ usage ┆ total ┆ unseen │\n"
            "╞══════╪═══════╪═══════╪═══════╪════════╡\n"
            "│ 17   ┆ INBOX ┆       ┆ 3     ┆ 1      │\n"
            "└──────┴───────┴───────┴───────┴────────┘\n");
}

TEST(TableGolden, ThreeRowsHaveTwoDashedSeparators) {
  Table table = mailboxes_table();
  table.add_row({"17", "INBOX", "", "3", "1"});
  table.add_row({"25", "Archive", "", "120", "0"});
  table.add_row({"9", "Sent", "sent", "4", "0"});
  EXPECT_EQ(table.render(),
            "┌──────┬─────────┬───────┬───────┬────────┐\n"
            "│ hash ┆ path    ┆ usage ┆ total ┆ unseen │\n"
            "╞══════╪═════════╪═══════╪═══════╪════════╡\n"
            "│ 17   ┆ INBOX   ┆       ┆ 3     ┆ 1      │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
            "│ 25   ┆ Archive ┆       ┆ 120   ┆ 0      │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
            "│ 9    ┆ Sent    ┆ sent  ┆ 4     ┆ 0      │\n"
            "└──────┴─────────┴───────┴───────┴────────┘\n");
}

// The cell is measured by its longest line: "first line" is 10 columns, which gives 12 dashes,
// although the whole text has 17 characters.
TEST(TableGolden, MultiLineCellMakesTheRowTaller) {
  Table table({"date", "subject"});
  table.add_row({"2026-01-31 08:15", "first line\nsecond"});
  EXPECT_EQ(table.render(),
            "┌──────────────────┬────────────┐\n"
            "│ date             ┆ subject    │\n"
            "╞══════════════════╪════════════╡\n"
            "│ 2026-01-31 08:15 ┆ first line │\n"
            "│                  ┆ second     │\n"
            "└──────────────────┴────────────┘\n");
}

// Padding counts terminal columns, not bytes or code points: the 14 columns of the first name
// outgrow the 12 of the header and give 16 dashes.
TEST(TableGolden, WideCharactersCountTwoColumns) {
  Table table({"id", "display name"});
  table.add_row({"a", "日本語のなまえ"});  // 7 characters, 14 columns
  table.add_row({"b", "e\u0301"});          // e and a combining accent: one column
  EXPECT_EQ(table.render(),
            "┌────┬────────────────┐\n"
            "│ id ┆ display name   │\n"
            "╞════╪════════════════╡\n"
            "│ a  ┆ 日本語のなまえ │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ b  ┆ e\u0301              │\n"
            "└────┴────────────────┘\n");
}

TEST(TableGolden, ControlCharactersFromMailCannotReachTheTerminal) {
  Table table({"from", "subject"});
  // The literal is split after \x9b because a hex escape would take the following 2 as another
  // digit.
  table.add_row({"evil\x1b]0;owned\x07@x", "a\tb\r\xc2\x9b" "2J\xff"});
  EXPECT_EQ(table.render(),
            "┌──────────────────┬──────────┐\n"
            "│ from             ┆ subject  │\n"
            "╞══════════════════╪══════════╡\n"
            "│ evil\uFFFD]0;owned\uFFFD@x ┆ a b\uFFFD\uFFFD2J\uFFFD │\n"
            "└──────────────────┴──────────┘\n");
}

TEST(TerminalSafe, KeepsLineFeedTabAndText) {
  EXPECT_EQ(terminal_safe("line\n\tnext é"), "line\n\tnext é");
  // The length of 8 is given because a string built from the bare literal would end at the
  // embedded NUL.
  EXPECT_EQ(terminal_safe(std::string("nul\0del\x7f", 8)), "nul\uFFFDdel\uFFFD");
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it.
  std::optional<std::string> old_;
};

struct DateCase {
  const char* zone;
  int64_t seconds;
  const char* expected;
};

class LocalDateTime : public ::testing::TestWithParam<DateCase> {};

TEST_P(LocalDateTime, UsesTheZoneOffsetAtThatInstant) {
  TimeZone zone(GetParam().zone);
  EXPECT_EQ(local_date_time(GetParam().seconds), GetParam().expected);
}

// A POSIX rule spelt out in full, so the result does not depend on an installed zone database. Its
// offsets count westwards, hence -1 for a zone ahead of UTC.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// 1769847359 lies 59 seconds past the minute and still gives 03:15, so seconds are cut, not
// rounded. The two extreme values have no year that fits, and the expected answer is an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalDateTime,
    ::testing::Values(DateCase{"UTC0", 0, "1970-01-01 00:00"}, DateCase{"EST5", 0, "1969-12-31 19:00"},
                      DateCase{"UTC0", 1769847300, "2026-01-31 08:15"},
                      DateCase{"EST5", 1769847359, "2026-01-31 03:15"},
                      DateCase{kBerlin, 1769847300, "2026-01-31 09:15"},  // winter: +1
                      DateCase{kBerlin, 1782893700, "2026-07-01 10:15"},  // summer: +2
                      DateCase{"UTC0", -86400, "1969-12-31 00:00"},
                      DateCase{"UTC0", -62135596800, "0001-01-01 00:00"},
                      DateCase{"UTC0", std::numeric_limits<int64_t>::max(), ""},
                      DateCase{"EST5", std::numeric_limits<int64_t>::min(), ""}));

// N stands for the first argument being false; the other letters appear when theirs are true.
TEST(FlagLetters, AlwaysInTheOrderNFR) {
  EXPECT_EQ(flag_letters(true, true, true), "FR");
  EXPECT_EQ(flag_letters(false, false, false), "N");
  EXPECT_EQ(flag_letters(true, false, false), "");
  EXPECT_EQ(flag_letters(false, true, true), "NFR");
}

// A raw message shown on a terminal keeps its CRLF line ends but cannot drive the screen.
TEST(TerminalSafeMail, KeepsCrlfAndReplacesOtherControls) {
  // A carriage return survives only directly before a line feed: the one before "over" is
  // replaced, as is a lone one at the end of the text.
  EXPECT_EQ(terminal_safe_mail("Subject: hi\r\n\r\nbody\x1b[2J\rover\xff\r\n"),
            "Subject: hi\r\n\r\nbody\uFFFD[2J\uFFFDover\uFFFD\r\n");
  EXPECT_EQ(terminal_safe_mail(""), "");
  EXPECT_EQ(terminal_safe_mail("\r"), "\uFFFD");
}

}  // namespace
}  // namespace wrenboxctl
