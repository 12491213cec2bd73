// CPU seconds (user and system) for benchmarks that report what their work cost.
#pragma once

#include <sys/resource.h>

namespace wrenbox_bench {

// RUSAGE_SELF: this process so far; RUSAGE_CHILDREN: its children that have ended.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace wrenbox_bench
