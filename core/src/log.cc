/*
 * Writes log lines to stderr through spdlog once a filter by level, target prefix and message
 * pattern has let them pass. initialize_logging sets that filter from the environment and may run
 * only once in a process. enabled and write consult the same state under one mutex, with an atomic
 * maximum level that lets enabled turn most calls away without the lock. While a LogCapture is
 * alive, write keeps records in memory instead of printing them. Further helpers shorten long
 * texts and limit repeated messages.
 */
#include "wrenbox_core/log.h"
#include "wrenbox_core/request_text.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "wrenbox_core/text.h"

namespace wrenbox_core::logging {
namespace {

constexpr std::string_view kFilterVariable = "WRENBOX_LOG";
constexpr std::string_view kStyleVariable = "WRENBOX_LOG_STYLE";

// The process-wide logger. The filter is read far more often than it changes, so the
// fast path checks only the atomic maximum level.
struct LoggerState {
  std::mutex mutex;  // guards every field but max_level and sink
  Filter filter;
  bool colour = false;
  bool installed = false;
  bool capturing = false;
  std::vector<CapturedRecord> captured;
  // An upper bound on what the filter lets through. It must be set again whenever filter or
  // capturing changes, or enabled() turns away records that should pass.
  std::atomic<int> max_level{static_cast<int>(Level::info)};
  std::shared_ptr<spdlog::logger> sink;

  LoggerState() {
    // spdlog serves only as the line sink: we format the whole line ourselves.
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink = std::make_shared<spdlog::logger>("wrenbox", stderr_sink);
    sink->set_pattern("%v");
    // Records reaching the sink have already passed our filter, so spdlog must not drop more by
    // its own level; flushing each line keeps the last ones if the process dies.
    sink->set_level(spdlog::level::trace);
    sink->flush_on(spdlog::level::trace);
  }
};

// Built on first use, so logging also works from the constructors of other static objects.
LoggerState& state() {
  static LoggerState instance;
  return instance;
}

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

// Strips spaces only; a tab stays and makes the directive invalid.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The name is copied because getenv needs a terminating null, which a string_view does not
// promise. An unset variable gives nullopt, an empty one an empty text.
std::optional<std::string> getenv_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
  for (const auto& [text, level] : kLevels) {
    if (ascii_iequals(name, text)) return level;
  }
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

// The longest matching prefix wins. With "net" at warn and "net::imap" at trace, the target
// "net::imap::idle" gets trace. Prefixes are plain text, so "net" also covers "network", and of
// two directives for the same target the first counts.
Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& directive : targets) {
    if (target.starts_with(directive.first) && (best == nullptr || directive.first.size() > best->first.size())) {
      best = &directive;
    }
  }
  return best ? best->second : default_level;
}

// A larger Level lets more through, so the maximum over the default and the directives bounds what
// level_for can answer for any target.
Level Filter::max_level() const {
  Level max = default_level;
  for (const auto& directive : targets) max = std::max(max, directive.second);
  return max;
}

// Reads comma-separated directives and an optional "/" with a regular expression for the messages.
// "imap=debug,db/timeout" sets imap to debug and db to trace, and keeps only messages that match
// "timeout". A bad part adds a warning and is skipped; the others still count.
Filter parse_filter(std::string_view text, std::vector<std::string>& warnings) {
  Filter filter;
  // Cuts at the first slash, so the pattern itself may contain slashes and commas.
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string pattern(text.substr(slash + 1));
    try {
      filter.message_pattern.emplace(pattern);
    } catch (const std::regex_error& e) {
      warnings.push_back(fmt::format("invalid regex filter `{}`: {}", pattern, e.what()));
    }
    text = text.substr(0, slash);
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view directive = trim_ascii(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // After the last directive start goes one past the end, which is what stops a loop that still
    // runs at start == size.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (directive.empty()) continue;
    size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A bare word is tried as a level first, so a target named like a level needs the "=" form.
      if (auto level = parse_level(directive)) {
        filter.default_level = *level;
      } else if (is_target_name(directive)) {
        filter.targets.emplace_back(std::string(directive), Level::trace);
      } else {
        warnings.push_back(fmt::format("invalid logging spec '{}', ignoring it", directive));
      }
      continue;
    }
    std::string_view target = trim_ascii(directive.substr(0, equals));
    std::string_view level_text = trim_ascii(directive.substr(equals + 1));
    auto level = parse_level(level_text);
    if (!level || !is_target_name(target) || level_text.find('=') != std::string_view::npos) {
      warnings.push_back(fmt::format("invalid logging spec '{}', ignoring it", directive));
      continue;
    }
    filter.targets.emplace_back(std::string(target), *level);
  }
  return filter;
}

// The default level comes from the value only when the whole value is a level word. In
// "warn,imap=debug" the imap directive applies but the default stays info, since the assignment at
// the end replaces what parse_filter chose. A missing value or one that is not UTF-8 gives plain
// info.
Filter filter_from_variable(std::optional<std::string_view> value, std::vector<std::string>& warnings) {
  Level default_level = Level::info;
  Filter filter;
  if (value && is_valid_utf8(*value)) {
    if (auto whole = parse_level(*value)) default_level = *whole;
    filter = parse_filter(*value, warnings);
  }
  filter.default_level = default_level;
  return filter;
}

