#include "support/scripted_tls_front.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/loopback_listener.h"
#include "support/mail_servers.h"

namespace wrenbox_core::testing {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A socket closed at the end of its scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

ScriptedTlsFront::ScriptedTlsFront(const MailServers& servers, uint16_t peer_port, Ending ending)
    : certificate_file_(servers.root + "/tls/server.pem"),
      key_file_(servers.root + "/tls/server.key"),
      peer_port_(peer_port),
      ending_(ending) {
  const auto listening = listen_on_loopback(1);
  listener_ = listening.fd;
  port_ = listening.port;
  thread_ = std::thread([this] { serve(); });
}

ScriptedTlsFront::~ScriptedTlsFront() {
  // Shutting the listener down ends the front's polls (it is watched for that alone).
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void ScriptedTlsFront::serve() {
  pollfd entry{listener_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (entry.revents & POLLIN) == 0) return;
  Socket client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  if (client.fd() < 0) return;
  // A client that never finishes its handshake cannot hold the front (and the test) forever.
  timeval limit{20, 0};
  (void)setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certificate_file_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file_.c_str(), SSL_FILETYPE_PEM) != 1)
    std::abort();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), client.fd()) != 1) std::abort();
  if (SSL_accept(ssl.get()) != 1) return;
  Socket peer(connect_to_loopback(peer_port_));
  if (peer.fd() < 0) return;

  pollfd fds[3] = {{client.fd(), POLLIN, 0}, {peer.fd(), POLLIN, 0}, {listener_, 0, 0}};
  char chunk[16384];
  for (;;) {
    // Bytes already decrypted wait in the session, not on the socket.
    if (SSL_pending(ssl.get()) == 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
    } else {
      fds[0].revents = POLLIN;
      fds[1].revents = 0;
    }
    if (fds[0].revents != 0) {
      int n = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (n <= 0 || !send_all(peer.fd(), chunk, static_cast<size_t>(n))) return;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(peer.fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        if (SSL_write(ssl.get(), chunk, static_cast<int>(n)) != n) return;
        continue;
      }
      // The scripted peer is done: cut the client's connection under its TLS session.
      if (ending_ == Ending::kReset) {
        linger reset{1, 0};
        (void)setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      return;  // no SSL_shutdown: the session ends without close_notify
    }
  }
}

}  // namespace wrenbox_core::testing
