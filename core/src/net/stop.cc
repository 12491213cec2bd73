// The record step of a stop (stop.h): the stop itself lives with the mail sockets it cuts
// (mail_stream.cc).
#include "wrenbox_core/net/stop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "wrenbox_core/log.h"

namespace wrenbox_core::net {
namespace {

// The waits between two tries of a write before a stop: doubled from the first to the last.
constexpr std::chrono::milliseconds kFirstRewriteWait{1000};
constexpr std::chrono::milliseconds kLongestRewriteWait{60'000};

}  // namespace

Status keep_recording(std::string_view target, std::string_view what, const std::function<Status()>& write) {
  auto wait = kFirstRewriteWait;
  for (uint32_t tries = 1;; ++tries) {
    auto written = write();
    if (written) {
      if (tries > 1) logging::info(target, "Saved {} at try {}", what, tries);
      return written;
    }
    const auto grace = grace_left();
    if (grace && grace->count() == 0)
      return fail(
          std::move(written.error()).context(fmt::format("The program stopped before {} could be saved", what)));
    logging::warn(target, "Could not save {} (try {}), trying again: {}", what, tries, written.error().chain_text());
    if (grace) {
      std::this_thread::sleep_for(std::min(*grace, kFirstRewriteWait));
    } else {
      wait_for_stop(wait);
      wait = std::min(wait * 2, kLongestRewriteWait);
    }
  }
}

}  // namespace wrenbox_core::net
