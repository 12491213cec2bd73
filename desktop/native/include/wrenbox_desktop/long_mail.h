#pragma once

#include <cstddef>
#include <string_view>

// A long HTML mail crosses to the page by its first part. The page parses every answer it
// is handed and lays out the mail on its own thread, in one go: megabytes of HTML kept the
// whole window from answering input. The page asks for the whole when the reader does.
namespace wrenbox_desktop_lib {

// How much of a mail's HTML the page is given until the reader asks for the whole: what the
// page lays out within a tenth of a second on a busy machine. The front-end cuts by the same
// length (FIRST_PART_LENGTH in longMail.ts).
inline constexpr size_t kFirstPartBytes = 64 * 1024;

// The first part of a long mail's HTML: its bytes up to the last tag that starts within the
// first kFirstPartBytes, so no tag is cut in two (the page's parser closes whatever is still
// open); without such a tag, up to the last whole UTF-8 character within them. HTML within
// the length is returned whole.
std::string_view first_part_of_html(std::string_view html);

}  // namespace wrenbox_desktop_lib
