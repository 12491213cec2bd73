#pragma once

#include <filesystem>
#include <string_view>

#include "wrenbox_core/error.h"

namespace wrenbox_core {

// A file descriptor that closes itself.
//
// Thread safety: one owner at a time; moving hands the descriptor over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes now and reports the error close() gives (a delayed write failure, for example),
  // as errno; 0 when it succeeded.
  int close_checked();

 private:
  int fd_ = -1;
};

// Creates a directory and every missing ancestor with mode 0700 (less the umask), so that
// what the user keeps there stays private. Directories that exist are left as they are. A
// failure is the operating system's error text alone ("Not a directory").
Status create_private_directories(const std::filesystem::path& directory);

// Reads a whole file. The error is the operating system's text; its errno is left in the
// out parameter so that callers can tell a missing file from other failures.
Result<std::string> read_whole_file(const std::filesystem::path& path, int& error_number);

// Writes text to a new file at `path` with mode 0600, flushed to disk before it returns.
// Never follows a symbolic link at that name: a file or link already there is removed and
// the file created anew, exclusively. On failure nothing is left at `path`.
Status write_new_private_file(const std::filesystem::path& path, std::string_view text);

// Replaces the file at `path` with text, mode 0600: writes `temporary` (a sibling, created
// as write_new_private_file does) and renames it over `path`, so that a failure at any
// step leaves whatever was at `path` untouched (a failed rename leaves the written
// temporary file for the next attempt to replace). Errors name the step: "Writing
// <temporary>" or "Installing <path>".
Status replace_private_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                            std::string_view text);

// An exclusive advisory lock (flock) on a lock file, held while the object lives. Processes
// and threads that lock the same file take turns; the lock file itself is never removed,
// since removing it would let two holders lock different files.
//
// Thread safety: one owner at a time.
class FileLock {
 public:
  // Creates the lock file (mode 0600) when missing and blocks until the lock is held.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace wrenbox_core
