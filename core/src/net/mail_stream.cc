#include "wrenbox_core/net/mail_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>

#include "address_lookup.h"

namespace wrenbox_core::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDefaultTimeout{30};

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// What ended a wait on a socket.
enum class Woken { ready, stopped, timed_out };

// Waits until the socket is ready for the given events, the stop's event descriptor
// (stop_fd, -1 for none) is readable, or the time passes.
Result<Woken> wait_for(int fd, short events, int stop_fd, std::chrono::milliseconds timeout) {
  pollfd entries[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t count = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int ready = ::poll(entries, count, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
    if (ready > 0) return entries[0].revents != 0 ? Woken::ready : Woken::stopped;
    if (ready == 0) return Woken::timed_out;
    if (errno != EINTR) return fail(fmt::format("Waiting for the network failed: {}", errno_text(errno)));
  }
}

std::unexpected<Error> timed_out(std::chrono::milliseconds after, std::string_view what) {
  // Whole seconds: a budget stretched by a few bytes is still the configured time-out.
  return fail(fmt::format("Timed out after {} s while {}", std::max<int64_t>((after.count() + 500) / 1000, 1), what));
}

// Every socket of the process's mail connections and the stop (net/stop.h), so that a
// stopping program can reach them from another thread. A socket leaves the map before it
// is closed, so its number is never shut down after it was reused.
struct OpenSockets {
  std::mutex mutex;  // guards every field but stop_fd
  std::map<int, bool> must_finish;  // socket -> in a step that must run to its end
  std::optional<Clock::time_point> stopped_at;
  std::chrono::milliseconds grace{kDefaultStopGrace};
  // Readable from the stop on, for good: every wait polls it beside its socket, so a
  // wait already running wakes at the stop. Never read, never closed.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

OpenSockets& open_sockets() {
  static OpenSockets instance;
  return instance;
}

// Registers a new socket; false (and the socket closed) when the process is stopping.
bool register_socket(int fd) {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  if (sockets.stopped_at) {
    ::close(fd);
    return false;
  }
  sockets.must_finish[fd] = false;
  return true;
}

void close_socket(int fd) {
  {
    auto& sockets = open_sockets();
    std::lock_guard lock(sockets.mutex);
    sockets.must_finish.erase(fd);
  }
  ::close(fd);
}

void mark_must_finish(int fd, bool value) {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  if (auto found = sockets.must_finish.find(fd); found != sockets.must_finish.end()) found->second = value;
}

// Where a socket stands with the stop.
struct StopOfSocket {
  bool stopped = false;
  bool must_finish = false;
  Clock::time_point grace_ends;  // when stopped and must_finish
  int stop_fd = -1;              // to poll while not stopped
};

StopOfSocket stop_of(int fd) {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  if (!sockets.stopped_at)
    return {.stopped = false, .must_finish = false, .grace_ends = {}, .stop_fd = sockets.stop_fd};
  auto found = sockets.must_finish.find(fd);
  const bool must_finish = found != sockets.must_finish.end() && found->second;
  return {.stopped = true,
          .must_finish = must_finish,
          .grace_ends = *sockets.stopped_at + sockets.grace,
          .stop_fd = -1};
}

bool streams_cancelled() {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  return sockets.stopped_at.has_value();
}

constexpr std::string_view kCancelledText = "The connection was cancelled because the program is stopping";

std::unexpected<Error> connection_closed() {
  return fail(std::string(streams_cancelled() ? kCancelledText : "Connection closed by the server"));
}

// A failure of the connection itself (not of what was asked over it): the caller may
// wait for the server and try again without counting it against the request.
std::unexpected<Error> out_of_reach(Error error) {
  return fail(std::move(error).with_kind(Error::Kind::kUnreachable));
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

struct MailStream::Impl {
  int fd = -1;
  std::string host;
  std::chrono::milliseconds timeout{kDefaultTimeout};
  std::chrono::milliseconds connect_timeout{kDefaultTimeout};  // what set_timeout(0) restores
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool deflate = false;
  z_stream inflater{};
  z_stream deflater{};
  std::string input;       // decoded bytes not yet handed out
  size_t input_start = 0;  // first unread byte of input
  // The operation in progress (start_operation): when it began and the bytes moved since.
  std::optional<Clock::time_point> operation_start;
  uint64_t operation_bytes = 0;
  // The inflater's totals when the operation began: the expansion bound counts one
  // operation's bytes, so a long session of very repetitive (but honest) mail is never
  // taken for a bomb, while one command still cannot expand without bound.
  uint64_t inflated_in_before = 0;
  uint64_t inflated_out_before = 0;

  ~Impl() {
    if (deflate) {
      inflateEnd(&inflater);
      deflateEnd(&deflater);
    }
    if (ssl) SSL_shutdown(ssl.get());  // best effort close_notify, never waited for
    ssl.reset();
    if (fd >= 0) close_socket(fd);
  }

  // Waits for the socket within the time-out and the operation's deadline, and after a
  // stop within its grace (a must-finish step) or not at all (any other).
  Status wait(int socket, short events, std::string_view what) {
    for (;;) {
      enum class Bound { timeout, deadline, grace } bound = Bound::timeout;
      std::chrono::milliseconds limit = timeout;
      std::chrono::milliseconds budget{0};
      const StopOfSocket stop = stop_of(socket);
      if (stop.stopped) {
        if (!stop.must_finish) return fail(std::string(kCancelledText));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop.grace_ends - Clock::now());
        if (left.count() <= 0) return stopped_unanswered(what);
        if (left < limit) {
          limit = left;
          bound = Bound::grace;
        }
      }
      if (operation_start) {
        budget = timeout + std::chrono::milliseconds(operation_bytes * 1000 / kMinTransferRate);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*operation_start + budget - Clock::now());
        if (left.count() <= 0) return timed_out(budget, what);
        if (left < limit) {
          limit = left;
          bound = Bound::deadline;
        }
      }
      auto woken = wait_for(socket, events, stop.stop_fd, limit);
      if (!woken) return std::unexpected(woken.error());
      switch (*woken) {
        case Woken::ready:
          return {};
        case Woken::stopped:
          continue;  // the program is stopping: this wait comes under the stop's bounds
        case Woken::timed_out:
          if (bound == Bound::grace) return stopped_unanswered(what);
          return timed_out(bound == Bound::deadline ? budget : timeout, what);
      }
    }
  }

  static std::unexpected<Error> stopped_unanswered(std::string_view what) {
    return fail(fmt::format("{} (while {})", kStoppedUnansweredText, what));
  }

  Status connect_tcp(uint16_t port) {
    auto found = look_up_addresses(host, port, kCancelledText);
    if (!found) return fail(std::move(found.error()));
    std::string last_error = "no address";
    for (addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (s < 0) {
        last_error = errno_text(errno);
        continue;
      }
      if (!register_socket(s)) return fail(std::string(kCancelledText));
      if (::connect(s, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
        auto ready = wait(s, POLLOUT, "connecting");
        int error = 0;
        socklen_t length = sizeof error;
        if (ready && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          // Pipelined commands go out at once: with Nagle's algorithm a command written
          // while the one before is unacknowledged waits for that acknowledgement, which
          // the server delays until it answers, and the pipeline costs a round trip a
          // command. Best effort: without it the stream still works.
          const int no_delay = 1;
          (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
          fd = s;
          return {};
        }
        last_error = ready ? errno_text(error) : ready.error().message();
      } else {
        last_error = errno_text(errno);
      }
      close_socket(s);
    }
    return fail(fmt::format("Connecting to {}:{} failed: {}", host, port, last_error));
  }

  // Drives one OpenSSL call that may need the socket readable or writable.
  template <typename Call>
  Result<int> ssl_io(Call call, std::string_view what) {
    for (;;) {
      ERR_clear_error();
      int rc = call();
      if (rc > 0) return rc;
      int error = SSL_get_error(ssl.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        auto ready = wait(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, what);
        if (!ready) return std::unexpected(ready.error());
        continue;
      }
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer closed without notify
      return fail(fmt::format("TLS error while {}: {}", what, openssl_error_text()));
    }
  }

  Status handshake() {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("Creating TLS context failed: " + openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return fail("Loading the system trust store failed: " + openssl_error_text());
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail("Creating TLS session failed: " + openssl_error_text());
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
        return fail("Setting the TLS peer address failed");
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return fail("Setting the TLS peer name failed");
    }
    auto done = ssl_io([&] { return SSL_connect(ssl.get()); }, "negotiating TLS");
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      return fail(fmt::format("TLS certificate of {} rejected: {}", host, X509_verify_cert_error_string(verify)));
    if (!done) return fail(fmt::format("TLS handshake with {} failed: {}", host, done.error().message()));
    if (*done == 0) return fail(fmt::format("TLS handshake with {} failed: connection closed", host));
    return {};
  }

  // Reads whatever the transport has (at least one byte), before decompression.
  Result<std::string> read_transport() {
    char buffer[16384];
    if (ssl) {
      auto n = ssl_io([&] { return SSL_read(ssl.get(), buffer, sizeof buffer); }, "reading");
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return connection_closed();
      operation_bytes += *n;
      return std::string(buffer, *n);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        operation_bytes += n;
        return std::string(buffer, n);
      }
      if (n == 0) return connection_closed();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("Reading from the server failed: " + errno_text(errno));
      if (auto ready = wait(fd, POLLIN, "reading"); !ready) return std::unexpected(ready.error());
    }
  }

  Status write_transport(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl) {
        auto n = ssl_io([&] { return SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())); },
                        "writing");
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return connection_closed();
        operation_bytes += *n;
        bytes.remove_prefix(*n);
        continue;
      }
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        operation_bytes += n;
        bytes.remove_prefix(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ready = wait(fd, POLLOUT, "writing"); !ready) return ready;
      } else {
        if (streams_cancelled()) return fail(std::string(kCancelledText));
        return fail("Writing to the server failed: " + errno_text(errno));
      }
    }
    return {};
  }

  // A write whose failure means the connection is lost.
  Status transport_write(std::string_view bytes) {
    if (auto written = write_transport(bytes); !written) return out_of_reach(std::move(written.error()));
    return {};
  }

  // Appends transport bytes to input, decompressing them when deflate is on.
  Status absorb(std::string_view raw) {
    if (!deflate) {
      input += raw;
      return {};
    }
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    inflater.avail_in = static_cast<uInt>(raw.size());
    while (inflater.avail_in > 0) {
      char out[32768];
      inflater.next_out = reinterpret_cast<Bytef*>(out);
      inflater.avail_out = sizeof out;
      int rc = inflate(&inflater, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return fail("Decompressing server data failed");
      const uint64_t in = inflater.total_in - inflated_in_before;
      const uint64_t out_bytes = inflater.total_out - inflated_out_before;
      if (out_bytes > kMaxInflateRatio * in + kInflateAllowance)
        return fail(fmt::format("The server's compressed data expands more than {}-fold ({} bytes from {}); "
                                "refusing it as a decompression bomb",
                                kMaxInflateRatio, out_bytes, in));
      input.append(out, sizeof out - inflater.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && inflater.avail_out != 0) break;
    }
    return {};
  }

  // Appends at least one decoded byte to input.
  Status fill() {
    if (input_start > 0 && input_start == input.size()) {
      input.clear();
      input_start = 0;
    }
    size_t before = input.size();
    while (input.size() == before) {
      auto raw = read_transport();
      if (!raw) return out_of_reach(std::move(raw.error()));
      if (auto decoded = absorb(*raw); !decoded) return decoded;
    }
    return {};
  }
};

