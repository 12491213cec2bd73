#pragma once

// File-system side of the mail store: private directories, the database file, and the
// raw message files written through a temporary sibling.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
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

// Raw message files of one batch. Each is first written whole to a temporary sibling
// ("<name>.tmp", mode 0600, never through a symlink) and its writing to the disk started;
// sync_all() makes the files of any number of batches durable with one flush of their file
// system (a flush per file costs the disk a cache flush each, and the files of a group of
// thousands of messages are worth one flush of everything); rename() then puts them into
// place, so a raw file either holds a whole message or does not exist; sync_folders()
// flushes the folders they were renamed into, so their names are as durable as their bytes
// before any row names them. Files not renamed are removed on destruction;
// remove_renamed() takes back the files rename() put into place, for a caller whose rows
// naming them were not committed.
//
// Thread safety: none; one batch belongs to one caller at a time.
class RawFileBatch {
 public:
  RawFileBatch() = default;
  RawFileBatch(const RawFileBatch&) = delete;
  RawFileBatch& operator=(const RawFileBatch&) = delete;
  RawFileBatch(RawFileBatch&&) = default;
  ~RawFileBatch();

  Status write(const std::filesystem::path& final_path, std::string_view bytes);
  // The files of every batch given, flushed with one flush of the file system under the
  // anchor (the mail folder, which holds every raw file).
  static Status sync_all(const std::vector<RawFileBatch*>& batches, const std::filesystem::path& sync_anchor);
  Status rename();
  // Each folder the batches' renamed files went into, flushed once.
  static Status sync_folders(const std::vector<RawFileBatch*>& batches);
  void remove_renamed();

 private:
  struct Pending {
    std::filesystem::path temporary;
    std::filesystem::path final_path;
  };
  std::vector<Pending> pending_;
  std::vector<std::filesystem::path> renamed_;
  std::set<std::filesystem::path> folders_;  // renamed into, not yet flushed
  bool synced_ = false;
};

}  // namespace wrenbox_core::mail_store
