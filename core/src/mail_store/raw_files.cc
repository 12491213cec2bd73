/*
 * Creates owner-only folders and files, compares paths and file contents, and moves message files
 * into place in durable steps. A batch carries each file from its pending list to its renamed
 * list: write() adds a temporary file, sync_all() marks the batch as flushed, rename() refuses to
 * run without that mark, and sync_folders() then flushes the folders that rename() collected.
 * System call failures come back as errors built from errno, except in the yes-or-no checks, which
 * answer false.
 */
#include "raw_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wrenbox_core::mail_store {
namespace {

std::unexpected<Error> os_error(int error_number) { return fail(errno_error(error_number)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting a failed close (a delayed write error shows up there).
  int close() {
    const int result = ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // open file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

Status sync_directory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

Status create_private_directories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    // The root always exists, so for "/a/b" only "/a" and "/a/b" are tried.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // A folder's name is only as durable as its parent: the files flushed into it later
      // must not vanish with it in a power cut.
      if (auto synced = sync_directory(partial.parent_path().empty() ? "." : partial.parent_path()); !synced)
        return synced;
      continue;
    }
    if (errno == EEXIST) continue;
    return os_error(errno);
  }
  struct stat info{};
  // EEXIST above also covers a plain file of that name, so the end result is checked here; stat
  // follows links, so a link to a directory passes.
  if (::stat(directory.c_str(), &info) != 0) return os_error(errno);
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  return {};
}

Status create_private_file(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return os_error(errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  // Only the group and other bits are dropped: 0644 becomes 0600 and 0700 stays as it is. The
  // contents are untouched, as the open does not truncate.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0) return os_error(errno);
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path normal_root = root.lexically_normal();
  const std::filesystem::path normal_path = path.lexically_normal();
  if (normal_root.is_absolute() != normal_path.is_absolute()) return false;
  auto root_it = normal_root.begin();
  auto path_it = normal_path.begin();
  for (; root_it != normal_root.end(); ++root_it, ++path_it) {
    // A root of "/mail/" splits into "/", "mail" and an empty last part, which must not be
    // compared with the "a" of "/mail/a".
    if (root_it->empty() && std::next(root_it) == normal_root.end()) break;  // trailing "/"
    if (path_it == normal_path.end() || *root_it != *path_it) return false;
  }
  if (path_it == normal_path.end()) return false;
  // Normal relative paths can keep leading ".." parts: "../../x" matches the root ".." and then
  // climbs out of it.
  for (; path_it != normal_path.end(); ++path_it) {
    if (*path_it == "..") return false;
  }
  return true;
}

bool file_holds(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) != bytes.size()) return false;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return bytes.empty();
    const auto length = static_cast<size_t>(got);
    // The size was compared before reading, but the file may grow meanwhile; the length test
    // catches that, and the end-of-file test above catches a file that shrank.
    if (length > bytes.size() || bytes.substr(0, length) != std::string_view(buffer, length)) return false;
    bytes.remove_prefix(length);
  }
}

RawFileBatch::~RawFileBatch() {
  // After a rename that stopped halfway, this removes only the temporaries still pending; files
  // already in place stay until remove_renamed().
  for (const auto& file : pending_) ::unlink(file.temporary.c_str());
}

void RawFileBatch::remove_renamed() {
  for (const auto& path : renamed_) ::unlink(path.c_str());
  renamed_.clear();
}

Status RawFileBatch::write(const std::filesystem::path& final_path, std::string_view bytes) {
  // An earlier flush does not cover the file about to be written, so the whole batch needs a new
  // one before rename().
  synced_ = false;
  std::filesystem::path temporary = final_path;
  temporary += ".tmp";
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return os_error(errno);
  // Recorded as soon as the file exists, so that a failed write below still leaves it to the
  // destructor to remove.
  pending_.push_back({temporary, final_path});
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // The disk starts on the bytes now, while the group's other files are written; the
  // flush then mostly finds them written. Only a hint: where it fails the flush does all.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

Status RawFileBatch::sync_all(const std::vector<RawFileBatch*>& batches, const std::filesystem::path& sync_anchor) {
  if (std::all_of(batches.begin(), batches.end(), [](const RawFileBatch* batch) { return batch->pending_.empty(); }))
    return {};
  // One flush for all the batches puts every file's bytes on disk before any rename can
  // be: a power cut never leaves a named but empty message file behind.
  FileDescriptor anchor(::open(sync_anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (anchor.get() < 0) return os_error(errno);
  // syncfs covers just the file system that holds the anchor, so the batches' files must lie on
  // that one for the mark below to be true.
  if (::syncfs(anchor.get()) != 0) return os_error(errno);
  for (RawFileBatch* batch : batches) batch->synced_ = true;
  return {};
}

Status RawFileBatch::rename() {
  if (!pending_.empty() && !synced_) return fail("Raw message files must be synced to disk before they are renamed");
  while (!pending_.empty()) {
    const Pending& file = pending_.back();
    if (::rename(file.temporary.c_str(), file.final_path.c_str()) != 0) return os_error(errno);
    renamed_.push_back(file.final_path);
    folders_.insert(file.final_path.parent_path());
    // Popped only after the rename succeeded and was recorded, so each file is in one list or the
    // other when an error returns early. Files are taken from the back, last written first.
    pending_.pop_back();
  }
  return {};
}

Status RawFileBatch::sync_folders(const std::vector<RawFileBatch*>& batches) {
  // The set merges folders shared between batches, so two batches that both renamed into one
  // folder cost one flush.
  std::set<std::filesystem::path> folders;
  for (const RawFileBatch* batch : batches) folders.insert(batch->folders_.begin(), batch->folders_.end());
  for (const auto& folder : folders)
    if (auto synced = sync_directory(folder); !synced) return synced;
  // Cleared only once every folder is flushed; after a failure the lists are intact and a repeated
  // call flushes them all again.
  for (RawFileBatch* batch : batches) batch->folders_.clear();
  return {};
}

}  // namespace wrenbox_core::mail_store
