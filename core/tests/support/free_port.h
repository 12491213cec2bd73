#pragma once

namespace wrenbox_core::testing {

// A loopback TCP port for a server a test starts itself, free when it was picked. Picked at
// random below the kernel's ephemeral range: ports handed out by bind(0) are also the ones
// the kernel gives the outgoing connections of every test running in parallel, which can
// take one between the pick and the server's bind. Another test's random pick of the same
// port remains possible, though rare.
int free_port();

}  // namespace wrenbox_core::testing
