#include "support/answer_cutting_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {
namespace {

// Reads from fd until a line starting with `tag` and a space has come whole, or the peer
// goes.
void read_until_tagged(int fd, const std::string& tag) {
  std::string seen;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    seen.append(chunk, static_cast<size_t>(n));
    for (size_t start = 0, end; (end = seen.find("\r\n", start)) != std::string::npos; start = end + 2)
      if (seen.compare(start, tag.size() + 1, tag + " ") == 0) return;
  }
}

}  // namespace

AnswerCuttingRelay::AnswerCuttingRelay(uint16_t server_port) {
  const auto listening = listen_on_loopback(8);
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this, server_port] { serve(server_port); });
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

void AnswerCuttingRelay::serve(uint16_t server_port) {
  relay_connections(listener_, server_port, [this] {
    // The client's commands, line by line: one that holds the armed command is the last
    // the connection relays, and its answer is read from the server and dropped.
    return [this, line = std::string()](int server, std::string_view bytes) mutable {
      line.append(bytes);
      for (size_t end; (end = line.find("\r\n")) != std::string::npos; line.erase(0, end + 2)) {
        std::unique_lock lock(mutex_);
        if (command_.empty() || std::string_view(line).substr(0, end).find(command_) == std::string_view::npos)
          continue;
        command_.clear();
        lock.unlock();
        read_until_tagged(server, line.substr(0, line.find(' ')));
        lock.lock();
        ++cuts_;
        return false;
      }
      return true;
    };
  });
}

}  // namespace wrenbox_core::testing
