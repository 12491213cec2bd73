#include "http2_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "wrenbox_core/log.h"

namespace wrenbox_server {
namespace {

namespace log = wrenbox_core::logging;
using wrenbox_core::UniqueFd;
using Clock = http2::Clock;

// How long accepting pauses when the process is out of descriptors or memory, or after
// refusing connections at the limit (unless a connection closes first): a client that
// reconnects as soon as it is refused then waits in the listener's queue instead of
// making the daemon accept and close in a tight loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections refused in one go before accepting pauses.
constexpr int kRefusalsAtOnce = 64;
// Refused clients whose socket is kept until they close theirs; more are closed at once.
constexpr std::size_t kRefusedKept = 64;

// The epoll keys of the two descriptors that are not connections.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;

}  // namespace

Http2Server::Loop::Loop(std::shared_ptr<Wrenbox> service, UniqueFd listening, UniqueFd epoll, UniqueFd stop,
                        std::shared_ptr<http2::Completions> completions, Limits limits)
    : service_(std::move(service)),
      listening_(std::move(listening)),
      epoll_(std::move(epoll)),
      stop_(std::move(stop)),
      completions_(std::move(completions)),
      next_key_(kWakeKey + 1),
      limits_(limits),
      read_buffer_(limits.read_size) {}

Http2Server::Loop::~Loop() {
  nghttp2_session_callbacks_del(callbacks_);
  nghttp2_option_del(session_options_);
}

bool Http2Server::Loop::set_up() {
  if (nghttp2_session_callbacks_new(&callbacks_) != 0 || nghttp2_option_new(&session_options_) != 0) return false;
  // The client's window comes back as its bytes are let go, not as they arrive.
  nghttp2_option_set_no_auto_window_update(session_options_, 1);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, &Loop::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks_, &Loop::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &Loop::on_frame_recv);
  nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks_, &Loop::on_invalid_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &Loop::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &Loop::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, &Loop::on_frame_send);
  return watch(listening_.get(), kListenerKey, EPOLLIN) && watch(stop_.get(), kWakeKey, EPOLLIN) &&
         watch(completions_->wake_fd(), kWakeKey, EPOLLIN);
}

void Http2Server::Loop::request_stop() { http2::signal_fd(stop_.get()); }

void Http2Server::Loop::run() {
  http2::Completions::on_loop_thread = true;
  epoll_event events[64];
  while (!stopping_ || !connections_.empty()) {
    const int ready = ::epoll_wait(epoll_.get(), events, std::size(events), wait_milliseconds());
    if (ready < 0 && errno != EINTR) {
      log::error("daemon", "Waiting for connections failed: {}", wrenbox_core::errno_text(errno));
      break;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        accept_connections();
      } else if (key == kWakeKey) {
        drain_wake_fds();
      } else if (auto* connection = find(key)) {
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_from(*connection, events[i].events);
        if ((events[i].events & EPOLLOUT) != 0) connection->failed |= !flush(*connection);
      } else {
        drain_refused(key);
      }
    }
    start_ready_calls();
    answer_completed_calls();
    expire_deadlines();
    give_windows();
    expire_connections();
    settle_connections();
    resume_accepting();
    release_abandoned_calls();
  }
  completions_->close();
  connections_.clear();
}

// ----- Descriptors ---------------------------------------------------------------------

bool Http2Server::Loop::watch(int fd, uint64_t key, uint32_t events) {
  epoll_event event{.events = events, .data = {.u64 = key}};
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

int Http2Server::Loop::wait_milliseconds() const {
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (next_expiry_) next = std::min(next.value_or(*next_expiry_), *next_expiry_);
  if (accept_paused_until_) next = std::min(next.value_or(*accept_paused_until_), *accept_paused_until_);
  if (stopping_) next = std::min(next.value_or(Clock::now() + kAcceptPause), Clock::now() + kAcceptPause);
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void Http2Server::Loop::drain_wake_fds() {
  uint64_t count = 0;
  if (::read(stop_.get(), &count, sizeof count) > 0) begin_stop();
  [[maybe_unused]] const ssize_t woken = ::read(completions_->wake_fd(), &count, sizeof count);
}

Http2Server::Loop::Connection* Http2Server::Loop::find(uint64_t key) {
  const auto found = connections_.find(key);
  return found == connections_.end() ? nullptr : found->second.get();
}

// ----- Accepting ----------------------------------------------------------------------

void Http2Server::Loop::accept_connections() {
  int refusals = 0;
  while (listening_.valid()) {
    UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays readable: give the others a moment to close
        // theirs instead of spinning.
        log::warn("daemon", "Accepting a connection failed: {}", wrenbox_core::errno_text(errno));
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
        accept_paused_until_ = Clock::now() + kAcceptPause;
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // a connection gone before it was accepted: try the next
    }
    if (connections_.size() < limits_.max_connections) {
      open_connection(std::move(client));
      continue;
    }
    refuse_connection(std::move(client));
    if (++refusals == kRefusalsAtOnce) break;
  }
  if (refusals > 0 && listening_.valid()) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
    accept_paused_until_ = Clock::now() + kAcceptPause;
  }
}

