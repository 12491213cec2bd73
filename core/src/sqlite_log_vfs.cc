#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::sqlite {
namespace {

// SQLite writes each frame of the write-ahead log in two calls, its 24-byte header and
// then its page, so a transaction of N pages costs 2N system calls. On the machines we
// run on a call costs several times the copy of a 4 KiB page, and a first sync's row
// writer spent a fifth of its time there. This layer gathers the log writes of a
// transaction in memory and sends them, in a few large writes, when the commit frame is
// complete.
//
// What readers may see is unchanged: a transaction becomes visible only through the
// log's index (shared memory), which SQLite updates after its last frame's write
// returned; that write is the one that sends the gathered bytes, and its failure is the
// commit's. Every other use of the file (a read, sync, size, truncation, close or file
// control) first sends what is gathered, so SQLite never finds the file behind its own
// writes.
constexpr const char* kName = "wrenbox-gathered-log";
constexpr int kFrameHeaderBytes = 24;
// A transaction larger than this (pages spilled from a full cache) is sent as it goes.
constexpr size_t kMostGathered = size_t{4} << 20;
// The unix VFS writes at most 128 KiB - 1 bytes per call (and reports a larger write as a
// full disk).
constexpr size_t kMostPerWrite = size_t{124} << 10;

sqlite3_vfs* base_vfs = nullptr;

// The log file as this layer holds it: the base file follows in the same allocation.
struct GatheredLog {
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* base;
  std::string* gathered;
  sqlite3_int64 gathered_at;  // file offset of gathered[0]
  bool commit_frame_started;  // the last write was a commit frame's header
};

GatheredLog* as_log(sqlite3_file* file) { return reinterpret_cast<GatheredLog*>(file); }

int send_gathered(GatheredLog* log) {
  int code = SQLITE_OK;
  const std::string& gathered = *log->gathered;
  for (size_t sent = 0; sent < gathered.size() && code == SQLITE_OK; sent += kMostPerWrite) {
    const size_t amount = std::min(kMostPerWrite, gathered.size() - sent);
    code = log->base->pMethods->xWrite(log->base, gathered.data() + sent, static_cast<int>(amount),
                                       log->gathered_at + static_cast<sqlite3_int64>(sent));
  }
  // Bytes that could not be written are the failed transaction's: SQLite rolls it back
  // and writes its frames again from the same place the next time.
  log->gathered->clear();
  return code;
}

bool commit_frame_header(const void* data, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Bytes 4..7: the database's size in pages after a commit, zero on other frames.
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatheredLog* log = as_log(file);
  std::string& gathered = *log->gathered;
  const auto end = log->gathered_at + static_cast<sqlite3_int64>(gathered.size());
  if (!gathered.empty() && offset >= log->gathered_at && offset + amount <= end) {
    // A frame of this transaction written again in place.
    std::memcpy(gathered.data() + (offset - log->gathered_at), data, static_cast<size_t>(amount));
  } else {
    if (!gathered.empty() && offset != end) {
      if (int code = send_gathered(log); code != SQLITE_OK) return code;
    }
    if (gathered.empty()) log->gathered_at = offset;
    gathered.append(static_cast<const char*>(data), static_cast<size_t>(amount));
  }
  const bool commit_complete = log->commit_frame_started && amount != kFrameHeaderBytes;
  log->commit_frame_started = commit_frame_header(data, amount);
  if (commit_complete || gathered.size() >= kMostGathered) return send_gathered(log);
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  GatheredLog* log = as_log(file);
  const int sent = send_gathered(log);
  const int closed = log->base->pMethods->xClose(log->base);
  delete log->gathered;
  log->gathered = nullptr;
  return sent != SQLITE_OK ? sent : closed;
}

// What the base file does with a call: after the gathered bytes went out (`send_first`),
// so that SQLite never finds the file behind its own writes, or at once where the call
// does not look at the file's bytes (locks, and what the device is).
template <auto member, bool send_first, typename... Arguments>
int through(sqlite3_file* file, Arguments... arguments) {
  GatheredLog* log = as_log(file);
  if constexpr (send_first) {
    if (int code = send_gathered(log); code != SQLITE_OK) return code;
  }
  return (log->base->pMethods->*member)(log->base, arguments...);
}

// Version 1: a log file is never mapped and has no shared memory of its own.
const sqlite3_io_methods kLogMethods = [] {
  sqlite3_io_methods methods{};
  methods.iVersion = 1;
  methods.xClose = log_close;
  methods.xRead = through<&sqlite3_io_methods::xRead, true>;
  methods.xWrite = log_write;
  methods.xTruncate = through<&sqlite3_io_methods::xTruncate, true>;
  methods.xSync = through<&sqlite3_io_methods::xSync, true>;
  methods.xFileSize = through<&sqlite3_io_methods::xFileSize, true>;
  methods.xLock = through<&sqlite3_io_methods::xLock, false>;
  methods.xUnlock = through<&sqlite3_io_methods::xUnlock, false>;
  methods.xCheckReservedLock = through<&sqlite3_io_methods::xCheckReservedLock, false>;
  methods.xFileControl = through<&sqlite3_io_methods::xFileControl, true>;
  methods.xSectorSize = through<&sqlite3_io_methods::xSectorSize, false>;
  methods.xDeviceCharacteristics = through<&sqlite3_io_methods::xDeviceCharacteristics, false>;
  return methods;
}();

// Files other than the log are the base VFS's own, opened in place: this layer's file
// size leaves them room. The log is opened behind a GatheredLog.
int gathered_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  GatheredLog* log = as_log(file);
  log->file.pMethods = nullptr;
  log->base = reinterpret_cast<sqlite3_file*>(log + 1);
  log->gathered = new (std::nothrow) std::string();
  if (log->gathered == nullptr) return SQLITE_NOMEM;
  log->gathered_at = 0;
  log->commit_frame_started = false;
  const int code = base_vfs->xOpen(base_vfs, name, log->base, flags, out_flags);
  if (code != SQLITE_OK) {
    // SQLite calls xClose only on a file whose methods are set; the base may have set its
    // own and wants them called.
    if (log->base->pMethods) log->base->pMethods->xClose(log->base);
    delete log->gathered;
    log->gathered = nullptr;
    return code;
  }
  log->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

#define FORWARD(method, ...) base_vfs->method(base_vfs, __VA_ARGS__)
int gathered_delete(sqlite3_vfs*, const char* name, int sync_dir) { return FORWARD(xDelete, name, sync_dir); }
int gathered_access(sqlite3_vfs*, const char* name, int flags, int* out) { return FORWARD(xAccess, name, flags, out); }
int gathered_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return FORWARD(xFullPathname, name, size, out);
}
void* gathered_dl_open(sqlite3_vfs*, const char* name) { return FORWARD(xDlOpen, name); }
void gathered_dl_error(sqlite3_vfs*, int size, char* out) { FORWARD(xDlError, size, out); }
void (*gathered_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return FORWARD(xDlSym, handle, symbol); }
void gathered_dl_close(sqlite3_vfs*, void* handle) { FORWARD(xDlClose, handle); }
int gathered_randomness(sqlite3_vfs*, int size, char* out) { return FORWARD(xRandomness, size, out); }
int gathered_sleep(sqlite3_vfs*, int microseconds) { return FORWARD(xSleep, microseconds); }
int gathered_current_time(sqlite3_vfs*, double* out) { return FORWARD(xCurrentTime, out); }
int gathered_last_error(sqlite3_vfs*, int size, char* out) { return FORWARD(xGetLastError, size, out); }
int gathered_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return FORWARD(xCurrentTimeInt64, out); }
#undef FORWARD

}  // namespace

const char* gathered_log_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  static bool registered = false;
  std::call_once(once, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 gives what the base needs for time; later members (system calls) are
    // for testing SQLite itself.
    if (base_vfs == nullptr || base_vfs->iVersion < 2) return;
    vfs = {};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(GatheredLog)) + base_vfs->szOsFile;
    vfs.mxPathname = base_vfs->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = gathered_open;
    vfs.xDelete = gathered_delete;
    vfs.xAccess = gathered_access;
    vfs.xFullPathname = gathered_full_pathname;
    vfs.xDlOpen = gathered_dl_open;
    vfs.xDlError = gathered_dl_error;
    vfs.xDlSym = gathered_dl_sym;
    vfs.xDlClose = gathered_dl_close;
    vfs.xRandomness = gathered_randomness;
    vfs.xSleep = gathered_sleep;
    vfs.xCurrentTime = gathered_current_time;
    vfs.xGetLastError = gathered_last_error;
    vfs.xCurrentTimeInt64 = gathered_current_time_int64;
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? kName : nullptr;
}

}  // namespace wrenbox_core::sqlite
