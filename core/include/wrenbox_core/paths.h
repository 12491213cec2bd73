#pragma once

#include <filesystem>

#include "wrenbox_core/error.h"

namespace wrenbox_core::paths {

// The per-user locations that all three programs share: the accounts file in the
// configuration directory, the mail database and the raw-mail tree in the data directory.
// Paths are byte strings as the operating system gives them. Built from the environment
// without touching the file system; only ensure() creates anything.
//
// Thread safety: a value type; treat it as immutable once built.
struct WrenboxPaths {
  std::filesystem::path config_dir;     // <XDG config base>/wrenbox
  std::filesystem::path data_dir;       // <XDG data base>/wrenbox
  std::filesystem::path accounts_file;  // config_dir/accounts.toml
  std::filesystem::path database_file;  // data_dir/wrenbox.sqlite3
  std::filesystem::path mail_dir;       // data_dir/mail

  // The current user's locations by the XDG base-directory rules: XDG_CONFIG_HOME and
  // XDG_DATA_HOME when set to absolute paths, else ~/.config and ~/.local/share, the home
  // directory being HOME or else the user's password-database entry. Fails with "Unable to
  // resolve wrenbox project directories" when there is no home directory.
  static Result<WrenboxPaths> discover();

  static WrenboxPaths from_dirs(std::filesystem::path config_dir, std::filesystem::path data_dir);

  // Creates config_dir, data_dir and mail_dir in that order, with missing parents, private
  // to the user (0700). Existing directories are fine. Stops at the first failure and
  // returns the operating system's error text for it.
  Status ensure() const;

  bool operator==(const WrenboxPaths&) const = default;
};

}  // namespace wrenbox_core::paths
