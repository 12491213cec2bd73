/*
 * Opens IPv4 loopback TCP sockets for tests and relays bytes between a client and a real server.
 * Listeners bind with port 0 and then ask the kernel which port they got. The relay handles one
 * connection at a time on the caller's thread: it accepts a client, connects to the target port
 * and copies both ways until one side ends. Shutting down the listening socket is the stop signal,
 * so the accept wait and the copy loop both poll it.
 */
#include "support/loopback_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wrenbox_core::testing {

LoopbackSocket listen_on_loopback(int backlog) {
  LoopbackSocket listening;
  listening.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, so bind lets the kernel choose; getsockname then
  // overwrites the address with the chosen port, which is read below.
  if (listening.fd < 0 || ::bind(listening.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.fd, backlog) != 0 ||
      ::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  listening.port = ntohs(address.sin_port);
  return listening;
}

int connect_to_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

namespace {

// One send may take only part of the data, so this loops until all of it went out. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would kill the test process.
bool send_all(int fd, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t written = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += static_cast<size_t>(written);
  }
  return true;
}

// Copies bytes both ways until either side closes or client_sent ends it (false), or the
// listener is shut down (true).
bool copy_both_ways(int client, int server, int listener, const ClientBytes& client_sent) {
  // The listener is watched for nothing but its shutdown (POLLHUP is always reported).
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener, 0, 0}};
  char chunk[16384];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[2].revents != 0) return true;
    for (int from = 0; from < 2; ++from) {
      // A hang-up or error also counts as an event here: recv then delivers the bytes still
      // queued, or returns 0 or less, which ends the connection.
      if (fds[from].revents == 0) continue;
      const ssize_t n = ::recv(fds[from].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      if (!send_all(fds[1 - from].fd, chunk, static_cast<size_t>(n))) return false;
      if (from == 0 && client_sent && !client_sent(server, std::string_view(chunk, static_cast<size_t>(n))))
        return false;
    }
  }
}

}  // namespace

void relay_connections(int listener, uint16_t port, const std::function<ClientBytes()>& watch) {
  for (;;) {
    // Shutting the listener down ends the poll with POLLHUP.
    pollfd entry{listener, POLLIN, 0};
    // After an interrupted poll revents is still 0, so the checks below fall through to another
    // round.
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if ((entry.revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // When the target port refuses, the client is simply closed and the relay goes on to the next
    // connection.
    const int server = connect_to_loopback(port);
    bool stop = false;
    if (server >= 0) {
      stop = copy_both_ways(client, server, listener, watch ? watch() : ClientBytes());
      ::close(server);
    }
    ::close(client);
    if (stop) return;
  }
}

LoopbackListener::LoopbackListener() {
  // Non-blocking, so that connected() can ask for a waiting connection without hanging when there
  // is none.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ready = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Records a test failure but lets the constructor finish; the port then stays 0.
  EXPECT_TRUE(ready) << "loopback listener could not be set up";
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

// Takes one connection off the backlog per call, so after two clients connected it returns true
// twice and then false.
bool LoopbackListener::connected() {
  const int accepted = accept(fd_, nullptr, nullptr);
  if (accepted < 0) return false;
  close(accepted);
  return true;
}

}  // namespace wrenbox_core::testing
