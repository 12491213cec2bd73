/*
 * Lets tests follow processes they did not start themselves, through /proc and through files that
 * hold a process id.
 */
#include "support/processes.h"

#include <fstream>
#include <sstream>
#include <string>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  // In "42 (a) b) S 1" the last parenthesis is followed by a space, then the state S.
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

pid_t pid_written_to(const std::filesystem::path& file) {
  pid_t pid = -1;
  eventually([&] {
    std::ifstream in(file);
    std::string line;
    // Reaching the end of the file means the newline is still to come, and "12" may be the start
    // of "1234".
    if (!std::getline(in, line) || in.eof()) return false;  // no whole line yet
    pid = static_cast<pid_t>(std::stol(line));
    return true;
  });
  return pid;
}

}  // namespace wrenbox_core::testing
