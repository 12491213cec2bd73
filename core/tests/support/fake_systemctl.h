#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wrenbox_core::testing {

// A fake `systemctl` for tests: no systemd user manager runs here, so this executable
// stands in for its client. It records every call's arguments (one line per call) and
// answers a verb with the exit status and output it was told to, else exits 0 silently.
// Put bin_dir() first on PATH.
//
// Thread safety: one owner; the recorded calls are read from disk.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::filesystem::path& bin_dir);

  const std::filesystem::path& bin_dir() const { return bin_dir_; }

  // From now on, calls whose second argument (the verb after "--user") is `verb` print the
  // texts and end with `exit_status`. Texts must not hold single quotes.
  void answer(const std::string& verb, int exit_status, const std::string& standard_output,
              const std::string& standard_error) const;

  // The arguments of every call so far, each call's arguments joined by blanks.
  std::vector<std::string> calls() const;

 private:
  std::filesystem::path bin_dir_;
};

}  // namespace wrenbox_core::testing
