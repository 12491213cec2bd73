#include "wrenbox_server/http2_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "wrenbox_core/log.h"
#include "wrenbox_server/dispatch.h"
#include "wrenbox_server/request_body.h"
#include "http2_call.h"

namespace wrenbox_server {
namespace {

namespace log = wrenbox_core::logging;
using wrenbox_core::UniqueFd;
using Clock = std::chrono::steady_clock;
using http2::Call;
using http2::Completions;
using http2::signal_fd;

// The client's bytes are read in pieces of this size.
constexpr std::size_t kReadSize = 64 * 1024;
// Frames are taken from the session into one write while the write is below this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// How long a stopping server still tries to hand the last replies to a client that does
// not read them.
constexpr auto kStopPatience = std::chrono::seconds(2);
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The epoll keys of the two descriptors that are not connections.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;

// gRPC's percent-encoding of grpc-message: bytes outside printable ASCII, and "%".
std::string percent_encoded(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '%') {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

// The gRPC standard's "grpc-timeout": up to 8 digits and a unit; nullopt when it does not
// parse.
std::optional<Clock::duration> parse_timeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'H':
      return hours(value);
    case 'M':
      return minutes(value);
    case 'S':
      return seconds(value);
    case 'm':
      return milliseconds(value);
    case 'u':
      return microseconds(value);
    case 'n':
      return nanoseconds(value);
    default:
      return std::nullopt;
  }
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

using Deadlines = std::multimap<Clock::time_point, std::pair<uint64_t, int32_t>>;

// One request and its answer.
struct Stream {
  int32_t id = 0;
  std::string path;
  std::string encoding;
  std::string timeout;
  std::unique_ptr<MethodCall> method;  // while the body is read
  std::unique_ptr<RequestBody> body;
  std::shared_ptr<Call> call;  // from the operation's start
  bool answered = false;       // an answer has been handed to the session
  bool request_ended = false;  // the client sent all of its request
  bool reset_when_answered = false;  // answered before the client sent all of its request
  std::optional<Deadlines::iterator> deadline;
  std::string reply;  // a reply's bytes while they are sent
  std::size_t reply_sent = 0;
};

// One client's connection: its socket, nghttp2's session and the requests in progress.
struct Connection {
  uint64_t key = 0;
  UniqueFd socket;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
  std::string output;  // bytes taken from the session that the socket has not taken yet
  uint32_t watched = 0;  // the epoll events registered
  bool failed = false;
  Clock::time_point last_progress = Clock::now();

  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  bool waits_for_answers() const {
    return std::ranges::any_of(streams, [](const auto& entry) { return !entry.second->answered; });
  }
};

}  // namespace

class Http2Server::Loop {
 public:
  Loop(std::shared_ptr<Wrenbox> service, UniqueFd listening, UniqueFd epoll, UniqueFd stop,
       std::shared_ptr<Completions> completions)
      : service_(std::move(service)),
        listening_(std::move(listening)),
        epoll_(std::move(epoll)),
        stop_(std::move(stop)),
        completions_(std::move(completions)) {}

  ~Loop() { nghttp2_session_callbacks_del(callbacks_); }

  bool set_up() {
    if (nghttp2_session_callbacks_new(&callbacks_) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, &Loop::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks_, &Loop::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &Loop::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &Loop::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &Loop::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, &Loop::on_frame_send);
    return watch(listening_.get(), kListenerKey, EPOLLIN) && watch(stop_.get(), kWakeKey, EPOLLIN) &&
           watch(completions_->wake_fd(), kWakeKey, EPOLLIN);
  }

  void request_stop() { signal_fd(stop_.get()); }

