#pragma once

namespace wrenbox_core::testing {

// A loopback TCP port for a server a test starts itself, free when it was picked. Picked at
// random below the kernel's ephemeral range: ports handed out by bind(0) are also the ones
// the kernel gives the outgoing connections of every test running in parallel, which can
// take one between the pick and the server's bind. A picked port stays claimed for the
// rest of the test's process by a lock on a file named after it, so no other test running
// at once (nor a second pick in this one) gets it too.
int free_port();

}  // namespace wrenbox_core::testing
