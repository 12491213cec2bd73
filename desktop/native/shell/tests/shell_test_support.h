#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib::testing {

// A loopback port that was free a moment ago (bound, then released).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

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

}  // namespace wrenbox_desktop_lib::testing
