/*
 * Guards here change the machine's state in their constructors and undo it in their destructors: a
 * directory, an environment variable, a tmpfs mount. The two whole-file helpers report errors as
 * non-fatal test failures, so the caller runs on.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace wrenbox_core::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wrenbox-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing a filesystem_error out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable gives null and leaves previous_ without a value, unlike one set to empty
  // text: the destructor unsets the first and restores the second.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

SmallFileSystem::SmallFileSystem(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  const std::string options = "size=" + size;
  if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    failure_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts even while a file there is still open.
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() const {
  std::ofstream filler(at_ / "filler", std::ios::binary);
  const std::string block(4096, 'f');
  // Flushing after each block makes a full disk fail the stream here, which ends the loop;
  // unflushed bytes could wait in the stream's buffer instead.
  while (filler.write(block.data(), block.size()) && filler.flush()) {
  }
}

void SmallFileSystem::empty() const { std::filesystem::remove(at_ / "filler"); }

}  // namespace wrenbox_core::testing
