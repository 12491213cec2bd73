/*
 * Works out where the configuration, database and mail live, and creates those directories on
 * request. Discovery finds a home directory, applies the XDG variables or their fallbacks under
 * it, and derives the file paths; it touches no directory until ensure() is called.
 */
#include "wrenbox_core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "wrenbox_core/files.h"

namespace wrenbox_core::paths {
namespace {

constexpr const char* kProjectDirectory = "wrenbox";

std::optional<std::filesystem::path> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> password_database_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit; the size is only a first guess, doubled while the
  // entry does not fit.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into buffer, so the path must copy it before the buffer is freed.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = non_empty_variable("HOME")) return home;
  return password_database_home();
}

// An XDG base variable counts only when it holds an absolute path.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& home, const char* fallback) {
  auto value = non_empty_variable(variable);
  if (value && value->is_absolute()) return *value;
  return home / fallback;
}

}  // namespace

Result<WrenboxPaths> WrenboxPaths::discover() {
  // A home is required even when both XDG variables hold absolute paths.
  auto home = home_directory();
  if (!home) return fail("Unable to resolve wrenbox project directories");
  return from_dirs(xdg_base("XDG_CONFIG_HOME", *home, ".config") / kProjectDirectory,
                   xdg_base("XDG_DATA_HOME", *home, ".local/share") / kProjectDirectory);
}

WrenboxPaths WrenboxPaths::from_dirs(std::filesystem::path config_dir, std::filesystem::path data_dir) {
  WrenboxPaths paths;
  paths.accounts_file = config_dir / "accounts.toml";
  paths.database_file = data_dir / "wrenbox.sqlite3";
  paths.mail_dir = data_dir / "mail";
  // The moves come last because the derived paths above still read both arguments.
  paths.config_dir = std::move(config_dir);
  paths.data_dir = std::move(data_dir);
  return paths;
}

Status WrenboxPaths::ensure() const {
  // Stops at the first directory that fails, leaving earlier ones in place.
  for (const auto* directory : {&config_dir, &data_dir, &mail_dir}) {
    if (auto created = create_private_directories(*directory); !created) return created;
  }
  return {};
}

}  // namespace wrenbox_core::paths
