// A relay in front of a plain-text SMTP port that watches the moment a message is accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_port.h"

namespace wrenbox_bench {

// A TCP relay on loopback in front of a plain-text SMTP port that passes every byte on at
// once and notes, for each message, when it passed the server's acceptance of the message
// data ("250" after the data's closing dot) on to the client, and how long after that the
// client spoke next. The outbox flush says QUIT only once it has saved the message's
// outcome, so that gap is the window in which a stop sends the message again, seen from
// outside the program (plus the two wake-ups of the relay, some tens of microseconds).
//
// Thread safety: the public members may be called from any thread; mutex_ guards the
// watch's state. The acceptance time is one for all connections: one mail transaction at
// a time is timed.
class SmtpWatchRelay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SmtpWatchRelay(uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(listener_);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  ~SmtpWatchRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : pumps_) thread.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

  // Waits up to the limit for the next acceptance passed on after this call's count;
  // its moment, or nothing.
  std::optional<Clock::time_point> wait_for_acceptance(size_t seen_before, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return acceptances_ > seen_before; })) return std::nullopt;
    return accepted_at_;
  }
  size_t acceptances() {
    std::lock_guard lock(mutex_);
    return acceptances_;
  }
  // The gaps from an acceptance to the client's next bytes, in milliseconds, since the
  // last call.
  std::vector<double> take_gaps_ms() {
    std::lock_guard lock(mutex_);
    return std::exchange(gaps_ms_, {});
  }

 private:
  // What one connection's two pumps share: where its mail transaction stands.
  struct Transaction {
    bool awaiting_acceptance = false;  // the data's closing dot went to the server
    bool awaiting_next = false;        // its 250 went to the client
  };

  void accept_connections() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      auto transaction = std::make_shared<Transaction>();
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      pumps_.emplace_back([this, client, server, transaction] { pump(client, server, true, *transaction); });
      pumps_.emplace_back([this, client, server, transaction] { pump(server, client, false, *transaction); });
    }
  }

  static bool send_all(int to, const char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t wrote = ::send(to, data + sent, size - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<size_t>(wrote);
    }
    return true;
  }

  // Each moment is noted before the bytes are passed on, so the other side's answer always
  // finds it noted, however late this thread runs again.
  void pump(int from, int to, bool from_client, Transaction& transaction) {
    char buffer[65536];
    std::string tail;  // the client's last bytes, to find the data's closing dot
    while (true) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      const std::string_view chunk(buffer, static_cast<size_t>(got));
      {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (from_client) {
          if (transaction.awaiting_next) {
            gaps_ms_.push_back(std::chrono::duration<double, std::milli>(now - accepted_at_).count());
            transaction.awaiting_next = false;
          }
          tail += chunk;
          if (tail.size() > 5) tail.erase(0, tail.size() - 5);
          if (tail == "\r\n.\r\n") transaction.awaiting_acceptance = true;
        } else if (transaction.awaiting_acceptance) {
          transaction.awaiting_acceptance = false;
          if (chunk.starts_with("250")) {
            accepted_at_ = now;
            transaction.awaiting_next = true;
            ++acceptances_;
            changed_.notify_all();
          }
        }
      }
      if (!send_all(to, buffer, static_cast<size_t>(got))) return;
    }
  }

  uint16_t target_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> sockets_;        // guarded by mutex_
  std::vector<std::thread> pumps_;  // guarded by mutex_
  size_t acceptances_ = 0;
  Clock::time_point accepted_at_;
  std::vector<double> gaps_ms_;
};

}  // namespace wrenbox_bench