std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message,
                        bool colour) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char time_text[32];
  std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Pads before colouring; the escape codes would otherwise count towards the width of five and
  // the columns would not line up.
  std::string level_text = fmt::format("{:<5}", level_name(level));
  if (colour) level_text = fmt::format("{}{}\x1b[0m", colour_code(level), level_text);
  std::string line = fmt::format("[{} {} {}] ", time_text, level_text, target);
  for (char c : message) {
    line += c;
    // Indents the following lines of a message, which sets them apart from the start of a new
    // record.
    if (c == '\n') line += "    ";
  }
  return line;
}

void initialize_logging() {
  auto& logger = state();
  std::vector<std::string> warnings;
  auto filter_text = getenv_text(kFilterVariable);
  // A variable set to nothing counts as unset.
  if (filter_text && filter_text->empty()) filter_text.reset();
  Filter filter = filter_from_variable(filter_text, warnings);
  auto style = getenv_text(kStyleVariable).value_or("");
  // "always" and "never" decide outright; any other value, or none, colours only when stderr is a
  // terminal.
  bool colour = style == "always" || (style != "never" && ::isatty(STDERR_FILENO));
  {
    std::lock_guard lock(logger.mutex);
    if (logger.installed) {
      std::fputs("The logger was installed twice\n", stderr);
      std::abort();
    }
    logger.installed = true;
    logger.filter = std::move(filter);
    logger.colour = colour;
    // During a capture the maximum must stay at trace; the capture's destructor then takes it from
    // the filter installed here.
    if (!logger.capturing) logger.max_level = static_cast<int>(logger.filter.max_level());
  }
  // Printed directly, since the filter just installed might suppress them.
  for (const auto& warning : warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
}

// The relaxed load is only a quick refusal; the check under the lock decides. The message pattern
// is not looked at here, so a record can be enabled and still be dropped by write.
bool enabled(Level level, std::string_view target) {
  auto& logger = state();
  if (static_cast<int>(level) > logger.max_level.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(logger.mutex);
  return logger.capturing || level <= logger.filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& logger = state();
  std::string line;
  {
    std::lock_guard lock(logger.mutex);
    // A capture takes each record before any filtering, so neither level nor pattern matters to
    // it.
    if (logger.capturing) {
      logger.captured.push_back({level, std::string(target), std::string(message)});
      return;
    }
    if (level == Level::off || level > logger.filter.level_for(target)) return;
    if (logger.filter.message_pattern && !std::regex_search(std::string(message), *logger.filter.message_pattern)) {
      return;
    }
    line = format_line(std::time(nullptr), level, target, message, logger.colour);
  }
  // Printed after the lock is released, so a slow stderr does not hold up threads that only ask
  // enabled(). The sink pointer is set once in the constructor and needs no lock.
  logger.sink->info(line);
}

namespace {

// Where to cut a text longer than max_bytes: at the start of a UTF-8 sequence
// (continuation bytes are 10xxxxxx) at or before max_bytes.
size_t cut_point(std::string_view text, size_t max_bytes) {
  // Reading text[max_bytes] requires a text longer than max_bytes, which both callers check first.
  // For "aé" (61 C3 A9) and a limit of 2 the byte at 2 is a continuation, so the cut moves back to
  // 1.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// The limit applies to the text that is kept; the note about the cut comes on top, so the result
// can be longer than max_bytes.
std::string peer_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const size_t cut = cut_point(text, max_bytes);
  return fmt::format("{}… [{} more bytes cut]", text.substr(0, cut), text.size() - cut);
}

std::string request_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return fmt::format("{} […]", text.substr(0, cut_point(text, max_bytes)));
}

// Admits up to burst_ events per window. A window starts with the first event after the last one
// ran out, not on a fixed beat, and the steady clock keeps changes of the system time out of it.
// No lock is taken, so threads sharing a limiter must take turns.
bool RepeatLimiter::admit() {
  auto now = std::chrono::steady_clock::now();
  if (admitted_ == 0 || now - window_start_ >= window_) {
    window_start_ = now;
    admitted_ = 0;
  }
  if (admitted_ < burst_) {
    ++admitted_;
    return true;
  }
  ++dropped_;
  return false;
}

// Hands over the number refused since the last call and starts again from zero; a new window does
// not reset it.
uint64_t RepeatLimiter::take_dropped() { return std::exchange(dropped_, 0); }

// There is one process-wide buffer, so captures must not overlap: a second one empties the first
// one's records, and whichever ends first stops the capturing for both.
LogCapture::LogCapture() {
  auto& logger = state();
  std::lock_guard lock(logger.mutex);
  logger.captured.clear();
  logger.capturing = true;
  logger.max_level = static_cast<int>(Level::trace);
}

LogCapture::~LogCapture() {
  auto& logger = state();
  std::lock_guard lock(logger.mutex);
  logger.capturing = false;
  logger.captured.clear();
  // Computed from the filter rather than restored from a saved value, because initialize_logging
  // may have replaced the filter during the capture.
  logger.max_level = static_cast<int>(logger.filter.max_level());
}

std::vector<CapturedRecord> LogCapture::records() const {
  auto& logger = state();
  std::lock_guard lock(logger.mutex);
  return logger.captured;
}

// Searches a copy of the records, so the lock is not held meanwhile. The target must match
// exactly, unlike the prefixes of a filter, and an empty text matches any message.
size_t LogCapture::count(std::string_view text, std::optional<std::string_view> target) const {
  size_t matching = 0;
  for (const auto& record : records()) {
    if (record.message.find(text) != std::string::npos && (!target || record.target == *target)) ++matching;
  }
  return matching;
}

bool LogCapture::contains(std::string_view text, std::optional<std::string_view> target) const {
  return count(text, target) > 0;
}

}  // namespace wrenbox_core::logging
