#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"

namespace wrenbox_core {

// A length of time as whole seconds plus a fraction in nanoseconds, the form in which the
// synchronisation interval is stored and compared.
//
// Thread safety: a value type.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // always below one second

  static constexpr Duration from_seconds(uint64_t whole_seconds) { return Duration{whole_seconds, 0}; }
  std::chrono::nanoseconds to_chrono() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Reads a human duration text such as "5m", "1h 30m", "1h30m", "90 min" or "1.5h" (the sum
// of its items). "0" alone is zero. The error text names what is wrong.
Result<Duration> parse_duration_text(std::string_view text);

// Writes a duration largest unit first: "5m", "1m 30s", "1day", "1s 500ms"; zero is "0s".
std::string format_duration_text(Duration duration);

}  // namespace wrenbox_core
