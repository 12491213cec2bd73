#include "support/ctl_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "wrenbox_core/process.h"

namespace wrenboxctl::testing {

CtlRun run_ctl(const std::vector<std::string>& args, const Environment& env) {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  argv.push_back(WRENBOXCTL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = wrenbox_core::run_process(argv);
  if (!output) {
    ADD_FAILURE() << output.error().chain_text();
    return {};
  }
  return {.status = output->exit_code.value_or(-1), .out = output->standard_output, .err = output->standard_error};
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wrenboxctl-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(home());
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

Environment TempHome::env() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", config_home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace wrenboxctl::testing