MailStream::MailStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
MailStream::~MailStream() = default;

Result<MailStream> MailStream::connect(const std::string& host, uint16_t port, Security security,
                                       std::chrono::seconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  if (timeout.count() > 0) impl->timeout = timeout;
  impl->connect_timeout = impl->timeout;
  if (auto connected = impl->connect_tcp(port); !connected) return out_of_reach(std::move(connected.error()));
  MailStream stream(std::move(impl));
  if (security == Security::implicit) {
    if (auto secured = stream.start_tls(); !secured) return std::unexpected(secured.error());
  }
  return stream;
}

Status MailStream::start_tls() {
  impl_->input.clear();
  impl_->input_start = 0;
  // The handshake is one operation: a peer that drips its certificate cannot stretch it.
  bool own_operation = !impl_->operation_start;
  if (own_operation) start_operation();
  auto secured = impl_->handshake();
  if (own_operation) finish_operation();
  if (!secured) return out_of_reach(std::move(secured.error()));
  return {};
}

void MailStream::start_operation() {
  impl_->operation_start = Clock::now();
  impl_->operation_bytes = 0;
  impl_->inflated_in_before = impl_->inflater.total_in;
  impl_->inflated_out_before = impl_->inflater.total_out;
}

void MailStream::finish_operation() { impl_->operation_start.reset(); }