  void run() {
    Completions::on_loop_thread = true;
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
        }
      }
      answer_completed_calls();
      expire_deadlines();
      resume_accepting();
      settle_connections();
    }
    completions_->close();
    connections_.clear();
  }

 private:
  // ----- Descriptors ---------------------------------------------------------------------

  bool watch(int fd, uint64_t key, uint32_t events) {
    epoll_event event{.events = events, .data = {.u64 = key}};
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  int wait_milliseconds() const {
    std::optional<Clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (accept_paused_until_) next = std::min(next.value_or(*accept_paused_until_), *accept_paused_until_);
    if (stopping_) next = std::min(next.value_or(Clock::now() + kAcceptPause), Clock::now() + kAcceptPause);
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  void drain_wake_fds() {
    uint64_t count = 0;
    if (::read(stop_.get(), &count, sizeof count) > 0) begin_stop();
    [[maybe_unused]] const ssize_t woken = ::read(completions_->wake_fd(), &count, sizeof count);
  }

  Connection* find(uint64_t key) {
    const auto found = connections_.find(key);
    return found == connections_.end() ? nullptr : found->second.get();
  }

  // ----- Accepting ----------------------------------------------------------------------

  void accept_connections() {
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // a connection gone before it was accepted: try the next
      }
      open_connection(std::move(client));
    }
  }

  void resume_accepting() {
    if (!accept_paused_until_ || Clock::now() < *accept_paused_until_) return;
    accept_paused_until_.reset();
    if (listening_.valid()) watch(listening_.get(), kListenerKey, EPOLLIN);
  }

  void open_connection(UniqueFd client) {
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->key = next_key_++;
    connection->socket = std::move(client);
    if (nghttp2_session_server_new(&connection->session, callbacks_, this) != 0) {
      log::warn("daemon", "Refusing a connection: {}", "out of memory");
      return;
    }
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    nghttp2_submit_settings(connection->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (!watch(connection->socket.get(), connection->key, EPOLLIN)) {
      log::warn("daemon", "Refusing a connection: {}", wrenbox_core::errno_text(errno));
      return;
    }
    connection->watched = EPOLLIN;
    connection->failed |= !flush(*connection);
    connections_.emplace(connection->key, std::move(connection));
  }

  // ----- A connection's bytes -----------------------------------------------------------

  void read_from(Connection& connection, uint32_t events) {
    if (!connection.output.empty()) {
      // Not read until its output moves again, unless the socket has failed.
      connection.failed |= (events & (EPOLLHUP | EPOLLERR)) != 0;
      return;
    }
    char buffer[kReadSize];
    const ssize_t got = ::recv(connection.socket.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      connection.failed = true;  // the client has gone, or its socket failed
      return;
    }
    current_ = &connection;
    const ssize_t used = nghttp2_session_mem_recv(connection.session, reinterpret_cast<const uint8_t*>(buffer),
                                                  static_cast<std::size_t>(got));
    current_ = nullptr;
    // Bytes that are not HTTP/2: the connection ends, as its session has said to the client
    // where it could.
    if (used < 0) connection.failed = true;
    connection.failed |= !flush(connection);
  }

  // Writes what the session has to send, as far as the socket takes it; false when the
  // socket failed.
  bool flush(Connection& connection) {
    // Sending may close streams, whose callback looks for them in this connection.
    Connection* const reading = std::exchange(current_, &connection);
    const bool flushed = write_out(connection);
    current_ = reading;
    return flushed;
  }

  bool write_out(Connection& connection) {
    while (true) {
      while (connection.output.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(connection.session, &data);
        if (size < 0) return false;
        if (size == 0) break;
        connection.output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (connection.output.empty()) return true;
      const ssize_t sent =
          ::send(connection.socket.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      connection.output.erase(0, static_cast<std::size_t>(sent));
      connection.last_progress = Clock::now();
      if (!connection.output.empty()) return true;  // the socket is full
    }
  }

  // Closes what has failed or finished, and watches the others for what they wait for: the
  // client's bytes only while the socket takes the connection's output.
  void settle_connections() {
    for (auto entry = connections_.begin(); entry != connections_.end();) {
      Connection& connection = *entry->second;
      if (connection.failed || finished(connection)) {
        close(connection);
        entry = connections_.erase(entry);
        continue;
      }
      uint32_t wanted = 0;
      if (connection.output.empty() && nghttp2_session_want_read(connection.session) != 0) wanted |= EPOLLIN;
      if (!connection.output.empty()) wanted |= EPOLLOUT;
      if (wanted != connection.watched) {
        epoll_event event{.events = wanted, .data = {.u64 = connection.key}};
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.socket.get(), &event);
        connection.watched = wanted;
      }
      ++entry;
    }
  }

  bool finished(const Connection& connection) const {
    const bool idle = connection.output.empty() && nghttp2_session_want_write(connection.session) == 0;
    if (idle && nghttp2_session_want_read(connection.session) == 0) return true;
    if (!stopping_ || connection.waits_for_answers()) return false;
    // Stopping: every request has its answer; the connection goes once that is out, or
    // once the client has not taken any of it for a while.
    return (idle && connection.streams.empty()) || Clock::now() - connection.last_progress > kStopPatience;
  }

  void close(Connection& connection) {
    for (auto& [id, stream] : connection.streams) forget(*stream);
    connection.streams.clear();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
  }

  // ----- Stopping -----------------------------------------------------------------------

  void begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    if (listening_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.get(), nullptr);
    listening_.reset();
    for (auto& [key, connection] : connections_) {
      say_goodbye(*connection);
      connection->failed |= !flush(*connection);
    }
  }

  // No new request is taken; those the client has sent already run to their end.
  static void say_goodbye(Connection& connection) {
    nghttp2_submit_goaway(connection.session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(connection.session), NGHTTP2_NO_ERROR, nullptr, 0);
  }

  // ----- Requests -----------------------------------------------------------------------

  static Loop& loop_of(void* user_data) { return *static_cast<Loop*>(user_data); }

  Stream* stream_of(int32_t id) {
    if (current_ == nullptr) return nullptr;
    const auto found = current_->streams.find(id);
    return found == current_->streams.end() ? nullptr : found->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Loop& loop = loop_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    loop.current_->streams[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t name_length,
                       const uint8_t* value, std::size_t value_length, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = loop_of(user_data).stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view field(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (field == ":path") {
      stream->path = text;
    } else if (field == "grpc-encoding") {
      stream->encoding = text;
    } else if (field == "grpc-timeout") {
      stream->timeout = text;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Loop& loop = loop_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = loop.stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      loop.begin_request(*loop.current_, *stream);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) loop.end_request(*loop.current_, *stream);
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                std::size_t length, void* user_data) {
    Loop& loop = loop_of(user_data);
    Stream* stream = loop.stream_of(stream_id);
    // The bytes of a request already answered are dropped; the session has counted them
    // for flow control all the same, and gives the window back.
    if (stream == nullptr || stream->answered || !stream->body) return 0;
    if (auto fault = stream->body->feed(std::string_view(reinterpret_cast<const char*>(data), length))) {
      loop.answer(*loop.current_, *stream, std::move(*fault));
    }
    return 0;
  }

  // Tells a client still sending that the rest of its request is not wanted, once the
  // answer is out (a reset submitted earlier would make the session drop the answer).
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* stream = loop_of(user_data).stream_of(frame->hd.stream_id);
    if (stream != nullptr && stream->reset_when_answered && !stream->request_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Loop& loop = loop_of(user_data);
    if (loop.current_ == nullptr) return 0;
    const auto found = loop.current_->streams.find(stream_id);
    if (found == loop.current_->streams.end()) return 0;
    loop.forget(*found->second);
    loop.current_->streams.erase(found);
    return 0;
  }

  void begin_request(Connection& connection, Stream& stream) {
    stream.method = method_call(stream.path);
    if (!stream.method) {
      answer(connection, stream, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    if (!stream.encoding.empty() && stream.encoding != "identity") {
      // gRPC's own words: it knows deflate and gzip, which the daemon does not accept.
      const bool known = stream.encoding == "deflate" || stream.encoding == "gzip";
      answer(connection, stream,
             grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          known ? fmt::format("Compression algorithm '{}' is disabled.", stream.encoding)
                                : fmt::format("Compression algorithm '{}' is not supported", stream.encoding)));
      return;
    }
    if (const auto timeout = parse_timeout(stream.timeout)) {
      stream.deadline = deadlines_.emplace(Clock::now() + *timeout, std::pair(connection.key, stream.id));
    }
    stream.body = std::make_unique<RequestBody>(*stream.method);
  }

  void end_request(Connection& connection, Stream& stream) {
    stream.request_ended = true;
    if (stream.answered || !stream.body) return;
    if (auto fault = stream.body->end()) {
      answer(connection, stream, std::move(*fault));
      return;
    }
    stream.body.reset();
    stream.call = std::make_shared<Call>(completions_, connection.key, stream.id);
    auto method = std::move(stream.method);
    stream.call->start(*service_, *method);
  }

  // The call's end on the loop's side: a later answer of its operation goes nowhere.
  void forget(Stream& stream) {
    if (stream.deadline) deadlines_.erase(*stream.deadline);
    stream.deadline.reset();
    if (stream.call) stream.call->cancel();
  }

  void answer_completed_calls() {
    for (auto& call : completions_->take()) {
      Connection* connection = find(call->connection());
      if (connection == nullptr) continue;
      const auto found = connection->streams.find(call->stream());
      if (found == connection->streams.end() || found->second->call != call || found->second->answered) continue;
      Stream& stream = *found->second;
      if (call->status().ok()) {
        stream.reply = std::move(call->reply());
        answer_with_reply(*connection, stream);
      } else {
        answer(*connection, stream, std::move(call->status()));
      }
      connection->failed |= !flush(*connection);
    }
  }

  void expire_deadlines() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const auto [key, id] = deadlines_.begin()->second;
      Connection* connection = find(key);
      Stream* stream = nullptr;
      if (connection != nullptr) {
        const auto found = connection->streams.find(id);
        if (found != connection->streams.end()) stream = found->second.get();
      }
      if (stream == nullptr) {
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      forget(*stream);
      answer(*connection, *stream, grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
      connection->failed |= !flush(*connection);
    }
  }

  // The gRPC standard's trailers-only answer.
  void answer(Connection& connection, Stream& stream, grpc::Status status) {
    if (stream.answered) return;
    stream.answered = true;
    if (stream.deadline) deadlines_.erase(*stream.deadline);
    stream.deadline.reset();
    const std::string code = std::to_string(static_cast<int>(status.error_code()));
    const std::string message = percent_encoded(status.error_message());
    std::vector<nghttp2_nv> fields = {header(":status", "200"), header("content-type", "application/grpc"),
                                      header("grpc-status", code)};
    if (!message.empty()) fields.push_back(header("grpc-message", message));
    nghttp2_submit_response(connection.session, stream.id, fields.data(), fields.size(), nullptr);
    stream.reset_when_answered = !stream.request_ended;
  }

  void answer_with_reply(Connection& connection, Stream& stream) {
    stream.answered = true;
    if (stream.deadline) deadlines_.erase(*stream.deadline);
    stream.deadline.reset();
    const nghttp2_nv fields[] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider body{.source = {.ptr = &stream}, .read_callback = &Loop::read_reply};
    nghttp2_submit_response(connection.session, stream.id, fields, std::size(fields), &body);
  }

  static ssize_t read_reply(nghttp2_session* session, int32_t stream_id, uint8_t* buffer, std::size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t taken = std::min(length, stream.reply.size() - stream.reply_sent);
    std::memcpy(buffer, stream.reply.data() + stream.reply_sent, taken);
    stream.reply_sent += taken;
    if (stream.reply_sent == stream.reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {header("grpc-status", "0")};
      if (nghttp2_submit_trailer(session, stream_id, trailers, std::size(trailers)) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      std::string().swap(stream.reply);
    }
    return static_cast<ssize_t>(taken);
  }

  std::shared_ptr<Wrenbox> service_;
  UniqueFd listening_;
  UniqueFd epoll_;
  UniqueFd stop_;
  std::shared_ptr<Completions> completions_;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_key_ = kWakeKey + 1;
  Connection* current_ = nullptr;  // the connection whose bytes the session is reading
  Deadlines deadlines_;
  std::optional<Clock::time_point> accept_paused_until_;
  bool stopping_ = false;
};

wrenbox_core::Result<std::unique_ptr<Http2Server>> Http2Server::start(std::shared_ptr<Wrenbox> service,
                                                                        UniqueFd listening) {
  auto failure = [] {
    return wrenbox_core::fail(wrenbox_core::Error(wrenbox_core::errno_text(errno)).context("transport error"));
  };
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll.valid() || !stop.valid() || !wake.valid()) return failure();
  auto loop = std::make_unique<Loop>(std::move(service), std::move(listening), std::move(epoll), std::move(stop),
                                     std::make_shared<Completions>(std::move(wake)));
  if (!loop->set_up()) return failure();
  auto server = std::unique_ptr<Http2Server>(new Http2Server(std::move(loop)));
  server->thread_ = std::thread([loop = server->loop_.get()] { loop->run(); });
  return server;
}

Http2Server::Http2Server(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Http2Server::~Http2Server() { stop(); }

void Http2Server::stop() {
  if (!thread_.joinable()) return;
  loop_->request_stop();
  thread_.join();
}

}  // namespace wrenbox_server
