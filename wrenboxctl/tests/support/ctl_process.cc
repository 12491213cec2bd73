/*
 * Starts the wrenboxctl binary as a child through env -i and hands back its exit status and
 * captured output, with TempHome supplying directories for such runs.
 */
#include "support/ctl_process.h"

#include <gtest/gtest.h>

#include "wrenbox_core/process.h"

namespace wrenboxctl::testing {

CtlRun run_ctl(const std::vector<std::string>& args, const Environment& env,
               const std::optional<std::string>& standard_output) {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  // The file name travels as $1, so it needs no quoting; after the shift "$@" is the binary with
  // its arguments, and exec makes the exit status its own.
  if (standard_output) argv.insert(argv.end(), {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh",
                                                *standard_output});
  argv.push_back(WRENBOXCTL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = wrenbox_core::run_process(argv);
  if (!output) {
    ADD_FAILURE() << output.error().chain_text();
    return {};
  }
  return {.status = output->exit_code.value_or(-1), .out = output->standard_output, .err = output->standard_error};
}

// The configuration and data directories are not created here.
TempHome::TempHome() { std::filesystem::create_directories(home()); }

Environment TempHome::env() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", config_home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace wrenboxctl::testing
