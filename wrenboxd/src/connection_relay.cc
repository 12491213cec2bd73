#include "connection_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "frame_guard.h"

namespace wrenboxd {
namespace {

using wrenbox_core::UniqueFd;

// A direction stops reading while this much waits to be written to the other side.
constexpr std::size_t kHighWater = 1024 * 1024;
// How long a stopping relay still tries to hand gRPC's last bytes to a slow client.
constexpr std::chrono::milliseconds kStopFlushPatience{2000};

// Bytes waiting to be written to one socket.
class Outbox {
 public:
  std::string& buffer() { return bytes_; }
  bool empty() const { return bytes_.size() == sent_; }
  std::size_t size() const { return bytes_.size() - sent_; }

  // Writes what the socket takes now; false on a failure other than a full socket.
  bool write_to(int fd) {
    while (!empty()) {
      const ssize_t n = ::send(fd, bytes_.data() + sent_, size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      sent_ += static_cast<std::size_t>(n);
    }
    bytes_.clear();
    sent_ = 0;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t sent_ = 0;
};

enum class ReadOutcome { data, would_block, closed };

ReadOutcome read_some(int fd, char* buffer, std::size_t size, std::size_t& got) {
  const ssize_t n = ::recv(fd, buffer, size, 0);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return ReadOutcome::data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadOutcome::would_block;
  return ReadOutcome::closed;  // end of stream or a failed socket
}

class Relay {
 public:
  Relay(UniqueFd client, UniqueFd server) : client_(std::move(client)), server_(std::move(server)) {}

  void run(int stop_fd) {
    while (true) {
      // A client that has closed and has nothing to receive is not watched: its hang-up
      // would wake every poll.
      const bool watch_client = !client_closed_ || !to_client_.empty();
      pollfd fds[3] = {
          {watch_client ? client_.get() : -1,
           events(!client_closed_ && to_server_.size() < kHighWater, !to_client_.empty()), 0},
          {server_.get(), events(to_client_.size() < kHighWater, !to_server_.empty()), 0},
          {stop_fd, POLLIN, 0},
      };
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) {
        finish_after_stop();
        return;
      }
      if (fds[0].revents != 0 && !client_closed_ && !read_client()) return;
      if (fds[1].revents != 0 && !read_server()) {
        flush_to_client(kStopFlushPatience);
        return;
      }
      if (!to_server_.write_to(server_.get()) || !to_client_.write_to(client_.get())) return;
      // The client has said all it will: so tell gRPC, once its last bytes are through.
      if (client_closed_ && to_server_.empty() && !server_told_) {
        ::shutdown(server_.get(), SHUT_WR);
        server_told_ = true;
      }
    }
  }

 private:
  static short events(bool read, bool write) {
    return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  }

  bool read_client() {
    std::size_t got = 0;
    switch (read_some(client_.get(), buffer_, sizeof buffer_, got)) {
      case ReadOutcome::data:
        return guard_.from_client(std::string_view(buffer_, got), to_server_.buffer(), to_client_.buffer());
      case ReadOutcome::would_block:
        return true;
      case ReadOutcome::closed:
        client_closed_ = true;
        return true;
    }
    return false;
  }

  // False once gRPC's end is closed.
  bool read_server() {
    std::size_t got = 0;
    switch (read_some(server_.get(), buffer_, sizeof buffer_, got)) {
      case ReadOutcome::data:
        guard_.from_server(std::string_view(buffer_, got), to_client_.buffer());
        return true;
      case ReadOutcome::would_block:
        return true;
      case ReadOutcome::closed:
        return false;
    }
    return false;
  }

  // Takes what gRPC has written already, without waiting for more, and passes it on.
  void finish_after_stop() {
    while (true) {
      std::size_t got = 0;
      if (read_some(server_.get(), buffer_, sizeof buffer_, got) != ReadOutcome::data) break;
      guard_.from_server(std::string_view(buffer_, got), to_client_.buffer());
    }
    flush_to_client(kStopFlushPatience);
  }

  void flush_to_client(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!to_client_.empty() && to_client_.write_to(client_.get())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || to_client_.empty()) break;
      pollfd fd{client_.get(), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    }
  }

  UniqueFd client_;
  UniqueFd server_;
  FrameGuard guard_;
  Outbox to_server_;
  Outbox to_client_;
  bool client_closed_ = false;
  bool server_told_ = false;
  char buffer_[64 * 1024];
};

}  // namespace

void relay_connection(UniqueFd client, UniqueFd server, int stop_fd) {
  Relay(std::move(client), std::move(server)).run(stop_fd);
}

}  // namespace wrenboxd
