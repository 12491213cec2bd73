/*
 * Pins down how one log line is laid out, how a filter string becomes a default level with
 * exceptions per target, and how a capture hears log calls. The filter tests work in two steps:
 * the string is parsed into a Filter, with bad pieces reported in a warnings list, and that Filter
 * is then asked for the level of a target.
 */
#include "wrenbox_core/log.h"

#include <gtest/gtest.h>

namespace wrenbox_core::logging {
namespace {

TEST(LogTest, LineLayout) {
  // 2026-01-01T12:00:00Z
  const std::time_t when = 1767268800;
  // Level names are padded to five characters, so INFO gets one space more than ERROR and the
  // targets line up between lines.
  EXPECT_EQ(format_line(when, Level::info, "daemon", "Starting wrenboxd", false),
            "[2026-01-01T12:00:00Z INFO  daemon] Starting wrenboxd");
  EXPECT_EQ(format_line(when, Level::error, "grpc", "first\nsecond", false),
            "[2026-01-01T12:00:00Z ERROR grpc] first\n    second");
  // The colour codes enclose the padding too: the reset follows `WARN ` and the separating space
  // comes after it.
  EXPECT_EQ(format_line(when, Level::warn, "config", "x", true),
            "[2026-01-01T12:00:00Z \x1b[33mWARN \x1b[0m config] x");
}

TEST(LogTest, FilterVariable) {
  struct Case {
    std::optional<std::string> value;
    Level default_level;
    std::string target;
    Level target_level;
  };
  const Case cases[] = {
      {std::nullopt, Level::info, "grpc", Level::info},
      {"debug", Level::debug, "grpc", Level::debug},
      {"DEBUG", Level::debug, "grpc", Level::debug},
      {"Info", Level::info, "grpc", Level::info},
      {"off", Level::off, "daemon", Level::off},
      {"verbose", Level::info, "verbose", Level::trace},  // a bare word is a target
      {"grpc=debug", Level::info, "grpc", Level::debug},
      {"warn,grpc=debug", Level::info, "grpc", Level::debug},
      {"debug,config=trace", Level::info, "config", Level::trace},
      {"config=debug", Level::info, "sync", Level::info},
      {"sync", Level::info, "sync", Level::trace},
      {" debug", Level::info, "db", Level::info},  // not exactly a level name
      {"\xff", Level::info, "db", Level::info},     // not UTF-8
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    Filter filter = filter_from_variable(c.value, warnings);
    EXPECT_EQ(filter.default_level, c.default_level) << c.value.value_or("<unset>");
    EXPECT_EQ(filter.level_for(c.target), c.target_level) << c.value.value_or("<unset>");
  }
}

TEST(LogTest, LongestTargetPrefixWinsAndBadDirectivesAreSkipped) {
  std::vector<std::string> warnings;
  Filter filter = parse_filter("sync=warn,sync::imap=trace,x=loud,a=b=c", warnings);
  EXPECT_EQ(filter.level_for("sync"), Level::warn);
  EXPECT_EQ(filter.level_for("sync::imap"), Level::trace);
  EXPECT_EQ(filter.level_for("daemon"), Level::info);
  // One warning each for `x=loud`, whose level is unknown, and `a=b=c`, which has a second equals
  // sign; the two sync directives still apply.
  EXPECT_EQ(warnings.size(), 2u);
  // The maximum covers the target levels as well: the default stays info, yet `sync::imap` raises
  // it to trace.
  EXPECT_EQ(filter.max_level(), Level::trace);
}

TEST(LogTest, MessagePattern) {
  std::vector<std::string> warnings;
  Filter filter = parse_filter("debug/tick", warnings);
  ASSERT_TRUE(filter.message_pattern);
  EXPECT_TRUE(std::regex_search("Periodic sync tick", *filter.message_pattern));
  EXPECT_EQ(filter.default_level, Level::debug);
}

TEST(LogTest, CaptureSeesEveryLevel) {
  LogCapture capture;
  info("config", "Saved account store at {}", "/tmp/a.toml");
  trace("sync", "fine detail {}", 1);
  EXPECT_TRUE(capture.contains("Saved account store at /tmp/a.toml", "config"));
  EXPECT_TRUE(capture.contains("fine detail 1"));
  EXPECT_EQ(capture.count("Saved account store"), 1u);
  EXPECT_EQ(capture.count("Saved account store", "db"), 0u);
  EXPECT_FALSE(capture.contains("Saved", "db"));
}

}  // namespace
}  // namespace wrenbox_core::logging
