/*
 * Takes an exclusive flock on a file in the data directory and ties it to the object's lifetime.
 * The lock belongs to the open descriptor, so closing it in the destructor releases it; the file
 * itself stays behind.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wrenboxd {

wrenbox_core::Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "wrenboxd.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("Opening " + path.string()));
  }
  // Owns fd before locking is tried, so each failure return below closes it.
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return wrenbox_core::fail("Another wrenboxd is already running with the data directory `" + data_dir.string() +
                                "`");
    }
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("Locking " + path.string()));
  }
  return lock;
}

// Leaves -1 behind so that the moved-from object does not close the descriptor and drop the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wrenboxd
