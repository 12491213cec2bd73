#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wrenbox_core/error.h"
#include "wrenbox_core/net/stop.h"

namespace wrenbox_core::net {

// How a mail connection is secured.
enum class Security {
  none,      // cleartext throughout
  implicit,  // TLS from the first byte (IMAPS, SMTPS)
  starttls,  // cleartext greeting, then upgraded on the protocol's command
};

// Bounds on what one peer can make a connection hold or wait for. Real servers stay far
// below them; a hostile or broken one meets them and loses the connection.
//
// The largest literal (one whole message) a server may announce.
inline constexpr size_t kMaxLiteralBytes = size_t{256} << 20;
// The longest response line (without literals); a UID SEARCH of a mailbox with a million
// messages still fits.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;
// An operation's time budget grows by one second for every this many bytes moved, so a
// large message on a slow link completes while a drip of a few bytes does not.
inline constexpr uint64_t kMinTransferRate = 16 * 1024;
// Decompressed bytes of one operation (start_operation) may exceed this many times the
// compressed bytes it received, plus the allowance below; past that the stream is a
// decompression bomb.
inline constexpr uint64_t kMaxInflateRatio = 100;
inline constexpr uint64_t kInflateAllowance = uint64_t{8} << 20;

// One connection to a mail server: TCP, optionally TLS (OpenSSL, certificates checked
// against the system trust store and the host name, never accepted when invalid), and
// optionally COMPRESS=DEFLATE (raw deflate both ways). Every wait on the network — connect,
// handshake, read, write — is bounded by the time-out, so a server that stops answering
// fails the operation instead of hanging it. Between start_operation and finish_operation
// the waits also share one deadline (the time-out, extended by the bytes moved at
// kMinTransferRate), so a peer that drips a byte now and then cannot hold a command for
// longer than that. A stop of the program (stop_mail_work, net/stop.h) wakes every wait.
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
  Result<std::string> read_line(size_t max_length = kMaxLineBytes);
  // Exactly count bytes, read in chunks as they arrive (the buffer grows with what came,
  // not with what was announced).
  Result<std::string> read_exact(size_t count);
  // Writes all bytes (compressed and flushed when deflate is on).
  Status write(std::string_view bytes);

  // One command's worth of exchanges: from here on every wait ends by the operation's
  // deadline, the time-out plus one second per kMinTransferRate bytes moved since.
  void start_operation();
  void finish_operation();

  // The time-out of every wait from now on, for a step that may rightly take longer than
  // the others; a must-finish step of a stopping program still gets only the stop's grace.
  // Zero goes back to the time-out given to connect.
  void set_timeout(std::chrono::seconds timeout);

  // Marks the steps whose outcome must be known to keep a queue truthful (an SMTP server's
  // answer to a transmitted message, a change on an IMAP server): a stop of the program
  // (net/stop.h) lets them run on for at most its grace.
  void set_must_finish(bool must_finish);

  bool is_tls() const;
  bool is_compressed() const;
  const std::string& host() const;

 private:
  struct Impl;
  explicit MailStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenbox_core::net
