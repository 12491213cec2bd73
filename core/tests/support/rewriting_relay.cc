/*
 * Stands between an IMAP client and a server on loopback so that a test can refuse chosen commands
 * and alter or drop reply lines. One thread accepts connections and starts a further thread for
 * each, which polls both sockets and cuts both directions into lines and literal bytes. A refused
 * command goes to the server as a NOOP with the same tag, and the reply to that tag gets the
 * refusal's text. The mutex covers the list of open sockets and the list of relay threads, which
 * the accepting thread adds to.
 */
#include "support/rewriting_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "support/loopback_listener.h"

namespace wrenbox_core::testing {
namespace {

// The size of the literal a line announces at its end ("{12}" or "{12+}"); 0 for none.
size_t announced_literal(std::string_view line) {
  if (!line.ends_with('}')) return 0;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return 0;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  size_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The whole text between the braces must be a number: "{12+}" gives 12, while "{}", "{a1}" or a
  // number too large for size_t gives 0.
  return ec == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

// One direction of an IMAP connection cut into whole lines (their CRLF left out) and the
// bytes of the literals they announce.
class LineStream {
 public:
  struct Piece {
    bool line = true;  // false: bytes of a literal
    std::string bytes;
  };

  void add(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole piece, if it came.
  std::optional<Piece> next() {
    if (literal_left_ > 0) {
      if (buffer_.empty()) return std::nullopt;
      // Literal bytes are passed on as they arrive, not collected first: if 5 bytes of a 12-byte
      // literal are here, they make one piece and 7 are left for later ones. Line ends inside them
      // are not looked at.
      const size_t size = std::min(literal_left_, buffer_.size());
      Piece piece{false, buffer_.substr(0, size)};
      buffer_.erase(0, size);
      literal_left_ -= size;
      return piece;
    }
    const size_t end = buffer_.find("\r\n");
    // A line whose CRLF is not complete stays in the buffer until more bytes are added.
    if (end == std::string::npos) return std::nullopt;
    Piece piece{true, buffer_.substr(0, end)};
    buffer_.erase(0, end + 2);
    literal_left_ = announced_literal(piece.bytes);
    return piece;
  }

 private:
  std::string buffer_;
  size_t literal_left_ = 0;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

RewritingRelay::RewritingRelay(uint16_t server_port, Refusal refusal, Rewrite rewrite)
    : refusal_(std::move(refusal)), rewrite_(std::move(rewrite)), server_port_(server_port) {
  const auto listening = listen_on_loopback(16);
  listener_ = listening.fd;
  port_ = listening.port;
  // The thread starts last because it uses listener_ at once.
  accepting_ = std::thread([this, server_port] { accept_connections(server_port); });
}

void RewritingRelay::away() {
  if (listener_ < 0) return;
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting the listener down wakes the blocked accept. The descriptor is closed only after the
  // join, so its number cannot be reused while the thread still accepts on it.
  accepting_.join();
  ::close(listener_);
  listener_ = -1;
  std::lock_guard lock(mutex_);
  // The connections are only shut down here; their threads may still be using the descriptors,
  // which the destructor closes.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void RewritingRelay::back() {
  if (listener_ >= 0) return;
  // Binds the port chosen at construction again, so clients can keep their settings.
  listen_again();
  accepting_ = std::thread([this] { accept_connections(server_port_); });
}

void RewritingRelay::listen_again() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // The connections ended by away() may still hold the port in TIME_WAIT.
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
    std::abort();
}

RewritingRelay::~RewritingRelay() {
  // A listener shut down ends the accept; a connection shut down ends its relay's poll.
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
  }
  std::lock_guard lock(mutex_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  for (auto& relay : relays_) relay.join();
  // Closing waits until the relay threads are joined, since they use these numbers until they
  // return.
  for (int fd : open_) ::close(fd);
}

void RewritingRelay::accept_connections(uint16_t server_port) {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    relays_.emplace_back([this, client, server_port] { relay(client, server_port); });
  }
}

void RewritingRelay::relay(int client, uint16_t server_port) {
  const int server = connect_to_loopback(server_port);
  if (server < 0) {
    ::shutdown(client, SHUT_RDWR);
    // The client's descriptor stays in open_, which leaves its closing to the destructor.
    return;
  }
  {
    std::lock_guard lock(mutex_);
    open_.push_back(server);
  }
  std::map<std::string, std::string> refusals;  // by the tag of the NOOP sent in the command's place
  LineStream from_client;
  LineStream from_server;
  // What the client sent, as the server gets it.
  auto to_server = [&](const LineStream::Piece& piece) {
    if (!piece.line) return send_all(server, piece.bytes);
    const std::string tag = piece.bytes.substr(0, piece.bytes.find(' '));
    // A command line that announces a literal is not offered for refusal: with a NOOP in its
    // place, the literal's bytes would reach the server as commands.
    if (auto refused = announced_literal(piece.bytes) == 0 && refusal_ ? refusal_(piece.bytes) : std::nullopt) {
      refusals[tag] = std::move(*refused);
      ++refused_;
      // For example "A7 STORE 1 ..." becomes "A7 NOOP"; the server's "A7 OK ..." then reaches the
      // client as "A7 " and the stored text.
      return send_all(server, tag + " NOOP\r\n");
    }
    return send_all(server, piece.bytes + "\r\n");
  };
  // What the server sent, as the client gets it.
  auto to_client = [&](LineStream::Piece piece) {
    if (!piece.line) return send_all(client, piece.bytes);
    const std::string tag = piece.bytes.substr(0, piece.bytes.find(' '));
    if (auto refused = refusals.find(tag); refused != refusals.end()) {
      piece.bytes = tag + " " + refused->second;
      // An entry serves one reply, so a tag used again later is not refused by it.
      refusals.erase(refused);
    } else if (rewrite_) {
      auto rewritten = rewrite_(std::move(piece.bytes));
      // No text from the rewrite drops the line; true keeps the connection going.
      if (!rewritten) return true;
      piece.bytes = std::move(*rewritten);
    }
    return send_all(client, piece.bytes + "\r\n");
  };
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char chunk[16384];
  for (bool open = true; open;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int from = 0; from < 2 && open; ++from) {
      if (fds[from].revents == 0) continue;
      const ssize_t n = ::recv(fds[from].fd, chunk, sizeof chunk, 0);
      // An end of stream or an error on either side ends the relay for both.
      open = n > 0;
      if (!open) break;
      LineStream& stream = from == 0 ? from_client : from_server;
      stream.add(std::string_view(chunk, static_cast<size_t>(n)));
      // One read may hold several lines, so whole pieces are taken until none is left; the
      // remainder waits in the stream.
      while (open) {
        auto piece = stream.next();
        if (!piece) break;
        open = from == 0 ? to_server(*piece) : to_client(std::move(*piece));
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace wrenbox_core::testing
