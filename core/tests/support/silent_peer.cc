/*
 * Runs one thread that accepts connections and keeps their descriptors open in held_, unread and
 * unanswered. Through mutex_ and released_, that thread and release() agree on which of them
 * closes a descriptor, and a condition variable wakes callers waiting for a count.
 */
#include "support/silent_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {

SilentPeer::SilentPeer() {
  const auto listening = listen_on_loopback(16);
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this] { accept_connections(); });
}

SilentPeer::~SilentPeer() {
  // Shutting the listener down ends the accepting thread's poll.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  release();
}

std::size_t SilentPeer::connections() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool SilentPeer::wait_for_connections(std::size_t count) {
  std::unique_lock lock(mutex_);
  return accepted_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return accepted_ >= count; });
}

void SilentPeer::release() {
  std::vector<int> held;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap: a connection is either in held_ by now and closed
    // below, or its thread finds released_ set and closes it on accept, so none is missed.
    released_ = true;
    held.swap(held_);
  }
  for (int fd : held) ::close(fd);
}

void SilentPeer::accept_connections() {
  for (;;) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    // An interrupted poll leaves revents at its initial 0 and goes round again.
    if ((entry.revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    ++accepted_;
    if (released_) {
      ::close(client);
    } else {
      held_.push_back(client);
    }
    accepted_changed_.notify_all();
  }
}

}  // namespace wrenbox_core::testing
