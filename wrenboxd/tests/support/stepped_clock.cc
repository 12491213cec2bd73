#include "support/stepped_clock.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace wrenboxd::testing {
namespace {

constexpr const char* kLibfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::filesystem::path offset_file(const wrenbox_core::testing::TempDir& dir) { return dir / "faketime"; }

}  // namespace

SteppedClock::SteppedClock() { write_offset(); }

bool SteppedClock::available() { return std::filesystem::exists(kLibfaketime); }

std::vector<std::string> SteppedClock::launcher() const {
  // A sanitized daemon's runtime wants to come first among the loaded libraries; under a
  // preload it cannot, which changes nothing of what it checks.
  std::string sanitizer_options = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given)
    sanitizer_options = std::string(given) + ":" + sanitizer_options;
  return {"/usr/bin/env",
          "LD_PRELOAD=" + std::string(kLibfaketime),
          "FAKETIME_TIMESTAMP_FILE=" + offset_file(dir_).string(),
          // Read at every call, so that a step takes at once.
          "FAKETIME_NO_CACHE=1",
          // The kernel's monotonic clock does not step with the wall clock.
          "DONT_FAKE_MONOTONIC=1",
          "ASAN_OPTIONS=" + sanitizer_options};
}

void SteppedClock::step(std::chrono::seconds by) {
  offset_ += by;
  write_offset();
}

// Written to a sibling and renamed over the file, so that the daemon never reads half an
// offset.
void SteppedClock::write_offset() const {
  const auto file = offset_file(dir_);
  const auto sibling = dir_ / "faketime.new";
  const auto count = offset_.count();
  wrenbox_core::testing::write_file(sibling, (count < 0 ? "" : "+") + std::to_string(count) + "\n");
  std::filesystem::rename(sibling, file);
}

}  // namespace wrenboxd::testing
