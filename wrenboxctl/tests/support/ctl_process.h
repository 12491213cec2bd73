#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace wrenboxctl::testing {

// What one run of the real wrenboxctl binary left behind.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs the built wrenboxctl with exactly `env` as its environment (nothing inherited), so
// each test decides what HOME, XDG_* and PATH are.
// With `standard_output`, the program's standard output goes to that file (for example
// /dev/full) and `out` stays empty.
CtlRun run_ctl(const std::vector<std::string>& args, const Environment& env,
               const std::optional<std::string>& standard_output = std::nullopt);

// A private directory for one test, removed with everything in it at the end. Provides a
// home, XDG configuration and data directories under it, and the environment that
// points there.
class TempHome {
 public:
  TempHome();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path accounts_file() const { return config_home() / "wrenbox" / "accounts.toml"; }

  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and a PATH of the system directories.
  Environment env() const;

 private:
  wrenbox_core::testing::TempDir dir_;
};

using wrenbox_core::testing::read_file;
using wrenbox_core::testing::write_file;

}  // namespace wrenboxctl::testing
