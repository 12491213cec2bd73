#include "support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace wrenbox_core::testing {
namespace {

// The first port of the ephemeral range (32768 unless the system says otherwise).
int ephemeral_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 2048) return low;
  return 32768;
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Claims the port among the tests running on this machine: a lock on a file named after
// it, held until the process ends (the descriptor is never closed; the kernel lets the
// lock go however the process ends). False when another process, or an earlier pick in
// this one, holds it.
bool claim(int port) {
  static const std::filesystem::path directory = [] {
    auto path = std::filesystem::temp_directory_path() / "wrenbox-test-ports";
    std::filesystem::create_directories(path);
    return path;
  }();
  const std::string file = (directory / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

int free_port() {
  static thread_local std::mt19937 random(std::random_device{}());
  const int end = ephemeral_start();
  std::uniform_int_distribution<int> pick(end / 2, end - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (int port = pick(random); bindable(port) && claim(port)) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace wrenbox_core::testing
