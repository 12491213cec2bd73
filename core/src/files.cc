/*
 * Wraps POSIX file calls so that descriptors are closed on early returns and failures come back as
 * Error values with the errno text. UniqueFd owns one descriptor, with -1 standing for none, and
 * the read, write and lock functions hold theirs in it. A private file is replaced in two steps:
 * the text goes in full to a temporary file, which is then renamed over the target. A failed write
 * therefore leaves the target as it was.
 */
#include "wrenbox_core/files.h"

#include "wrenbox_core/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wrenbox_core {
namespace {

std::unexpected<Error> errno_failure(int error_number) { return fail(errno_text(error_number)); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the very descriptor the object is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close_checked() {
  if (fd_ < 0) return 0;
  // The descriptor is given up before the result is known. Were it kept after a failed close, the
  // destructor could close a number that the system has since given to another file.
  int result = ::close(release());
  return result == 0 ? 0 : errno;
}

Status create_private_directories(const std::filesystem::path& directory) {
  std::filesystem::path prefix;
  for (const auto& component : directory) {
    prefix /= component;
    // An absolute path yields "/" as its first component and a trailing slash yields an empty last
    // one; neither names a directory to make. For "/a/b" the calls are mkdir "/a" and then "/a/b".
    if (component == "/" || component.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error_number = errno;
    if (error_number != EEXIST) return errno_failure(error_number);
    // An existing name is accepted when it is a directory or, as stat() follows links, a link to
    // one. Its mode is left alone.
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return errno_failure(errno);
    if (!S_ISDIR(info.st_mode)) return errno_failure(ENOTDIR);
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, int& error_number) {
  error_number = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error_number = errno;
    return errno_failure(error_number);
  }
  // Read straight into a string sized from the file's length (one allocation for a large
  // message rather than doublings through a stack buffer); a file that grows meanwhile
  // still comes whole.
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) expected = static_cast<std::size_t>(info.st_size);
  std::string text;
  // The spare byte lets the end of the file show without growing the buffer. For 100 bytes the
  // buffer holds 101: the first read can bring 100 and the next, with room for one, returns 0.
  text.resize(expected + 1);
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow before the read, because a read of zero bytes returns 0 and would
    // pass for the end of the file.
    if (used == text.size()) text.resize(text.size() + std::max<std::size_t>(16384, text.size() / 2));
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      text.resize(used);
      return text;
    } else if (errno != EINTR) {
      error_number = errno;
      return errno_failure(error_number);
    }
  }
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view text) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    // Whatever is there (a leftover of a failed save, or a planted link) is replaced; the
    // exclusive create below never opens an existing name.
    if (::unlink(path.c_str()) != 0) return errno_failure(errno);
    fd = UniqueFd(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return errno_failure(errno);

  auto fail_and_remove = [&path](int error_number) {
    ::unlink(path.c_str());
    // The caller's errno came in by value before unlink() ran, which may set errno itself.
    return errno_failure(error_number);
  };
  // The umask may have taken bits away, never added them; make the mode exact.
  if (::fchmod(fd.get(), 0600) != 0) return fail_and_remove(errno);
  // write() may take only part of the text, so what it took is cut off the front and the rest is
  // tried again.
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before replace_private_file() renames the file into place, or a
  // crash could leave the final name on incomplete content. The close is checked too, since some
  // file systems report a failed write only there.
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (int error_number = fd.close_checked(); error_number != 0) return fail_and_remove(error_number);
  return {};
}

Status replace_private_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                            std::string_view text) {
  if (auto written = write_new_private_file(temporary, text); !written) {
    return std::unexpected(std::move(written.error()).context("Writing " + to_valid_utf8(temporary.native())));
  }
  // rename() replaces the target in one step, but only within one file system, so both paths must
  // lie on the same one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(Error(errno_text(errno)).context("Installing " + to_valid_utf8(path.native())));
  }
  return {};
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_failure(errno);
  // Waits without a time limit until the lock is free; a signal only restarts the wait. The lock
  // goes with the open file, so it lasts as long as the descriptor moved into the FileLock stays
  // open.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno_failure(errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace wrenbox_core
