/*
 * One thread accepts clients, and every accepted client gets a thread of its own that polls the
 * client's and the server's sockets. That thread cuts the bytes of both sides into CRLF lines and
 * lets the script decide what becomes of them. When either side closes or fails, it shuts both
 * sockets down but closes neither: descriptors stay in open_ until the destructor, whose shutdown
 * calls also end relays still waiting in poll.
 */
#include "support/scripted_imap_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the rest is tried again; MSG_NOSIGNAL makes a peer
    // that hung up a false return instead of a SIGPIPE that would kill the test.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The size of the literal a line announces at its end ("{12}" or "{12+}"), if any.
size_t literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return 0;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return 0;
  // For "{12+}" with open at 0 this takes 5 - 0 - 2 = 3 characters, "12+", and the next line
  // leaves "12".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  size_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The digits must fill the braces: "{12x}" stops at the x and an overflowing number sets an
  // error, and both count as no literal.
  return error == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

}  // namespace

ScriptedImapRelay::ScriptedImapRelay(uint16_t server_port, Script script)
    : server_port_(server_port), script_(std::move(script)) {
  const LoopbackSocket listening = listen_on_loopback(16);
  listener_ = listening.fd;
  port_ = listening.port;
  accepting_ = std::thread([this] { accept_loop(); });
}

ScriptedImapRelay::~ScriptedImapRelay() {
  ::shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  for (auto& relay : relays_) relay.join();
  for (int fd : open_) ::close(fd);
}

void ScriptedImapRelay::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void ScriptedImapRelay::relay(int client) {
  const int server = connect_to_loopback(server_port_);
  if (server < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    open_.push_back(server);
  }
  std::string from_client;
  std::string from_server;
  size_t literal_left = 0;  // bytes of a client's literal still to pass unread
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[65536];
  bool open = true;
  while (open && ::poll(fds, 2, -1) >= 0) {
    if (fds[0].revents) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      open = n > 0;
      if (open) from_client.append(buffer, static_cast<size_t>(n));
      while (open && !from_client.empty()) {
        if (literal_left > 0) {
          // A literal may arrive over several reads: with 10 bytes left and 4 buffered, 4 go on
          // now and 6 stay due.
          const size_t take = std::min(literal_left, from_client.size());
          open = write_all(server, std::string_view(from_client).substr(0, take));
          from_client.erase(0, take);
          literal_left -= take;
          continue;
        }
        const size_t end = from_client.find("\r\n");
        // A line still without its CRLF waits in from_client for the next read.
        if (end == std::string::npos) break;
        const std::string line = from_client.substr(0, end);
        from_client.erase(0, end + 2);
        literal_left = literal_size(line);
        const size_t space = line.find(' ');
        std::optional<std::string> answer;
        if (space != std::string::npos && literal_left == 0 && script_.answer)
          answer = script_.answer(std::string_view(line).substr(space + 1));
        // An answered command never reaches the server: for "A7 NOOP" the script is given "NOOP",
        // and its "NO later" goes to the client as "A7 NO later".
        open = answer ? write_all(client, line.substr(0, space) + " " + *answer + "\r\n")
                      : write_all(server, line + "\r\n");
      }
    }
    if (open && fds[1].revents) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      open = n > 0;
      if (open) from_server.append(buffer, static_cast<size_t>(n));
      // Whole lines only (a literal's lines pass as lines too): the script sees one line.
      for (size_t end; open && (end = from_server.find("\r\n")) != std::string::npos;) {
        std::optional<std::string> line = from_server.substr(0, end);
        from_server.erase(0, end + 2);
        if (script_.rewrite) line = script_.rewrite(*line);
        if (line) open = write_all(client, *line + "\r\n");
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace wrenbox_core::testing
