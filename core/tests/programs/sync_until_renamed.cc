// A synchronising process for crash tests. It runs one sync of an account's mailbox as
// the daemon does, but its rename() stops the process for good right after the Nth raw
// message file is renamed into place: the moment between a batch's files and the commit
// of its rows. It then writes "stopped after N raw file renames" to standard error and
// waits for the test to kill it with SIGKILL. Given "flushes:N" in place of RENAMES, its
// syncfs() stops it instead, before the Nth flush of the file system: what the raw files
// written since the last flush and the rows stored meanwhile are when the power goes.
//
//     sync_until_renamed DATABASE_FILE MAIL_DIR ACCOUNTS_FILE ACCOUNT MAILBOX RENAMES

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "program_store.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace {
std::atomic<long> renames_left{-1};
std::atomic<long> flushes_left{-1};
const char* renames_text = "";  // RENAMES as given, for the message

[[noreturn]] void stop(const char* what, const char* count) {
  std::fprintf(stderr, what, count);
  std::fflush(stderr);
  while (true) pause();
}
}  // namespace

// Defined in the program, so the store's calls resolve here rather than to the C library.
extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  if (result == 0 && std::string_view(to).ends_with(".eml") && renames_left.fetch_sub(1) == 1)
    stop("stopped after %s raw file renames\n", renames_text);
  return result;
}

extern "C" int syncfs(int fd) {
  using Syncfs = int (*)(int);
  static const Syncfs real = reinterpret_cast<Syncfs>(dlsym(RTLD_NEXT, "syncfs"));
  if (flushes_left.fetch_sub(1) == 1) stop("stopped before flush %s\n", renames_text + std::strlen("flushes:"));
  return real(fd);
}

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sync_until_renamed DATABASE_FILE MAIL_DIR ACCOUNTS_FILE ACCOUNT MAILBOX RENAMES\n");
    return 2;
  }
  renames_text = argv[6];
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
