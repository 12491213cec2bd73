#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "wrenbox_core/error.h"

namespace wrenbox_core::net {

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The addresses of a host for a TCP connection to the port, as the system's resolver
// gives them. The resolver has no time-out of ours and none a caller can cut short (a
// name server that never answers holds it for as long as its configuration allows), so
// the lookup runs on a thread of its own and the caller waits for it or for the stop,
// whichever comes first (net/stop.h). After a stop the lookup is abandoned: it ends on
// its own thread, which frees what it found, and its caller gets `cancelled_text`.
//
// Thread safety: may be called from any number of threads at once.
Result<AddressList> look_up_addresses(const std::string& host, uint16_t port, std::string_view cancelled_text);

}  // namespace wrenbox_core::net
