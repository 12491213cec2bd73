#pragma once

#include <filesystem>

#include "wrenbox_core/error.h"

namespace wrenboxd {

// The daemon's claim on its data directory: an exclusive advisory lock (flock) on the
// file "wrenboxd.lock" in it, held for the life of the process. Two daemons on one data
// directory would both recover the other's running operations and replay changes twice,
// so the second one must not start.
//
// Thread safety: move-only; the lock belongs to the process.
class InstanceLock {
 public:
  // Fails with "Another wrenboxd is already running with the data directory `<dir>`" when
  // another process holds the lock.
  static wrenbox_core::Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace wrenboxd
