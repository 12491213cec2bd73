/*
 * Converts between durations and texts such as "1h 30m". Parsing reads number and unit pairs, adds
 * them up in 128-bit nanoseconds and splits the sum into seconds and nanoseconds at the end.
 * Formatting divides the seconds by ever smaller units and writes only the non-zero parts, with
 * unit names the parser accepts. Both directions share the same fixed lengths for month and year.
 */
#include "wrenbox_core/duration_text.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "wrenbox_core/text.h"

namespace wrenbox_core {
namespace {

// The largest accepted total is about 1.8e28 nanoseconds, far beyond 64 bits. The __extension__
// mark keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kSecondsPerHour = 3600;
constexpr uint64_t kSecondsPerDay = 86400;
constexpr uint64_t kSecondsPerMonth = 2'630'016;  // 30.44 days
constexpr uint64_t kSecondsPerYear = 31'557'600;  // 365.25 days

// One accepted unit name. Units of an hour and longer may only carry fractions that come
// out at whole seconds; shorter ones at whole nanoseconds.
struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1'000'000;
constexpr uint64_t kSecond = kNanosPerSecond;
constexpr uint64_t kMinute = kSecondsPerMinute * kSecond;
constexpr uint64_t kHour = kSecondsPerHour * kSecond;
constexpr uint64_t kDay = kSecondsPerDay * kSecond;
constexpr uint64_t kWeek = 7 * kDay;
constexpr uint64_t kMonth = kSecondsPerMonth * kSecond;
constexpr uint64_t kYear = kSecondsPerYear * kSecond;

// Names match exactly and by case: "m" is a minute, "M" a month. The order has no effect on lookup
// because whole names are compared.
constexpr std::array kUnits{
    Unit{"nanos", 1},         Unit{"nsec", 1},         Unit{"ns", 1},
    Unit{"usec", kMicro},     Unit{"us", kMicro},      Unit{"\u00b5s", kMicro},
    Unit{"millis", kMilli},   Unit{"msec", kMilli},    Unit{"ms", kMilli},
    Unit{"seconds", kSecond}, Unit{"second", kSecond}, Unit{"secs", kSecond},
    Unit{"sec", kSecond},     Unit{"s", kSecond},      Unit{"minutes", kMinute},
    Unit{"minute", kMinute},  Unit{"mins", kMinute},   Unit{"min", kMinute},
    Unit{"m", kMinute},       Unit{"hours", kHour},    Unit{"hour", kHour},
    Unit{"hrs", kHour},       Unit{"hr", kHour},       Unit{"h", kHour},
    Unit{"days", kDay},       Unit{"day", kDay},       Unit{"d", kDay},
    Unit{"weeks", kWeek},     Unit{"week", kWeek},     Unit{"wks", kWeek},
    Unit{"wk", kWeek},        Unit{"w", kWeek},        Unit{"months", kMonth},
    Unit{"month", kMonth},    Unit{"M", kMonth},       Unit{"years", kYear},
    Unit{"year", kYear},      Unit{"yrs", kYear},      Unit{"yr", kYear},
    Unit{"y", kYear},
};

constexpr std::string_view kMicroSign = "\u00b5";
// The largest value the parsed result can hold: the full 64-bit range of seconds plus 999,999,999
// nanoseconds.
constexpr u128 kLargestNanos = u128(std::numeric_limits<uint64_t>::max()) * kNanosPerSecond + (kNanosPerSecond - 1);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Skips the white space at the front of text[pos..].
size_t skip_white_space(std::string_view text, size_t pos) {
  std::string_view rest = text.substr(pos);
  std::string_view trimmed = trim_white_space(rest);
  // For text that is all white space the trimmed view has no useful position, so the end is
  // returned directly.
  if (trimmed.empty()) return text.size();
  // Relies on the trimmed view pointing into the same buffer, which makes the pointer difference
  // the number of bytes skipped.
  return pos + static_cast<size_t>(trimmed.data() - rest.data());
}

// The whole UTF-8 character starting at pos, for error texts.
std::string_view character_at(std::string_view text, size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the length; a stray continuation byte counts as one. substr cuts a
  // sequence that runs past the end, but pos itself must be inside the text.
  size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return text.substr(pos, length);
}

// A unit name is a run of letters; the micro sign counts as one.
size_t unit_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (is_ascii_letter(text[pos])) {
      ++pos;
    } else if (text.substr(pos).starts_with(kMicroSign)) {
      pos += kMicroSign.size();
    } else {
      break;
    }
  }
  return pos;
}

