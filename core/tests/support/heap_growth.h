#pragma once

#include <cstdint>

namespace wrenbox_core::testing {

// Records how far this process's memory rose above where it stood when the object was
// made: the peak of live heap bytes under AddressSanitizer (through its allocation hooks,
// so freed memory held in its quarantine does not count), the peak resident set size
// otherwise. For recording a bound in a test, never for timing.
//
// Thread safety: one at a time per process; allocations of every thread count.
class HeapGrowth {
 public:
  HeapGrowth();
  // The highest rise seen since construction, in bytes.
  uint64_t peak_bytes() const;

 private:
  int64_t start_ = 0;
};

}  // namespace wrenbox_core::testing