// Accepting resumes after its pause, or at once when a pause for refusals finds room.
void Http2Server::Loop::resume_accepting() {
  if (!accept_paused_until_) return;
  const bool room = refused_ > 0 && connections_.size() < limits_.max_connections;
  if (Clock::now() < *accept_paused_until_ && !room) return;
  accept_paused_until_.reset();
  if (listening_.valid()) watch(listening_.get(), kListenerKey, EPOLLIN);
}

void Http2Server::Loop::open_connection(UniqueFd client) {
  const int on = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<Connection>();
  connection->key = next_key_++;
  connection->socket = std::move(client);
  if (nghttp2_session_server_new2(&connection->session, callbacks_, this, session_options_) != 0) {
    log::warn("daemon", "Refusing a connection: {}", "out of memory");
    return;
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize}};
  nghttp2_submit_settings(connection->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (!watch(connection->socket.get(), connection->key, EPOLLIN)) {
    log::warn("daemon", "Refusing a connection: {}", wrenbox_core::errno_text(errno));
    return;
  }
  connection->watched = EPOLLIN;
  connection->failed |= !flush(*connection);
  expire_at(connection->opened + limits_.handshake_timeout);
  connections_.emplace(connection->key, std::move(connection));
  // Any connection taken after a run of refusals ends that run, even one that fills the
  // last place: the daemon may notice the closes that made room only after this accept.
  if (refused_ > 0) {
    log::info("daemon", "Accepting connections again, after refusing {}", std::exchange(refused_, 0));
  }
}

// Accepted and closed at once, with a word to an HTTP/2 client on why: a client that waits
// in the queue of a listener nobody accepts from could not tell a full daemon from a hung
// one. The first refusal of a run says so in the log, the end of the run how many.
void Http2Server::Loop::refuse_connection(UniqueFd client) {
  if (refused_++ == 0) {
    log::warn("daemon", "Refusing new connections: {} are open, the most this daemon serves at once",
              connections_.size());
  }
  static constexpr std::string_view kReason = "too many connections";
  // The server's empty SETTINGS, then GOAWAY: last stream 0, ENHANCE_YOUR_CALM, the reason.
  std::string goodbye{0, 0, 0, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0};
  const auto length = static_cast<char>(8 + kReason.size());
  goodbye += std::string{0, 0, length, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0};
  goodbye += std::string{0, 0, 0, 0, 0, 0, 0, NGHTTP2_ENHANCE_YOUR_CALM};
  goodbye += kReason;
  [[maybe_unused]] const ssize_t sent = ::send(client.get(), goodbye.data(), goodbye.size(), MSG_NOSIGNAL);
  // The goodbye ends with the daemon's side closed (FIN); the client's bytes are read until
  // it closes its own, so that the close never turns into a reset.
  ::shutdown(client.get(), SHUT_WR);
  if (refused_clients_.size() >= kRefusedKept) return;
  const uint64_t key = next_key_++;
  if (!watch(client.get(), key, EPOLLIN)) return;
  const auto until = Clock::now() + limits_.handshake_timeout;
  refused_clients_.emplace(key, Refused{std::move(client), until});
  expire_at(until);
}

void Http2Server::Loop::drain_refused(uint64_t key) {
  const auto found = refused_clients_.find(key);
  if (found == refused_clients_.end()) return;
  char buffer[4096];
  // A bounded amount per wake-up: the rest waits for the next round, beside the others.
  for (int i = 0; i < 16; ++i) {
    const ssize_t got = ::recv(found->second.socket.get(), buffer, sizeof buffer, 0);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The client has closed its side, or its socket failed.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.socket.get(), nullptr);
    refused_clients_.erase(found);
    return;
  }
}

void Http2Server::Loop::expire_refused(Clock::time_point now) {
  for (auto entry = refused_clients_.begin(); entry != refused_clients_.end();) {
    if (now < entry->second.until) {
      expire_at(entry->second.until);
      ++entry;
      continue;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry->second.socket.get(), nullptr);
    entry = refused_clients_.erase(entry);
  }
}

}  // namespace wrenbox_server
