#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "listen_address.h"
#include "wrenbox_core/error.h"
#include "wrenbox_core/files.h"

namespace grpc {
class Server;
}

namespace wrenboxd {

// The daemon's listening socket. gRPC does not listen itself: each accepted connection is
// handed to the gRPC server as one end of a socket pair, and a relay thread carries the
// bytes between the client and the other end through a FrameGuard (frame_guard.h), which
// refuses requests whose gRPC framing gRPC itself would let through.
//
// Thread safety: start(), stop_accepting() and the destructor are called from one thread;
// the accept thread owns the relay threads until the destructor takes them back.
class GuardedListener {
 public:
  // Listens on the address. A failure is "transport error" caused by the system's reason
  // ("Address already in use").
  static wrenbox_core::Result<std::unique_ptr<GuardedListener>> open(const ListenAddress& address);

  ~GuardedListener();
  GuardedListener(const GuardedListener&) = delete;
  GuardedListener& operator=(const GuardedListener&) = delete;

  // Starts accepting connections for the started `server`, which must outlive this object
  // or be destroyed before it (its ends of the pairs then close, and the relays end).
  void start(grpc::Server& server);
  // Closes the listening socket; connections already accepted go on being relayed.
  void stop_accepting();

 private:
  GuardedListener(wrenbox_core::UniqueFd socket, wrenbox_core::UniqueFd accept_stop,
                  wrenbox_core::UniqueFd relay_stop);

  struct RelayThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop(grpc::Server& server);
  void hand_over(grpc::Server& server, wrenbox_core::UniqueFd client);
  void join_finished_relays();

  wrenbox_core::UniqueFd socket_;
  wrenbox_core::UniqueFd accept_stop_;  // readable once accepting must stop
  wrenbox_core::UniqueFd relay_stop_;   // readable once the relays must end
  std::thread accept_thread_;
  std::list<RelayThread> relays_;  // the accept thread's, until it has been joined
};

}  // namespace wrenboxd
