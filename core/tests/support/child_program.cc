/*
 * Runs one child process from spawn to reaping: the constructor starts it and keeps its pid in
 * pid_, and wait_for_exit() sets that back to -1 once waited for, so the destructor kills only a
 * child nobody has waited for.
 */
#include "support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/mail_servers.h"

extern char** environ;

namespace wrenbox_core::testing {

ChildProgram::ChildProgram(const std::string& name, const std::vector<std::string>& arguments,
                           std::filesystem::path log)
    : log_(std::move(log)) {
  const std::string program =
      name.find('/') == std::string::npos ? std::string(WRENBOX_BINARY_DIR) + "/core/" + name : name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, and pid_ is unspecified after a failure, so it is
  // reset to keep the destructor from signalling a stranger.
  if (spawned != 0) pid_ = -1;
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) signal_and_wait(SIGKILL);
}

std::string ChildProgram::log() const { return std::filesystem::exists(log_) ? read_file(log_) : std::string(); }

int ChildProgram::signal_and_wait(int signal_number) {
  // Needs a running child: kill with pid -1 addresses every process the caller may signal.
  kill(pid_, signal_number);
  return wait_for_exit();
}

int ChildProgram::wait_for_exit() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Exiting with 3 gives 3; death by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace wrenbox_core::testing