void MailStream::set_timeout(std::chrono::seconds timeout) {
  impl_->timeout = timeout.count() > 0 ? std::chrono::milliseconds(timeout) : impl_->connect_timeout;
}

Status MailStream::start_deflate() {
  if (impl_->deflate) return {};
  if (inflateInit2(&impl_->inflater, -15) != Z_OK) return fail("Starting decompression failed");
  if (deflateInit2(&impl_->deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    inflateEnd(&impl_->inflater);
    return fail("Starting compression failed");
  }
  impl_->deflate = true;
  // Whatever arrived after the reply that switched compression on is already compressed.
  std::string pending = impl_->input.substr(impl_->input_start);
  impl_->input.clear();
  impl_->input_start = 0;
  return impl_->absorb(pending);
}

Result<std::string> MailStream::read_line(size_t max_length) {
  Impl& s = *impl_;
  size_t scanned = s.input_start;
  for (;;) {
    size_t newline = s.input.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = s.input.substr(s.input_start, newline + 1 - s.input_start);
      s.input_start = newline + 1;
      return line;
    }
    if (s.input.size() - s.input_start > max_length) return fail("Server sent a line that is too long");
    scanned = s.input.size() - s.input_start;
    if (s.input_start > 0) {
      s.input.erase(0, s.input_start);
      s.input_start = 0;
    }
    if (auto more = s.fill(); !more) return std::unexpected(more.error());
  }
}

