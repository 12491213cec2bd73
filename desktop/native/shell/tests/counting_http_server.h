#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenbox_desktop_lib::testing {

// A web server on loopback that notes the path of every request it gets, in order,
// before it answers: a 1x1 GIF for a path ending in ".gif", a small style sheet for
// ".css", 404 for anything else. The paths also go to a file, one per line and replaced
// whole on each request, so that a page can read them through the shell's test hook.
// Because a request is noted before its answer leaves, a page that has seen all its
// loads settle knows that each one that reached the server is in the list.
//
// Thread safety: paths() may be called from any thread; the server runs its own.
class CountingHttpServer {
 public:
  explicit CountingHttpServer(std::filesystem::path log_file) : log_file_(std::move(log_file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    write_log();
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingHttpServer() {
    if (thread_.joinable()) {
      [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  CountingHttpServer(const CountingHttpServer&) = delete;
  CountingHttpServer& operator=(const CountingHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) continue;
      if (waiting[1].revents != 0) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) answer(client);
    }
  }

  // One request per connection: the answer closes it.
  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::read(client, buffer, sizeof(buffer));
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    const std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    if (!path.empty()) note(path);
    std::string response = response_for(path);
    for (size_t sent = 0; sent < response.size();) {
      ssize_t put = ::write(client, response.data() + sent, response.size() - sent);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    ::close(client);
  }

  static std::string response_for(const std::string& path) {
    static const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                                  "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                  43);
    std::string type = "text/plain", status = "404 Not Found", body;
    if (path.ends_with(".gif")) {
      type = "image/gif", status = "200 OK", body = kGif;
    } else if (path.ends_with(".css")) {
      type = "text/css", status = "200 OK", body = "p { margin: 0 }";
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  }

  void note(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    write_log();
  }

  // Called with the mutex held (or before the thread starts).
  void write_log() const {
    const auto partial = std::filesystem::path(log_file_.string() + ".part");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      for (const auto& path : paths_) out << path << '\n';
    }
    std::filesystem::rename(partial, log_file_);
  }

  std::filesystem::path log_file_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace wrenbox_desktop_lib::testing
