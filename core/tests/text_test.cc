/*
 * Exercises the text helpers on byte strings: trimming and blank checks by Unicode white space,
 * UTF-8 checking and repair, screening of path components, and random ids. The trimming and path
 * tests loop over tables and print the input of a failing row. No test shares state with another.
 */
#include "wrenbox_core/text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace wrenbox_core {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  INBOX  ", "INBOX"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003name\u3000\u2029", "name"},  // no-break space, em space, ideographic space
      {"\u0085x\u202f\u205f", "x"},
      {"a b", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xff x \xfe", "\xff x \xfe"},       // invalid bytes are never white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.input;
  }
  EXPECT_TRUE(is_blank("\u3000 \t"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(TextTest, ReplacesInvalidUtf8) {
  EXPECT_TRUE(is_valid_utf8("caf\u00e9"));
  EXPECT_FALSE(is_valid_utf8("caf\xe9"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  // E9 opens a three-byte sequence that `!` cannot continue, so that one byte becomes U+FFFD and
  // the `!` survives.
  EXPECT_EQ(to_valid_utf8("caf\xe9!"), "caf\uFFFD!");
}

TEST(TextTest, SafePathComponents) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The explicit length 3 keeps the NUL inside the string; the bare literal would end at "a", a
  // safe name.
  const Case cases[] = {
      {"work", true},          {"me@example.com", true}, {"..x", true},   {"caf\u00e9", true},
      {"", false},             {".", false},             {"..", false},  {"a/b", false},
      {"/", false},            {std::string("a\0b", 3), false},         {"tab\there", false},
      {"line\nbreak", false}, {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_path_component(c.text), c.safe) << c.text;
}

TEST(TextTest, UuidsAreVersionFourLowerCaseAndDistinct) {
  // The fixed 4 is the version digit; [89ab] holds the variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace wrenbox_core
