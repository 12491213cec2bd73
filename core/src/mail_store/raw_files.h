#pragma once

// File-system side of the mail store: private directories, the database file, and the
// raw message files written through a temporary sibling.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_core::mail_store {

// Creates the directory and its missing ancestors, each new one with mode 0700.
Status create_private_directories(const std::filesystem::path& directory);

// Creates the file empty with mode 0600 when it is missing; an existing file is made
// 0600 if it was readable by others.
Status create_private_file(const std::filesystem::path& file);

// Whether a path names something, as a metadata lookup sees it.
bool path_exists(const std::filesystem::path& path);

// Whether path lies strictly inside root, judged on the lexically normal forms.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether the path names a regular file (not through a symlink) holding exactly these bytes.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder, and so the names in it, to the disk.
Status sync_directory(const std::filesystem::path& directory);

// How the flushes of one batch's files handed to a RawFileSyncer went: waited for
// before the files are renamed into place.
class RawFileSyncs {
 public:
  void started();
  void finished(Status result);
  // Once every started flush has finished: the first failure, if any.
  Status wait();

 private:
  std::mutex mutex_;
  std::condition_variable all_finished_;
  size_t running_ = 0;
  Status result_;
};

// Flushes written raw files on a fixed set of threads, started at the first file, while
// their writer goes on writing: a flush is mostly a wait for the disk, so a pass's
// flushes overlap its fetching and parsing and each other (the disk serves waits made at
// once together), instead of all waiting at the end of a group.
//
// Thread safety: sync() may be called from any thread. Files still queued when the
// syncer is destroyed count as failed flushes.
class RawFileSyncer {
 public:
  RawFileSyncer() = default;
  RawFileSyncer(const RawFileSyncer&) = delete;
  RawFileSyncer& operator=(const RawFileSyncer&) = delete;
  ~RawFileSyncer();

  void sync(std::filesystem::path file, std::shared_ptr<RawFileSyncs> syncs);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::pair<std::filesystem::path, std::shared_ptr<RawFileSyncs>>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;  // threads waiting for a file
  std::vector<std::thread> threads_;
};

// Raw message files of one batch. Each is first written whole to a temporary sibling
// ("<name>.tmp", mode 0600, never through a symlink) and its writing to the disk started
// (and its flush, given a syncer); sync_all() flushes the files of any number of batches,
// each file itself, so no other program's data is flushed with them; rename() then puts them into place, so a raw file
// either holds a whole message or does not exist; sync_folders() flushes the folders they
// were renamed into, so their names are as durable as their bytes before any row names
// them. Files not renamed are removed on destruction; remove_renamed() takes back the
// files rename() put into place, for a caller whose rows naming them were not committed.
//
// Thread safety: none; one batch belongs to one caller at a time.
class RawFileBatch {
 public:
  RawFileBatch() = default;
  // Each file written is handed to the syncer to be flushed at once.
  explicit RawFileBatch(RawFileSyncer* syncer) : syncer_(syncer) {}
  RawFileBatch(const RawFileBatch&) = delete;
  RawFileBatch& operator=(const RawFileBatch&) = delete;
  RawFileBatch(RawFileBatch&&) = default;
  ~RawFileBatch();

  Status write(const std::filesystem::path& final_path, std::string_view bytes);
  // The files of every batch given, flushed: those handed to a syncer are waited for, the
  // others flushed here on a few threads at once.
  static Status sync_all(const std::vector<RawFileBatch*>& batches);
  Status rename();
  // Each folder the batches' renamed files went into, flushed once.
  static Status sync_folders(const std::vector<RawFileBatch*>& batches);
  void remove_renamed();

 private:
  struct Pending {
    std::filesystem::path temporary;
    std::filesystem::path final_path;
    bool syncing = false;  // handed to the syncer
  };
  RawFileSyncer* syncer_ = nullptr;
  std::shared_ptr<RawFileSyncs> syncs_ = std::make_shared<RawFileSyncs>();
  std::vector<Pending> pending_;
  std::vector<std::filesystem::path> renamed_;
  std::set<std::filesystem::path> folders_;  // renamed into, not yet flushed
  bool synced_ = false;
};

}  // namespace wrenbox_core::mail_store
