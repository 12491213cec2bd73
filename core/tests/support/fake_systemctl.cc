/*
 * Installs a shell script as systemctl and talks to it through files in the script's own folder:
 * answer() writes a file per verb, which the script sources when called with that verb, and
 * calls() reads back the lines it appended.
 */
#include "support/fake_systemctl.h"

#include <sstream>

#include "support/temp_dir.h"

namespace wrenbox_core::testing {
namespace {

// Only shell built-ins, so the fake works with PATH holding nothing but its own folder.
constexpr const char* kScript = R"(#!/bin/sh
d="${0%/*}"
printf '%s\n' "$*" >> "$d/calls"
exit_status=0
if [ -f "$d/answer-$2" ]; then . "$d/answer-$2"; fi
exit $exit_status
)";

}  // namespace

FakeSystemctl::FakeSystemctl(const std::filesystem::path& bin_dir) : bin_dir_(bin_dir) {
  std::filesystem::create_directories(bin_dir_);
  write_file(bin_dir_ / "systemctl", kScript);
  std::filesystem::permissions(bin_dir_ / "systemctl", std::filesystem::perms::owner_all);
}

void FakeSystemctl::answer(const std::string& verb, int exit_status, const std::string& standard_output,
                           const std::string& standard_error) const {
  // The text is shell code: status 3 with error text "no" prints that to standard error, then sets
  // exit_status=3 for the script's last line.
  write_file(bin_dir_ / ("answer-" + verb), "printf '%s' '" + standard_output + "'\nprintf '%s' '" + standard_error +
                                                "' >&2\nexit_status=" + std::to_string(exit_status) + "\n");
}

std::vector<std::string> FakeSystemctl::calls() const {
  std::vector<std::string> calls;
  // The script creates this file on its first call.
  if (!std::filesystem::exists(bin_dir_ / "calls")) return calls;
  std::istringstream in(read_file(bin_dir_ / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace wrenbox_core::testing
