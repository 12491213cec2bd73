#pragma once

#include <sys/resource.h>

#include <chrono>

#include "wrenbox_core/error.h"
#include "wrenbox_server/http2_server.h"

// How many clients the daemon serves at once and how long it waits for them, from the
// process's descriptor limit and, for a test or a user with other needs, the environment.
namespace wrenboxd {

// Descriptors kept for the daemon's own files besides its clients: the database, raw mail,
// mail-server connections, pipes of password commands, its event descriptors.
inline constexpr rlim_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard one (a desktop session's default
// of 1024 is soon used up by clients) and gives the soft limit then in force.
rlim_t raise_descriptor_limit();

// The server's limits: at most the descriptor limit less kReservedDescriptors
// connections (half the limit when it is small), and the server's default times, each
// replaced by its variable when set:
//   WRENBOXD_MAX_CONNECTIONS         connections served at once
//   WRENBOXD_HANDSHAKE_TIMEOUT_MS    for a client to send its whole preface
//   WRENBOXD_IDLE_TIMEOUT_MS         for a connection without requests, before it is closed
//   WRENBOXD_BODY_TIMEOUT_MS         for the next byte of a request's body, before it is cut off
//   WRENBOXD_STOP_PATIENCE_MS        at stop, for a client that does not read its answers
// A value that is not a whole number from 1 to 2^31 - 1 is an error that names the variable.
wrenbox_core::Result<wrenbox_server::Http2Server::Limits> serving_limits(rlim_t descriptor_limit);

// The grace a stop gives a mail server's answer that decides what a queue records
// (net/stop.h): net::kDefaultStopGrace, or WRENBOXD_STOP_GRACE_MS when set (same rule).
wrenbox_core::Result<std::chrono::milliseconds> mail_stop_grace();

}  // namespace wrenboxd
