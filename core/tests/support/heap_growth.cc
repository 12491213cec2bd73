#include "support/heap_growth.h"

#include <atomic>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not installed with g++ 12).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
int __sanitizer_get_ownership(const volatile void* pointer);
}
#endif

namespace wrenbox_core::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_live_bytes{0};

void on_malloc(const volatile void*, size_t size) {
  int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peak_live_bytes.load();
  while (now > peak && !peak_live_bytes.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* pointer) {
  // Called before the memory is released, so its size is still known.
  if (pointer != nullptr && __sanitizer_get_ownership(pointer))
    live_bytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// The counters are net changes since the hooks went in (memory allocated before and freed
// after makes them negative), so only differences mean anything.
int64_t start_measuring() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  (void)installed;
  int64_t now = live_bytes.load();
  peak_live_bytes.store(now);
  return now;
}

int64_t peak() { return peak_live_bytes.load(); }
#else
// Resident set sizes from /proc, in bytes; writing 5 to clear_refs resets the peak.
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

int64_t start_measuring() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return static_cast<int64_t>(status_kib("VmRSS") * 1024);
}

int64_t peak() { return static_cast<int64_t>(status_kib("VmHWM") * 1024); }
#endif

}  // namespace

HeapGrowth::HeapGrowth() : start_(start_measuring()) {}

uint64_t HeapGrowth::peak_bytes() const {
  int64_t high = peak();
  return high > start_ ? static_cast<uint64_t>(high - start_) : 0;
}

}  // namespace wrenbox_core::testing
