#include "support/answer_cutting_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {
namespace {

bool send_all(int fd, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t written = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += static_cast<size_t>(written);
  }
  return true;
}

// Reads from fd until a line starting with `tag` and a space has come whole, or the peer
// goes (false).
bool read_until_tagged(int fd, const std::string& tag) {
  std::string seen;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<size_t>(n));
    for (size_t start = 0;;) {
      const size_t end = seen.find("\r\n", start);
      if (end == std::string::npos) break;
      if (seen.compare(start, tag.size() + 1, tag + " ") == 0) return true;
      start = end + 2;
    }
  }
}

}  // namespace

AnswerCuttingRelay::AnswerCuttingRelay(uint16_t server_port) : server_port_(server_port) {
  const auto listening = listen_on_loopback(8);
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this] { serve(); });
}

AnswerCuttingRelay::~AnswerCuttingRelay() {
  // Shutting the listener down ends the relay's polls with POLLHUP.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void AnswerCuttingRelay::cut_next(std::string command) {
  std::lock_guard lock(mutex_);
  command_ = std::move(command);
}

int AnswerCuttingRelay::cuts() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

std::string AnswerCuttingRelay::armed() const {
  std::lock_guard lock(mutex_);
  return command_;
}

void AnswerCuttingRelay::serve() {
  for (;;) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if ((entry.revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = connect_to_loopback(server_port_);
    bool stop = false;
    if (server >= 0) {
      stop = relay(client, server);
      ::close(server);
    }
    ::close(client);
    if (stop) return;
  }
}

bool AnswerCuttingRelay::relay(int client, int server) {
  // The listener is watched for nothing but its shutdown (POLLHUP is always reported).
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener_, 0, 0}};
  char chunk[16384];
  std::string line;  // the client's line so far
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[2].revents != 0) return true;
    for (int from = 0; from < 2; ++from) {
      if (fds[from].revents == 0) continue;
      const ssize_t n = ::recv(fds[from].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      if (!send_all(fds[1 - from].fd, chunk, static_cast<size_t>(n))) return false;
      if (from != 0) continue;
      // The client's commands, line by line: one that holds the armed command is the last
      // this connection relays, and its answer is read from the server and dropped.
      line.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = line.find("\r\n")) != std::string::npos; line.erase(0, end + 2)) {
        const std::string command = armed();
        if (command.empty() || std::string_view(line).substr(0, end).find(command) == std::string_view::npos)
          continue;
        const std::string tag = line.substr(0, line.find(' '));
        (void)read_until_tagged(server, tag);
        std::lock_guard lock(mutex_);
        command_.clear();
        ++cuts_;
        return false;
      }
    }
  }
}

}  // namespace wrenbox_core::testing
