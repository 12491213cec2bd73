#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <thread>

#include "wrenbox_core/error.h"
#include "wrenbox_core/files.h"
#include "wrenbox_server/wrenbox.h"

namespace wrenbox_server {

// Serves the methods of wrenbox.v1.Wrenbox as gRPC over cleartext HTTP/2 (nghttp2's
// server session), on one thread for the I/O of every connection. The calls themselves
// run where the operations put them; an operation may answer on any thread.
//
// The request checks (RequestBody, the one place that holds them) are made on the
// request's bytes as they arrive: the path, the grpc-encoding, each message's compressed
// flag and length, its decoding, a body that ends inside a message or before any. A
// "grpc-timeout" gives the call a deadline; once it passes the call is answered
// DEADLINE_EXCEEDED.
//
// Request bytes are bounded for the process: the client's window is given back only as
// its bytes are let go (a message decoded, a request answered or gone) or while the bodies
// in progress hold less than kRequestBytesBudget, and a connection's share of that, so
// unfinished bodies cannot take more than the budget and a connection window each. The
// oldest body of a connection may always go on within the budget, so a client's requests
// are never stuck behind each other; when the bytes held back on newer ones would close the
// connection's window to it, the newest is answered RESOURCE_EXHAUSTED "Too many request
// bytes are in progress". The last kRequestBytesReserve of the budget is kept for
// connections holding less than kReserveShare of it, so clients that fill the rest with
// bodies they do not finish leave room for another's request; and a body that has not
// moved for the body time-out while its window was open is answered DEADLINE_EXCEEDED
// "The request's body stopped arriving", its bytes let go.
//
// Bounds per connection: at most kMaxConcurrentStreams requests at once, each holding at
// most one request message; header lists of at most kMaxHeaderListSize bytes (counted as
// HTTP/2 counts them), a larger one closing the connection; the connection's replies are
// held once, by their calls, and the client's bytes are not read while the socket does not
// take the connection's output, so a client that does not read stops being read. Bounds
// across connections are the Limits below.
//
// Thread safety: start() and stop() from one thread.
class Http2Server {
 public:
  static constexpr unsigned kMaxConcurrentStreams = 100;
  static constexpr std::size_t kRequestBytesBudget = 64 * 1024 * 1024;
  static constexpr std::size_t kRequestBytesPerConnection = 8 * 1024 * 1024;
  static constexpr std::size_t kRequestBytesReserve = 16 * 1024 * 1024;
  static constexpr std::size_t kReserveShare = 2 * 1024 * 1024;
  // What stock gRPC servers advertise.
  static constexpr unsigned kMaxHeaderListSize = 8192;

  struct Limits {
    // Connections served at once; one more is refused (a GOAWAY, then closed) and logged.
    // No bound of its own: the daemon derives one from its descriptor limit.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // A client that has not sent its whole preface (the magic and its SETTINGS) by then is
    // cut off.
    std::chrono::milliseconds handshake_timeout{5'000};
    // A connection without a request in progress for this long is told GOAWAY and closed.
    std::chrono::milliseconds idle_timeout{300'000};
    // A request whose body has had no byte for this long, while the client could send, is
    // answered DEADLINE_EXCEEDED and its bytes let go.
    std::chrono::milliseconds body_timeout{30'000};
    // At stop, how long a client that does not read its last answers is waited for.
    std::chrono::milliseconds stop_patience{2'000};
    // A connection's bytes are read in pieces of at most this size, one piece per round of
    // the server's loop (and before its calls start, at most 64 KiB more), so that one
    // client's stream of bytes never holds up the others.
    std::size_t read_size = 64 * 1024;
  };

  // Serves on `listening`, a listening non-blocking socket, from a thread of its own. A
  // failure to set up is "transport error" caused by the system's reason.
  static wrenbox_core::Result<std::unique_ptr<Http2Server>> start(std::shared_ptr<Wrenbox> service,
                                                                    wrenbox_core::UniqueFd listening,
                                                                    Limits limits);
  static wrenbox_core::Result<std::unique_ptr<Http2Server>> start(std::shared_ptr<Wrenbox> service,
                                                                    wrenbox_core::UniqueFd listening) {
    return start(std::move(service), std::move(listening), Limits{});
  }
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // Closes the listening socket, tells every client that no new request will be taken,
  // answers UNAVAILABLE to every request whose client has not sent all of it, lets the
  // requests in progress run to their end and send their replies, and returns once every
  // connection has closed. A client that does not read its last replies is cut off after
  // the stop patience.
  void stop();

  // The replies sent so far and their bytes (length prefixes included), and of those the
  // bytes the server copied to build them rather than took over from the operations'
  // responses: a copy is held beside its response while it is built. For tests.
  struct ReplyCounts {
    std::size_t replies = 0;
    std::size_t bytes = 0;
    std::size_t copied = 0;
  };
  ReplyCounts reply_counts() const;

 private:
  class Loop;
  explicit Http2Server(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace wrenbox_server
