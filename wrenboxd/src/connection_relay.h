#pragma once

#include "wrenbox_core/files.h"

namespace wrenboxd {

// Relays one client connection to gRPC's end of a socket pair through a FrameGuard, both
// directions on the calling thread, until gRPC closes its end, the client's bytes cannot
// be followed, or a socket fails. A client that closes its sending side has that passed
// on; the relay still carries gRPC's answers back until gRPC closes.
//
// Once `stop_fd` becomes readable the client is no longer read: what gRPC has already
// written is passed on (within a short bound, should the client not read) and the relay
// returns. Both sockets are closed on return.
//
// Thread safety: runs on one thread; `stop_fd` may be signalled from any thread.
void relay_connection(wrenbox_core::UniqueFd client, wrenbox_core::UniqueFd server, int stop_fd);

}  // namespace wrenboxd
