// A synchronising process for crash tests. It runs one sync of an account's mailbox as
// the daemon does, but its rename() stops the process for good right after the Nth raw
// message file is renamed into place: the moment between a batch's files and the commit
// of its rows. It then writes "stopped after N raw file renames" to standard error and
// waits for the test to kill it with SIGKILL. Given "flushes:N" in place of RENAMES, its
// syncfs() stops it instead, before the Nth flush of raw message files: what the raw files
// written but not flushed and the rows stored meanwhile are when the power goes. Either
// way, a raw file renamed into place before its bytes were flushed stops it at once with
// "stopped: renamed <file> before flushing it".
//
//     sync_until_renamed DATABASE_FILE MAIL_DIR ACCOUNTS_FILE ACCOUNT MAILBOX RENAMES

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "program_store.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {
std::atomic<long> renames_left{-1};
std::atomic<long> flushes_left{-1};
const char* renames_text = "";  // RENAMES as given, for the message
std::filesystem::path mail_dir;  // MAIL_DIR, where the raw files are

// The raw files whose bytes were flushed, by device and inode: a name can be reused.
std::mutex flushed_mutex;
std::set<std::pair<dev_t, ino_t>> flushed;

[[noreturn]] void stop(const char* what, const char* detail) {
  std::fprintf(stderr, what, detail);
  std::fflush(stderr);
  while (true) pause();
}

}  // namespace

// Defined in the program, so the store's calls resolve here rather than to the C library.
extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const bool raw = std::string_view(to).ends_with(".eml");
  if (raw) {
    struct stat info{};
    std::lock_guard lock(flushed_mutex);
    if (::stat(from, &info) == 0 && !flushed.contains({info.st_dev, info.st_ino}))
      stop("stopped: renamed %s before flushing it\n", from);
  }
  const int result = real(from, to);
  if (result == 0 && raw && renames_left.fetch_sub(1) == 1) stop("stopped after %s raw file renames\n", renames_text);
  return result;
}

// A flush of the file system flushes every raw file written so far: the writer flushes
// only once the files it names are whole.
extern "C" int syncfs(int fd) {
  using Syncfs = int (*)(int);
  static const Syncfs real = reinterpret_cast<Syncfs>(dlsym(RTLD_NEXT, "syncfs"));
  if (flushes_left.fetch_sub(1) == 1) stop("stopped before flush %s\n", renames_text + std::strlen("flushes:"));
  const int result = real(fd);
  if (result != 0) return result;
  std::error_code error;
  std::lock_guard lock(flushed_mutex);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mail_dir, error)) {
    struct stat info{};
    if (entry.path().native().ends_with(".eml.tmp") && ::stat(entry.path().c_str(), &info) == 0)
      flushed.insert({info.st_dev, info.st_ino});
  }
  return result;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sync_until_renamed DATABASE_FILE MAIL_DIR ACCOUNTS_FILE ACCOUNT MAILBOX RENAMES\n");
    return 2;
  }
  renames_text = argv[6];
  mail_dir = argv[2];
  auto opened = wrenbox_core::testing::open_program_store(argv);
  if (!opened) return 1;
  auto& [store, accounts] = *opened;
  if (std::string_view(argv[6]).starts_with("flushes:"))
    flushes_left = std::atol(argv[6] + std::strlen("flushes:"));
  else
    renames_left = std::atol(argv[6]);
  wrenbox_core::sync::SyncEngine engine(store, accounts);
  auto report = engine.sync(std::string(argv[4]), std::string(argv[5]));
  if (!report) {
    std::fputs(report.error().fatal_report().c_str(), stderr);
    return 1;
  }
  std::fprintf(stderr, "sync finished without reaching the rename or flush\n");
  return 1;
}
