/*
 * Accepts TCP connections on a thread of its own and gives each one to a gRPC server through a
 * socket pair, with one relay thread per connection. The accept loop waits on the listening socket
 * and a stop eventfd together, joins relays that have finished, then hands the new client over.
 * Shutdown has a fixed order: the accept thread is joined first, which leaves the relay list to
 * the destructor, and only then are the relays signalled and joined.
 */
#include "guarded_listener.h"

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "connection_relay.h"
#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace log = wrenbox_core::logging;
using wrenbox_core::UniqueFd;

constexpr int kResourceRetryMilliseconds = 100;

// Adds one to the eventfd's counter, which makes it readable. The accept loop only polls its
// eventfd and does not read it, so the signal stays set for every later poll.
void signal_fd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

wrenbox_core::Result<std::unique_ptr<GuardedListener>> GuardedListener::open(const ListenAddress& address) {
  auto socket = listen_on(address);
  if (!socket) return wrenbox_core::fail(socket.error());
  UniqueFd accept_stop(::eventfd(0, EFD_CLOEXEC));
  UniqueFd relay_stop(::eventfd(0, EFD_CLOEXEC));
  if (!accept_stop.valid() || !relay_stop.valid()) {
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("transport error"));
  }
  return std::unique_ptr<GuardedListener>(
      new GuardedListener(std::move(*socket), std::move(accept_stop), std::move(relay_stop)));
}

GuardedListener::GuardedListener(UniqueFd socket, UniqueFd accept_stop, UniqueFd relay_stop)
    : socket_(std::move(socket)), accept_stop_(std::move(accept_stop)), relay_stop_(std::move(relay_stop)) {}

GuardedListener::~GuardedListener() {
  // Must come first: once the accept thread is joined, nothing else adds to or erases from relays_
  // while it is walked below.
  stop_accepting();
  signal_fd(relay_stop_.get());
  for (auto& relay : relays_) relay.thread.join();
}

void GuardedListener::start(grpc::Server& server) {
  accept_thread_ = std::thread([this, &server] { accept_loop(server); });
}

void GuardedListener::stop_accepting() {
  // False before start() and after an earlier stop, so the destructor can repeat a stop the owner
  // has already made.
  if (accept_thread_.joinable()) {
    signal_fd(accept_stop_.get());
    accept_thread_.join();
  }
  // Closed only after the join; otherwise the accept loop could poll a descriptor number that the
  // process has since reused.
  socket_.reset();
}

void GuardedListener::accept_loop(grpc::Server& server) {
  while (true) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {accept_stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error("daemon", "Waiting for connections failed: {}", wrenbox_core::errno_text(errno));
      return;
    }
    // Checked before accepting, so a stop wins even when a client is waiting too.
    if (fds[1].revents != 0) return;
    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
      // A connection may be gone before it is accepted: try the next. Without descriptors
      // or memory the pending connection stays readable; give the others a moment to close
      // theirs instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log::warn("daemon", "Accepting a connection failed: {}", wrenbox_core::errno_text(errno));
        // Waits on the stop descriptor alone: the listening socket is still readable and would end
        // the wait at once. A stop request cuts the pause short.
        pollfd stop{accept_stop_.get(), POLLIN, 0};
        if (::poll(&stop, 1, kResourceRetryMilliseconds) > 0) return;
      }
      continue;
    }
    join_finished_relays();
    hand_over(server, std::move(client));
  }
}

void GuardedListener::hand_over(grpc::Server& server, UniqueFd client) {
  const int on = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // pair[0] goes to gRPC and pair[1] to the relay thread. If no pair can be made, returning
  // destroys client and so closes the connection.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    log::warn("daemon", "Refusing a connection: {}", wrenbox_core::errno_text(errno));
    return;
  }
  grpc::AddInsecureChannelFromFd(&server, pair[0]);  // gRPC owns that end from here
  auto done = std::make_shared<std::atomic<bool>>(false);
  relays_.push_back(RelayThread{
      .thread = std::thread([client = std::move(client), server_end = UniqueFd(pair[1]), stop = relay_stop_.get(),
                             done]() mutable {
        relay_connection(std::move(client), std::move(server_end), stop);
        // Set as the thread's last step, so a join after seeing true hardly waits. The thread
        // shares ownership of the flag with the list entry.
        done->store(true);
      }),
      .done = done,
  });
}

// Runs only when a new connection arrives, so finished threads stay in the list until the next
// accept or the destructor.
void GuardedListener::join_finished_relays() {
  for (auto relay = relays_.begin(); relay != relays_.end();) {
    if (relay->done->load()) {
      relay->thread.join();
      relay = relays_.erase(relay);
    } else {
      ++relay;
    }
  }
}

}  // namespace wrenboxd