const Unit* find_unit(std::string_view name) {
  for (const auto& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

// The fraction's share of a unit in nanoseconds, when it is exact enough: whole seconds for
// units of an hour and longer, whole nanoseconds below that, and no fraction at all of a
// nanosecond.
Result<u128> fraction_share(std::string_view digits, const Unit& unit, std::string_view unit_name) {
  auto inexact = [&] { return fail(fmt::format("fraction .{} of `{}` is too fine", digits, unit_name)); };
  // A nanosecond cannot be divided, so even ".0" is refused for it.
  if (unit.nanos == 1) return inexact();
  const size_t last_significant = digits.find_last_not_of('0');
  if (last_significant == std::string_view::npos) return u128(0);
  // Dropping trailing zeros means that ".500" is judged like ".5", and that padding does not count
  // towards the length limit.
  const std::string_view significant = digits.substr(0, last_significant + 1);
  // A fraction without trailing zeros needs at most a dozen digits to be exact for any unit
  // here, so longer ones are refused before they could overflow.
  if (significant.size() > 18) return inexact();
  u128 numerator = 0;
  u128 denominator = 1;
  for (char c : significant) {
    numerator = numerator * 10 + u128(c - '0');
    denominator *= 10;
  }
  const u128 granule = unit.nanos >= kHour ? kNanosPerSecond : 1;
  const u128 share = numerator * unit.nanos;
  // The share is still scaled by the denominator, so one remainder tests both exactness and
  // granule. For .5 of an hour, 5 * 3.6e12 divides evenly by 10 * 1e9 and gives 1.8e12 ns, or 1800
  // s. For .0001 of an hour, 3.6e12 is not a multiple of 1e13, as 0.36 s is no whole second.
  if (share % (denominator * granule) != 0) return inexact();
  return share / denominator;
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  // One second below the limit, 9,223,372,035, so that adding a nanosecond part of less than a
  // second cannot overflow. Longer durations saturate at the maximum.
  constexpr auto kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kNanosPerSecond) - 1;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

// Units may repeat and come in any order, since items are simply added. "1.5h 30m" gives 5.4e12 +
// 1.8e12 ns, hence 7200 seconds.
Result<Duration> parse_duration_text(std::string_view text) {
  // Only this exact text may go without a unit; "00" or " 0" is refused below.
  if (text == "0") return Duration{};
  size_t pos = skip_white_space(text, 0);
  if (pos == text.size()) return fail("duration text is empty");
  if (!is_digit(text[pos])) {
    return fail(fmt::format("duration text must begin with a digit, found `{}`", character_at(text, pos)));
  }
  u128 total = 0;
  while (pos < text.size()) {
    if (!is_digit(text[pos])) {
      return fail(fmt::format("unexpected character `{}` in duration text", character_at(text, pos)));
    }
    const size_t number_start = pos;
    u128 number = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      number = number * 10 + u128(text[pos] - '0');
      // Checked after each digit so the next multiplication stays small. It also keeps the later
      // product with the longest unit below 1e36, inside 128 bits.
      if (number > std::numeric_limits<uint64_t>::max()) return fail("duration text overflows");
      ++pos;
    }
    std::string_view fraction;
    if (pos < text.size() && text[pos] == '.') {
      const size_t fraction_start = ++pos;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
      fraction = text.substr(fraction_start, pos - fraction_start);
      if (fraction.empty()) return fail("a decimal point in duration text must be followed by digits");
    }
    // Taken before white space is skipped, so the error text shows the number with its fraction
    // but no trailing blanks.
    const std::string_view number_text = text.substr(number_start, pos - number_start);
    pos = skip_white_space(text, pos);
    const size_t name_end = unit_end(text, pos);
    const std::string_view name = text.substr(pos, name_end - pos);
    if (name.empty()) {
      // Tells a missing unit, as in "5" or "5 10m", from a stray character, as in "5-".
      if (pos == text.size() || is_digit(text[pos])) {
        return fail(fmt::format("number `{}` in duration text has no unit", number_text));
      }
      return fail(fmt::format("unexpected character `{}` in duration text", character_at(text, pos)));
    }
    const Unit* unit = find_unit(name);
    if (unit == nullptr) return fail(fmt::format("unknown time unit `{}`", name));
    u128 item = number * unit->nanos;
    if (!fraction.empty()) {
      auto share = fraction_share(fraction, *unit, name);
      if (!share) return std::unexpected(share.error());
      item += *share;
    }
    total += item;
    if (total > kLargestNanos) return fail("duration text overflows");
    pos = skip_white_space(text, name_end);
  }
  // The overflow check on the total guarantees that the quotient fits 64 bits.
  return Duration{static_cast<uint64_t>(total / kNanosPerSecond), static_cast<uint32_t>(total % kNanosPerSecond)};
}

std::string format_duration_text(Duration duration) {
  // Zero needs its own answer, because part() skips zero counts and the text would stay empty.
  if (duration == Duration{}) return "0s";
  std::string text;
  auto part = [&text](uint64_t count, std::string_view unit, bool plural_word) {
    if (count == 0) return;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}{}{}", count, unit, plural_word && count > 1 ? "s" : "");
  };
  uint64_t rest = duration.seconds;
  // Largest unit first, each step passing on the remainder: 93,784 s gives "1day 2h 3m 4s". A year
  // is slightly shorter than twelve of these months, so twelve months come out as "1year 43m 12s".
  part(rest / kSecondsPerYear, "year", true);
  rest %= kSecondsPerYear;
  part(rest / kSecondsPerMonth, "month", true);
  rest %= kSecondsPerMonth;
  part(rest / kSecondsPerDay, "day", true);
  rest %= kSecondsPerDay;
  part(rest / kSecondsPerHour, "h", false);
  rest %= kSecondsPerHour;
  part(rest / kSecondsPerMinute, "m", false);
  part(rest % kSecondsPerMinute, "s", false);
  part(duration.nanos / 1'000'000, "ms", false);
  // Drops the nanoseconds, then the milliseconds already written: 1,234,567 ns gives "1ms 234us
  // 567ns".
  part(duration.nanos / 1000 % 1000, "us", false);
  part(duration.nanos % 1000, "ns", false);
  return text;
}

}  // namespace wrenbox_core
