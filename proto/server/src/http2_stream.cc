#include <fmt/format.h>
#include <sys/epoll.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http2_deadline.h"
#include "http2_loop.h"
#include "wrenbox_core/log.h"

namespace wrenbox_server {
namespace {

namespace log = wrenbox_core::logging;
using http2::Call;

// How far a connection with calls to start is read on before they start: as much as one
// more read of the usual size, enough for the resets of a round's calls, while a round of
// the server's loop, which every other client waits for, stays short.
constexpr std::size_t kReadThroughBytes = 64 * 1024;
// The longest "grpc-message" sent, percent-encoding included: gRPC clients take 8 KiB of
// metadata by default and fail a call whose status carries more, and nghttp2 does not send
// a header block of 64 KiB at all, which would leave the call unanswered.
constexpr std::size_t kMaxMessageField = 4096;
// What ends a message that was cut to fit: " […]".
constexpr std::string_view kCutMark = " %5B%E2%80%A6%5D";

// gRPC's percent-encoding of grpc-message (bytes outside printable ASCII, and "%"), of the
// message's start when the whole would be longer than kMaxMessageField. The cut falls
// between two characters, so that what is kept is still the UTF-8 it was.
std::string message_field(std::string_view text) {
  std::string encoded;
  std::size_t cut_at = 0;  // the last character's start that leaves room for the mark
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80 && encoded.size() <= kMaxMessageField - kCutMark.size()) cut_at = encoded.size();
    if (byte < 0x20 || byte > 0x7e || c == '%') {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded.push_back(c);
    }
    if (encoded.size() > kMaxMessageField) {
      encoded.resize(cut_at);
      return encoded.append(kCutMark);
    }
  }
  return encoded;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// ----- A request's frames, as the session reads them -----------------------------------

Http2Server::Loop::Stream* Http2Server::Loop::stream_of(int32_t id) {
  if (current_ == nullptr) return nullptr;
  const auto found = current_->streams.find(id);
  return found == current_->streams.end() ? nullptr : found->second.get();
}

int Http2Server::Loop::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Loop& loop = loop_of(user_data);
  // A connection's header blocks come one after the other, never interleaved.
  loop.current_->header_list_size = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<Stream>();
  stream->id = frame->hd.stream_id;
  loop.current_->streams[stream->id] = std::move(stream);
  return 0;
}