Result<std::string> MailStream::read_exact(size_t count) {
  Impl& s = *impl_;
  std::string out;
  out.reserve(std::min<size_t>(count, 64 * 1024));
  while (out.size() < count) {
    if (s.input_start == s.input.size()) {
      if (auto more = s.fill(); !more) return std::unexpected(more.error());
    }
    size_t take = std::min(count - out.size(), s.input.size() - s.input_start);
    out.append(s.input, s.input_start, take);
    s.input_start += take;
  }
  return out;
}

Status MailStream::write(std::string_view bytes) {
  Impl& s = *impl_;
  if (!s.deflate) return s.transport_write(bytes);
  std::string compressed;
  s.deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.deflater.avail_in = static_cast<uInt>(bytes.size());
  do {
    char out[32768];
    s.deflater.next_out = reinterpret_cast<Bytef*>(out);
    s.deflater.avail_out = sizeof out;
    if (deflate(&s.deflater, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return fail("Compressing data failed");
    compressed.append(out, sizeof out - s.deflater.avail_out);
  } while (s.deflater.avail_out == 0);
  return s.transport_write(compressed);
}

void MailStream::set_must_finish(bool must_finish) {
  if (impl_->fd >= 0) mark_must_finish(impl_->fd, must_finish);
}

void stop_mail_work(std::chrono::milliseconds grace) {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  if (sockets.stopped_at) return;
  sockets.stopped_at = Clock::now();
  sockets.grace = grace;
  for (const auto& [fd, must_finish] : sockets.must_finish)
    if (!must_finish) ::shutdown(fd, SHUT_RDWR);
  // Wakes every wait already running, the must-finish ones included: they now count
  // their grace, whatever time-out they were waiting out.
  const uint64_t one = 1;
  if (sockets.stop_fd >= 0) (void)!::write(sockets.stop_fd, &one, sizeof one);
}

bool wait_for_stop(std::chrono::milliseconds limit) {
  const int stop_fd = stop_event_fd();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (streams_cancelled()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{stop_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return streams_cancelled();
  }
}

std::optional<std::chrono::milliseconds> grace_left() {
  auto& sockets = open_sockets();
  std::lock_guard lock(sockets.mutex);
  if (!sockets.stopped_at) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*sockets.stopped_at + sockets.grace - Clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

int stop_event_fd() { return open_sockets().stop_fd; }

bool MailStream::is_tls() const { return impl_->ssl != nullptr; }
bool MailStream::is_compressed() const { return impl_->deflate; }
const std::string& MailStream::host() const { return impl_->host; }

}  // namespace wrenbox_core::net
