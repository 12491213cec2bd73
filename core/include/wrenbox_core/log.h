#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenbox_core::logging {

// Log levels from least verbose to most verbose. A record is shown when its level is at
// or below the level its target allows.
enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::optional<Level> parse_level(std::string_view name);  // any letter case
std::string_view level_name(Level level);                 // "ERROR", "WARN", ...

// A parsed log filter: comma-separated directives, each a level ("debug"), a target
// ("sync", allowing every level) or target=level, optionally followed by "/regex" that
// a message must match. The directive whose target is the longest prefix of a record's
// target decides; without one, the default level does.
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;
  std::optional<std::regex> message_pattern;

  Level level_for(std::string_view target) const;
  Level max_level() const;
};

// Parses a filter text. Directives that cannot be read are skipped and described in
// warnings, so a bad filter never stops a program.
Filter parse_filter(std::string_view text, std::vector<std::string>& warnings);

// The filter a program runs with for a given value of the filter variable: the default
// level is the value's level when the whole value is one level name, and info otherwise
// (even when the value lists a level-only directive among others).
Filter filter_from_variable(std::optional<std::string_view> value, std::vector<std::string>& warnings);

// "[2026-01-01T12:00:00Z INFO  daemon] message", continuation lines indented by four
// blanks, no trailing line break.
std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message,
                        bool colour);

// Installs the process-wide logger from WRENBOX_LOG (filter) and WRENBOX_LOG_STYLE
// ("always", "never", otherwise automatic colouring when standard error is a terminal).
// Called once, first thing, by each program; a second call is a programming error and
// aborts. Before it runs, records at info and above go to standard error uncoloured.
void initialize_logging();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}

// Text that a remote peer chose (a server's alert, a reply line), shortened for a log line
// or an error text: at most max_bytes of it, never splitting a UTF-8 sequence, followed by
// a marker that says how much was cut.
inline constexpr size_t kMaxPeerTextBytes = 512;
std::string peer_text(std::string_view text, size_t max_bytes = kMaxPeerTextBytes);

// Lets a peer's repeated log records through at a bounded rate: at most `burst` in each
// window, the rest counted, so that a server repeating itself cannot fill the log.
//
// Thread safety: none; one per connection, used by its owner.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(size_t burst = 10, std::chrono::seconds window = std::chrono::seconds(60))
      : burst_(burst), window_(window) {}
  // Whether one more record may be written now; a refused one is counted as dropped.
  bool admit();
  // The records dropped since the last call.
  uint64_t take_dropped();

 private:
  size_t burst_;
  std::chrono::seconds window_;
  std::chrono::steady_clock::time_point window_start_{};
  size_t admitted_ = 0;
  uint64_t dropped_ = 0;
};

// One record as a capture saw it.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

// For tests: while alive, every record of every level and target is also kept here (and
// not written to standard error). Captures do not nest.
//
// Thread safety: records may arrive from any thread; records() returns a copy.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // True when some record's message contains the text (and, if given, has that target).
  bool contains(std::string_view text, std::optional<std::string_view> target = std::nullopt) const;
  // How many records' messages contain the text (and, if given, have that target).
  size_t count(std::string_view text, std::optional<std::string_view> target = std::nullopt) const;
};

}  // namespace wrenbox_core::logging
