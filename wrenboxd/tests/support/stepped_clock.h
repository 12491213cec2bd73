#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace wrenboxd::testing {

// A wall clock a test can step while the daemon runs, as NTP steps a laptop's clock after
// a suspend or a correction. The daemon runs under libfaketime (a Debian package), which
// reads the offset from a file at every call for the time; the monotonic clock is left
// alone, as the kernel leaves it when the wall clock steps.
//
// Thread safety: used from the test's thread.
class SteppedClock {
 public:
  SteppedClock();  // the wall clock as it is, until the first step

  // Whether libfaketime is installed; a test without it cannot run.
  static bool available();

  // The launcher that starts the daemon under this clock (DaemonProcess's `launcher`): it
  // sets the preload and its settings, then runs the daemon's command line.
  std::vector<std::string> launcher() const;
  // Steps the daemon's wall clock by `by` from where it stands now (negative: back).
  void step(std::chrono::seconds by);
  // How far the daemon's wall clock stands from the real one.
  std::chrono::seconds offset() const { return offset_; }

 private:
  void write_offset() const;

  wrenbox_core::testing::TempDir dir_;
  std::chrono::seconds offset_{0};
};

}  // namespace wrenboxd::testing
