#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wrenbox_core::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
//
// Thread safety: one owner.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
//
// Thread safety: environment changes are process-wide; use only in single-threaded tests.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A real file system of `size` (tmpfs, "512k" say) mounted at a new directory `at`, for
// what a full disk does; unmounted when the object goes. Mounting needs the right to: a
// test skips itself where mounted() is false, with failure() as the reason.
//
// Thread safety: one owner.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path at, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // Takes what room is left with a file named "filler".
  void fill() const;
  // Gives that room back.
  void empty() const;

 private:
  std::filesystem::path at_;
  std::string failure_;  // empty once mounted
};

// Whole-file helpers that fail the current test on error.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace wrenbox_core::testing
