#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"

namespace wrenbox_core::net {

// How a mail connection is secured.
enum class Security {
  none,      // cleartext throughout
  implicit,  // TLS from the first byte (IMAPS, SMTPS)
  starttls,  // cleartext greeting, then upgraded on the protocol's command
};

// One connection to a mail server: TCP, optionally TLS (OpenSSL, certificates checked
// against the system trust store and the host name, never accepted when invalid), and
// optionally COMPRESS=DEFLATE (raw deflate both ways). Every wait on the network — connect,
// handshake, read, write — is bounded by the time-out, so a server that stops answering
// fails the operation instead of hanging it.
//
// Reads are buffered: read_line and read_exact serve from what has already arrived.
// start_tls drops whatever was buffered before the handshake, because a man in the middle
// could have injected it into the cleartext stream.
//
// Thread safety: none; one thread uses a stream at a time. Movable, not copyable; the
// destructor closes the connection.
class MailStream {
 public:
  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;
  ~MailStream();

  // Connects to host:port (every address the name resolves to, in order). With
  // Security::implicit the TLS handshake runs before this returns. A zero time-out means
  // the default of 30 seconds.
  static Result<MailStream> connect(const std::string& host, uint16_t port, Security security,
                                    std::chrono::seconds timeout);

  // Upgrades the cleartext connection to TLS, verifying the certificate for the host name
  // given to connect. Buffered cleartext input is discarded.
  Status start_tls();
  // From now on both directions are raw deflate streams (window bits -15).
  Status start_deflate();

  // One line including its CRLF (or bare LF). Fails when the peer closes first or the
  // line grows beyond max_length bytes.
  Result<std::string> read_line(size_t max_length = 1 << 20);
  // Exactly count bytes.
  Result<std::string> read_exact(size_t count);
  // Writes all bytes (compressed and flushed when deflate is on).
  Status write(std::string_view bytes);

  bool is_tls() const;
  bool is_compressed() const;
  const std::string& host() const;

 private:
  struct Impl;
  explicit MailStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenbox_core::net
