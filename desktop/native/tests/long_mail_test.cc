#include "wrenbox_desktop/long_mail.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenbox_desktop_lib {
namespace {

// The first part of a long HTML body is cut before a tag, or, with no tag to cut before,
// between two characters, never inside one; HTML within the length is kept whole.
TEST(FirstPartOfHtmlTest, CutsBeforeATagOrBetweenCharacters) {
  const std::string tags = std::string(kFirstPartBytes - 3, 'a') + "<p>bc<p>d";
  EXPECT_EQ(first_part_of_html(tags), std::string(kFirstPartBytes - 3, 'a'));
  const std::string at_limit = std::string(kFirstPartBytes, 'a') + "<p>";
  EXPECT_EQ(first_part_of_html(at_limit), std::string(kFirstPartBytes, 'a'));
  // Two-byte characters straddle the limit: the cut falls before the one it would split.
  const std::string text = "x" + [] {
    std::string s;
    while (s.size() < kFirstPartBytes + 10) s += "\xc3\xa9";
    return s;
  }();
  const std::string_view cut = first_part_of_html(text);
  EXPECT_EQ(cut.size(), kFirstPartBytes - 1);
  EXPECT_NE(static_cast<unsigned char>(text[cut.size()]) & 0xc0, 0x80);
  const std::string leading_tag = "<" + std::string(kFirstPartBytes + 5, 'a');
  EXPECT_EQ(first_part_of_html(leading_tag).size(), kFirstPartBytes);
  const std::string short_html = "<p>" + std::string(kFirstPartBytes - 3, 'a');
  EXPECT_EQ(first_part_of_html(short_html), short_html);
}

}  // namespace
}  // namespace wrenbox_desktop_lib
