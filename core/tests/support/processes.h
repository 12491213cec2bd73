#pragma once

#include <sys/types.h>

#include <filesystem>

namespace wrenbox_core::testing {

// Whether the process has ended: gone, or a zombie nobody has reaped yet (in a container
// the orphan's new parent may never reap it).
bool process_ended(pid_t pid);

// The process id a shell command wrote into the file ("echo $! > file"), once the file
// holds a whole line; -1 after 30 s without one.
pid_t pid_written_to(const std::filesystem::path& file);

}  // namespace wrenbox_core::testing
