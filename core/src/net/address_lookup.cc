#include "address_lookup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "wrenbox_core/net/stop.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::net {
namespace {

// One lookup, shared by its caller and the thread that runs it: whichever lets go last
// frees it, so a caller that gave up never waits and nothing leaks.
struct Lookup {
  std::string host;
  std::string service;
  const int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once the answer is in
  std::mutex mutex;  // guards the answer
  int rc = 0;
  addrinfo* found = nullptr;

  ~Lookup() {
    if (found) freeaddrinfo(found);
    if (done_fd >= 0) ::close(done_fd);
  }

  void run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const int answer_rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
    {
      std::lock_guard lock(mutex);
      rc = answer_rc;
      found = answer;
    }
    const uint64_t one = 1;
    (void)!::write(done_fd, &one, sizeof one);
  }

  Result<AddressList> answer() {
    std::lock_guard lock(mutex);
    if (rc != 0) return fail(fmt::format("Resolving {} failed: {}", host, gai_strerror(rc)));
    return AddressList(std::exchange(found, nullptr), freeaddrinfo);
  }
};

// Waits until the lookup is answered (true) or the program stops (false).
Result<bool> answered_before_stop(int done_fd) {
  pollfd entries[2] = {{done_fd, POLLIN, 0}, {stop_event_fd(), POLLIN, 0}};
  const nfds_t count = entries[1].fd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(entries, count, -1);
    if (ready > 0) return entries[0].revents != 0;
    if (ready < 0 && errno != EINTR)
      return fail(fmt::format("Waiting for the name lookup failed: {}", errno_text(errno)));
  }
}

}  // namespace

Result<AddressList> look_up_addresses(const std::string& host, uint16_t port, std::string_view cancelled_text) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  if (lookup->done_fd < 0) return fail(fmt::format("Resolving {} failed: {}", host, errno_text(errno)));
  try {
    std::thread([lookup] { lookup->run(); }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("Resolving {} failed: {}", host, e.what()));
  }
  auto answered = answered_before_stop(lookup->done_fd);
  if (!answered) return std::unexpected(answered.error());
  if (!*answered) return fail(std::string(cancelled_text));
  return lookup->answer();
}

}  // namespace wrenbox_core::net
