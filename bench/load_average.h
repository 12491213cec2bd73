// The machine's load, which benchmarks print beside their figures.
#pragma once

#include <fstream>
#include <string>

namespace wrenbox_bench {

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace wrenbox_bench
