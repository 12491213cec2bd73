// A relay that delays every chunk, for benchmarks of a link with a round trip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"

namespace wrenbox_bench {

// A TCP relay on loopback in front of a port of the test servers that holds every chunk
// it reads for a fixed delay before writing it on, in each direction, in order: a link
// with a round trip of twice the delay and the loopback's bandwidth, or with the given
// bandwidth in each direction (bytes per second, 0 for no limit).
class DelayRelay {
 public:
  DelayRelay(uint16_t target_port, std::chrono::milliseconds delay, uint64_t bytes_per_second = 0)
      : target_port_(target_port), delay_(delay), bytes_per_second_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(listener_);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  ~DelayRelay() {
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
  // Times a client spoke after it had heard from the server (its first words on each
  // connection included): the turns of the conversation, each costing one round trip
  // unless the client had sent on without waiting. A pipelined command sent while
  // answers stream in counts too, without costing a wait.
  uint64_t client_turns() const { return client_turns_; }

  // The server goes away: every connection is cut, and a new one is taken and closed at
  // once, as a client finds a server that is down, until restore().
  void cut_off() {
    std::lock_guard lock(mutex_);
    away_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // The server is back: connections are relayed again, and first_reach() tells when the
  // first of them reached it.
  void restore() {
    std::lock_guard lock(mutex_);
    away_ = false;
    first_reach_.reset();
  }
  std::optional<std::chrono::steady_clock::time_point> first_reach() const {
    std::lock_guard lock(mutex_);
    return first_reach_;
  }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the reading side ended
  };
  struct Pipe {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Chunk> chunks;
  };

  void accept_connections() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (std::lock_guard lock(mutex_); away_) {
        ::close(client);
        continue;
      }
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
      // A delay line passes on each chunk when due: never held back by Nagle's algorithm
      // for an acknowledgement of the chunk before it.
      for (int fd : {client, server}) {
        const int no_delay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      }
      std::lock_guard lock(mutex_);
      if (!first_reach_) first_reach_ = std::chrono::steady_clock::now();
      sockets_.push_back(client);
      sockets_.push_back(server);
      auto heard = std::make_shared<std::atomic<bool>>(true);
      forward(client, server, heard, true);
      forward(server, client, heard, false);
    }
  }

  // Two threads per direction: one reads and stamps chunks, one writes them when due.
  // `heard` is set when the server's bytes reach the client and cleared when the client
  // speaks again.
  void forward(int from, int to, std::shared_ptr<std::atomic<bool>> heard, bool from_client) {
    auto pipe = std::make_shared<Pipe>();
    pumps_.emplace_back([this, pipe, from, heard, from_client] {
      char buffer[65536];
      while (true) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (from_client && got > 0 && heard->exchange(false)) ++client_turns_;
        std::lock_guard lock(pipe->mutex);
        pipe->chunks.push_back({std::chrono::steady_clock::now() + delay_, got > 0 ? std::string(buffer, got) : std::string()});
        pipe->arrived.notify_one();
        if (got <= 0) return;
      }
    });
    pumps_.emplace_back([this, pipe, to, heard, from_client] {
      // When the link has carried what went before; a chunk leaves when it is due and the
      // link is free, and holds the link for its size at the link's bandwidth.
      auto link_free = std::chrono::steady_clock::time_point();
      while (true) {
        Chunk chunk;
        {
          std::unique_lock lock(pipe->mutex);
          pipe->arrived.wait(lock, [&] { return !pipe->chunks.empty(); });
          chunk = std::move(pipe->chunks.front());
          pipe->chunks.pop_front();
        }
        const auto departure = std::max(chunk.due, link_free);
        std::this_thread::sleep_until(departure);
        if (bytes_per_second_ > 0)
          link_free = departure + std::chrono::microseconds(chunk.bytes.size() * 1000000 / bytes_per_second_);
        if (chunk.bytes.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (size_t sent = 0; sent < chunk.bytes.size();) {
          const ssize_t wrote = ::send(to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
          if (wrote <= 0) return;
          sent += static_cast<size_t>(wrote);
        }
        if (!from_client) *heard = true;
      }
    });
  }

  uint16_t target_port_;
  std::chrono::milliseconds delay_;
  uint64_t bytes_per_second_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards sockets_, pumps_, away_ and first_reach_ while the acceptor runs
  std::vector<int> sockets_;
  bool away_ = false;
  std::optional<std::chrono::steady_clock::time_point> first_reach_;
  std::vector<std::thread> pumps_;
  std::atomic<uint64_t> client_turns_{0};
};

}  // namespace wrenbox_bench
