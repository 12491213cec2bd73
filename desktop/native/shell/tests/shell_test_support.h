#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "sidecar.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib::testing {

using wrenbox_core::testing::free_port;

// Whether a process id names no process any more (or a zombie we cannot see as ours).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The per-user directories of one test, through XDG_CONFIG_HOME and XDG_DATA_HOME.
//
// Thread safety: changes the process environment; single-threaded tests only.
class TestUserDirs {
 public:
  TestUserDirs()
      : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()) {}
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data" / "wrenbox"; }

 private:
  wrenbox_core::testing::TempDir dir_;
  wrenbox_core::testing::ScopedEnv config_, data_, cache_;
};

// A virtual X server on a display number it picks itself.
//
// Thread safety: one owner.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    auto server = ChildProcess::spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24",
                                                        "-nolisten", "tcp"},
                                      ready[1], -1);
    ::close(ready[1]);
    if (server) {
      server_.emplace(std::move(*server));
      std::string number;
      char c;
      while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
      if (!number.empty()) name_ = ":" + number;
    }
    ::close(ready[0]);
  }
  ~VirtualDisplay() {
    if (server_) terminate_child(*server_);
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<ChildProcess> server_;
  std::string name_;
};

inline std::string sanitizer_options() {
  const char* current = std::getenv("ASAN_OPTIONS");
  // Full unwinding so that allocations kept by GTK and WebKit match the suppressions.
  return std::string(current ? current : "") + ":fast_unwind_on_malloc=0";
}

}  // namespace wrenbox_desktop_lib::testing
