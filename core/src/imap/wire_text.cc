// The texts of IMAP commands and answers that the backend writes and reads itself.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "backend_parts.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {

// The number must fill the whole text: an empty text, a sign, a space, trailing characters or a
// value beyond 64 bits gives nullopt.
std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes its own copy to sort. 5, 3, 4, 9, 4 becomes 3, 4, 4, 5, 9 and then "3:5,9": the scan
// accepts a step of zero or one, so duplicates vanish into their range. An empty list gives an
// empty text.
std::string uid_set(std::vector<uint64_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (uids[j] != uids[i]) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// Keeps the order as written: "7:5,9" gives 7, 6, 5, 9.
std::optional<std::vector<uint64_t>> parse_uid_list(std::string_view text) {
  constexpr size_t kMaxUids = 100000;
  std::vector<uint64_t> uids;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t colon = part.find(':');
    auto first = parse_number(part.substr(0, colon));
    auto last = colon == std::string_view::npos ? first : parse_number(part.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    // A range may be written either way round; its UIDs then run downwards.
    const bool down = *first > *last;
    // The difference is one less than the range's length, hence >=. Checking before expanding
    // keeps a short text such as "1:4294967295" from filling memory.
    if ((down ? *first - *last : *last - *first) >= kMaxUids - uids.size()) return std::nullopt;
    // Leaves on equality after the push, so a range that ends at 0 or at the largest 64-bit value
    // does not wrap round.
    for (uint64_t uid = *first;; uid = down ? uid - 1 : uid + 1) {
      uids.push_back(uid);
      if (uid == *last) break;
    }
  }
  return uids;
}

int64_t parse_internal_date(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  char month_text[4] = {};
  char sign = '+';
  std::string copy(trim_white_space(text));
  // %3c writes no terminator; the zeroed fourth byte of month_text supplies it.
  if (std::sscanf(copy.c_str(), "%d-%3c-%d %d:%d:%d %c%d", &day, month_text, &year, &hour, &minute, &second, &sign,
                  &zone) != 8)
    return 0;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (ascii_iequals(kMonths[i], month_text)) month = i;
  if (month < 0) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t utc = timegm(&tm);
  // The zone's digits are read as one decimal number: 0530 arrives as 530, which is 5 * 3600 + 30
  // * 60 = 19800 seconds. A zone behind UTC has its offset added below, one ahead has it
  // subtracted.
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return sign == '-' ? utc + offset : utc - offset;
}

}  // namespace wrenbox_core::imap