int Http2Server::Loop::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                 std::size_t name_length, const uint8_t* value, std::size_t value_length, uint8_t,
                                 void* user_data) {
  Loop& loop = loop_of(user_data);
  if (!loop.count_header(session, name_length, value_length)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = loop.stream_of(frame->hd.stream_id);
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

// A header whose field nghttp2 finds invalid: counted like the others, and its stream reset
// as nghttp2 does without this callback.
int Http2Server::Loop::on_invalid_header(nghttp2_session* session, const nghttp2_frame*, const uint8_t*,
                                         std::size_t name_length, const uint8_t*, std::size_t value_length, uint8_t,
                                         void* user_data) {
  if (!loop_of(user_data).count_header(session, name_length, value_length)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Adds a header to the size of the list being read, as HTTP/2 counts it. A list over the
// advertised size ends the connection at once: decoding compressed references to one large
// table entry costs the loop far more than the client's bytes, for every other client too.
bool Http2Server::Loop::count_header(nghttp2_session* session, std::size_t name_length, std::size_t value_length) {
  Connection& connection = *current_;
  connection.header_list_size += name_length + value_length + 32;
  if (connection.header_list_size <= kMaxHeaderListSize) return true;
  log::warn("daemon", "Closing a connection whose header list exceeds {} bytes", kMaxHeaderListSize);
  nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
  connection.failed = true;
  return false;
}

int Http2Server::Loop::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Loop& loop = loop_of(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    loop.current_->greeted = true;  // the client's preface ends with its SETTINGS
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = loop.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    loop.begin_request(*loop.current_, *stream);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) loop.end_request(*loop.current_, *stream);
  return 0;
}

int Http2Server::Loop::on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                          std::size_t length, void* user_data) {
  Loop& loop = loop_of(user_data);
  Stream* stream = loop.stream_of(stream_id);
  if (stream != nullptr && !stream->answered && stream->body) {
    stream->body_moved = Clock::now();
    if (auto fault = stream->body->feed(std::string_view(reinterpret_cast<const char*>(data), length))) {
      loop.answer(*loop.current_, *stream, std::move(*fault));
    }
  }
  // The bytes of a request already answered are dropped, and their window given back.
  loop.received(*loop.current_, stream_id, length);
  return 0;
}

// Tells a client still sending that the rest of its request is not wanted, once the
// answer is out (a reset submitted earlier would make the session drop the answer).
int Http2Server::Loop::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = loop_of(user_data).stream_of(frame->hd.stream_id);
  if (stream != nullptr && stream->reset_when_answered && !stream->request_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Server::Loop::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  Loop& loop = loop_of(user_data);
  if (loop.current_ == nullptr) return 0;
  const auto found = loop.current_->streams.find(stream_id);
  if (found == loop.current_->streams.end()) return 0;
  loop.forget(*found->second);
  loop.drop_body(*loop.current_, *found->second);
  loop.current_->streams.erase(found);
  if (loop.current_->streams.empty()) {
    loop.current_->idle_since = Clock::now();
    loop.expire_at(loop.current_->idle_since + loop.limits_.idle_timeout);
  }
  return 0;
}

// ----- A request's start and end ------------------------------------------------------

void Http2Server::Loop::begin_request(Connection& connection, Stream& stream) {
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
  const auto now = Clock::now();
  if (const auto timeout = http2::parse_timeout(stream.timeout)) {
    stream.deadline = deadlines_.emplace(http2::deadline_after(now, *timeout), std::pair(connection.key, stream.id));
  }
  stream.body = std::make_unique<RequestBody>(*stream.method);
  stream.body_moved = now;
  expire_at(now + limits_.body_timeout);
}

void Http2Server::Loop::end_request(Connection& connection, Stream& stream) {
  stream.request_ended = true;
  if (stream.answered || !stream.body) return;
  if (auto fault = stream.body->end()) {
    answer(connection, stream, std::move(*fault));
    return;
  }
  drop_body(connection, stream);
  ready_.emplace_back(connection.key, stream.id);
  connection.calls_to_start = true;
}

// The round's whole requests start once every connection's bytes of the round are read,
// and each connection with such requests has been read through to what its client has
// sent so far (within a bound): a call whose reset its client sent before then is never
// started, and costs the service nothing, even when the reset came in a later read than
// the call. What those connections' sessions have to send meanwhile goes out after their
// calls have started.
void Http2Server::Loop::start_ready_calls() {
  if (ready_.empty()) return;
  std::vector<uint64_t> starting;
  for (const auto& [key, id] : ready_) starting.push_back(key);
  std::ranges::sort(starting);
  const auto repeated = std::ranges::unique(starting);
  starting.erase(repeated.begin(), repeated.end());
  const std::size_t pieces = std::max<std::size_t>(1, kReadThroughBytes / limits_.read_size);
  for (const uint64_t key : starting) {
    Connection* connection = find(key);
    for (std::size_t piece = 0; connection != nullptr && !connection->failed && piece < pieces; ++piece) {
      if (read_from(*connection, EPOLLIN)) break;
    }
  }
  service_->starting_calls();
  // Reads above may have made more requests ready; they start too.
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    const auto [key, id] = ready_[i];
    Connection* connection = find(key);
    if (connection == nullptr || connection->failed) continue;
    const auto found = connection->streams.find(id);
    if (found == connection->streams.end()) continue;
    Stream& stream = *found->second;
    if (stream.answered || stream.call || !stream.method) continue;
    stream.call = std::make_shared<Call>(completions_, key, id);
    const auto method = std::move(stream.method);
    stream.call->start(*service_, *method);
  }
  ready_.clear();
  service_->calls_started();
  for (const uint64_t key : starting) {
    Connection* connection = find(key);
    if (connection == nullptr) continue;
    connection->calls_to_start = false;
    connection->failed |= !flush(*connection);
  }
}

// The call's end on the loop's side: a later answer of its operation goes nowhere.
void Http2Server::Loop::forget(Stream& stream) {
  if (stream.deadline) deadlines_.erase(*stream.deadline);
  stream.deadline.reset();
  if (stream.call && stream.call->cancel()) abandoned_clients_.push_back(stream.call->connection());
}

// The service hears of the round's abandoned calls once: a client that resets every call
// it opens then costs the service one look per round, not one per call.
void Http2Server::Loop::release_abandoned_calls() {
  if (abandoned_clients_.empty()) return;
  std::ranges::sort(abandoned_clients_);
  const auto repeated = std::ranges::unique(abandoned_clients_);
  abandoned_clients_.erase(repeated.begin(), repeated.end());
  service_->calls_abandoned(abandoned_clients_);
  abandoned_clients_.clear();
}

// ----- Answers ------------------------------------------------------------------------

void Http2Server::Loop::answer_completed_calls() {
  for (auto& call : completions_->take()) {
    Connection* connection = find(call->connection());
    if (connection == nullptr) continue;
    const auto found = connection->streams.find(call->stream());
    if (found == connection->streams.end() || found->second->call != call || found->second->answered) continue;
    Stream& stream = *found->second;
    if (call->status().ok()) {
      replies_.fetch_add(1);
      reply_bytes_.fetch_add(call->reply().size());
      reply_bytes_copied_.fetch_add(call->reply().copied());
      stream.reply = std::move(call->reply());
      answer_with_reply(*connection, stream);
    } else {
      answer(*connection, stream, std::move(call->status()));
    }
    connection->failed |= !flush(*connection);
  }
}

// The gRPC standard's trailers-only answer.
void Http2Server::Loop::answer(Connection& connection, Stream& stream, grpc::Status status) {
  if (stream.answered) return;
  stream.answered = true;
  if (stream.deadline) deadlines_.erase(*stream.deadline);
  stream.deadline.reset();
  drop_body(connection, stream);
  const std::string code = std::to_string(static_cast<int>(status.error_code()));
  const std::string message = message_field(status.error_message());
  std::vector<nghttp2_nv> fields = {header(":status", "200"), header("content-type", "application/grpc"),
                                    header("grpc-status", code)};
  if (!message.empty()) fields.push_back(header("grpc-message", message));
  nghttp2_submit_response(connection.session, stream.id, fields.data(), fields.size(), nullptr);
  stream.reset_when_answered = !stream.request_ended;
}

void Http2Server::Loop::answer_with_reply(Connection& connection, Stream& stream) {
  stream.answered = true;
  if (stream.deadline) deadlines_.erase(*stream.deadline);
  stream.deadline.reset();
  const nghttp2_nv fields[] = {header(":status", "200"), header("content-type", "application/grpc")};
  nghttp2_data_provider body{.source = {.ptr = &stream}, .read_callback = &Loop::read_reply};
  nghttp2_submit_response(connection.session, stream.id, fields, std::size(fields), &body);
}

ssize_t Http2Server::Loop::read_reply(nghttp2_session* session, int32_t stream_id, uint8_t* buffer,
                                      std::size_t length, uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t taken = stream.reply.read(buffer, length);
  if (stream.reply.read_out()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {header("grpc-status", "0")};
    if (nghttp2_submit_trailer(session, stream_id, trailers, std::size(trailers)) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    stream.reply = {};
  }
  return static_cast<ssize_t>(taken);
}

}  // namespace wrenbox_server
