/*
 * Cuts both byte streams of a connection into HTTP/2 frames, checks the client's requests and
 * splices answers to refused ones into the server's stream. from_client gathers whole frames, and
 * take_client_frame sends them to the header block path, the DATA path or straight on. A fault on
 * either path ends in refuse, which moves the stream from requests_ to refused_. Those two maps
 * link the directions: from_server consults them to choose a frame's fate and records there how
 * far a response has come. answer_refusals is tried from both directions but writes only between
 * server frames.
 */
#include "frame_guard.h"

#include <fmt/format.h>
#include <grpc/status.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace wrenboxd {
namespace {

using http2::FrameHeader;

// A header block larger than this is not a gRPC request; gRPC's own limit is far lower.
constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
// How many refused streams are remembered for dropping gRPC's late frames on them.
constexpr std::size_t kRememberedRefusals = 256;
// The encodings gRPC itself knows; it refuses those the server has disabled.
constexpr std::string_view kKnownEncodings[] = {"identity", "deflate", "gzip"};

// Works on bytes, not characters, so that the text fits in a grpc-message field: "5% é" in UTF-8
// becomes "5%25 %C3%A9". The percent sign is escaped too, or the reader would take it for the
// start of an escape. The text may quote an encoding name sent by the client, so control bytes can
// occur.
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

RequestFault truncated() {
  return {GRPC_STATUS_INTERNAL, "Truncated message: the request ended inside a message"};
}

// The request's grpc-encoding, empty when none was given; nullopt when the block does not
// decode.
std::optional<std::string> grpc_encoding(nghttp2_hd_inflater* inflater, std::string_view block) {
  // The inflater carries its dynamic table from block to block, so a block that is skipped or
  // decoded out of order would spoil the ones after it.
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  std::size_t left = block.size();
  std::string encoding;
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    // The last argument says that the block is complete. A call emits at most one field and
    // returns the number of bytes it consumed, so the loop advances by that much and calls again.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) return std::nullopt;
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
        std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) == "grpc-encoding") {
      // Copied at once because the field's memory belongs to the inflater and is good only until
      // the next call. If the field is repeated, the last value wins.
      encoding.assign(reinterpret_cast<const char*>(field.value), field.valuelen);
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // nghttp2 requires this call after the final field, before the same inflater may start
      // another block.
      nghttp2_hd_inflate_end_headers(inflater);
      return encoding;
    }
    // No field, no input left and no final flag means no progress is possible, so this ends the
    // loop. A field emitted with nothing left still gets one more call, which can report the end.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return std::nullopt;
  }
}

}  // namespace

// Progress lives in the members, so a message may be split across calls at any byte and one call
// may span several messages. After a fault the reader is not used again, since refuse erases its
// request.
std::optional<RequestFault> FrameGuard::MessageReader::feed(std::string_view data) {
  while (!data.empty()) {
    if (body_left_ > 0) {
      const auto taken = static_cast<std::size_t>(std::min<uint64_t>(body_left_, data.size()));
      body_left_ -= taken;
      data.remove_prefix(taken);
      continue;
    }
    // header_seen_ is below 5 here because it returns to 0 as soon as the header is full, which
    // keeps the index in range.
    header_[header_seen_++] = static_cast<uint8_t>(data[0]);
    data.remove_prefix(1);
    if (header_seen_ == 1) {
      // The flag is judged on the first byte, without waiting for the length. A flag of 2 is
      // refused in any case, a flag of 1 only when no compression was declared.
      const uint8_t flag = header_[0];
      if (flag > 1) return RequestFault{GRPC_STATUS_INTERNAL, fmt::format("Invalid compressed flag: {}", flag)};
      if (flag == 1 && !compression_declared_) {
        return RequestFault{GRPC_STATUS_INTERNAL, "grpc-encoding header missing for a compressed message"};
      }
    }
    if (header_seen_ == sizeof header_) {
      // The length is big-endian: bytes 00 00 01 02 give 258. Widening before the shift keeps a
      // high first byte out of an int's sign bit. A length of 0 puts the reader straight back at a
      // message boundary.
      body_left_ = (uint64_t{header_[1]} << 24) | (uint64_t{header_[2]} << 16) | (uint64_t{header_[3]} << 8) |
                   uint64_t{header_[4]};
      header_seen_ = 0;
    }
  }
  return std::nullopt;
}

FrameGuard::FrameGuard() {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::bad_alloc();
}

FrameGuard::~FrameGuard() { nghttp2_hd_inflate_del(inflater_); }

// ----- The client's direction ----------------------------------------------------------

bool FrameGuard::from_client(std::string_view bytes, std::string& to_server, std::string& to_client) {
  // The preface may arrive in pieces, so the count of matched bytes is kept between calls.
  // Matching bytes are passed on as they come, before the whole preface is known to be right.
  while (preface_seen_ < http2::kClientPreface.size() && !bytes.empty()) {
    if (bytes[0] != http2::kClientPreface[preface_seen_]) return false;
    to_server.push_back(bytes[0]);
    bytes.remove_prefix(1);
    ++preface_seen_;
  }
  while (!bytes.empty()) {
    // The target grows in two steps: first the 9 header bytes, then 9 plus the length they
    // announce, so a 20-byte payload makes it 29. The buffer thus never takes in bytes of the next
    // frame.
    std::size_t wanted = http2::kFrameHeaderSize;
    if (client_frame_.size() >= http2::kFrameHeaderSize) {
      wanted += http2::parse_frame_header(client_frame_).length;
    }
    const std::size_t taken = std::min(wanted - client_frame_.size(), bytes.size());
    client_frame_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (client_frame_.size() < http2::kFrameHeaderSize) break;
    const FrameHeader header = http2::parse_frame_header(client_frame_);
    // An incomplete payload goes round again and the loop ends if the input is used up. A frame
    // with no payload passes this test at once.
    if (client_frame_.size() < http2::kFrameHeaderSize + header.length) continue;
    std::string frame = std::move(client_frame_);
    client_frame_.clear();
    if (!take_client_frame(header, frame, to_server, to_client)) return false;
  }
  return true;
}

bool FrameGuard::take_client_frame(const FrameHeader& header, std::string_view frame, std::string& to_server,
                                   std::string& to_client) {
  // While a block is open, frames of every type take this path, so that an interruption is noticed
  // there rather than forwarded.
  if (!header_block_frames_.empty() || header.type == http2::kHeaders || header.type == http2::kContinuation) {
    return take_header_block_frame(header, frame, to_server, to_client);
  }
  if (header.type == http2::kData) return take_data(header, frame, to_server, to_client);
  // The client gave up the request, so its unfinished body is no longer checked; gRPC still gets
  // the reset.
  if (header.type == http2::kRstStream) requests_.erase(header.stream_id);
  to_server.append(frame);
  return true;
}

bool FrameGuard::take_header_block_frame(const FrameHeader& header, std::string_view frame, std::string& to_server,
                                         std::string& to_client) {
  const std::string_view payload = frame.substr(http2::kFrameHeaderSize);
  if (header_block_frames_.empty()) {
    // A block starts with HEADERS; a CONTINUATION without one is a protocol error.
    if (header.type != http2::kHeaders) return false;
    const auto fragment = http2::header_block_fragment(header, payload);
    if (!fragment) return false;
    // Kept because only the HEADERS frame carries END_STREAM; a CONTINUATION that completes the
    // block does not.
    header_block_start_ = header;
    header_block_.assign(*fragment);
  } else {
    // Nothing may come between the frames of one block.
    if (header.type != http2::kContinuation || header.stream_id != header_block_start_.stream_id) return false;
    // CONTINUATION has no padding or priority fields, so its whole payload belongs to the block.
    header_block_.append(payload);
  }
  header_block_frames_.append(frame);
  // Too large a block closes the connection instead of refusing one stream: left undecoded, it
  // would put the inflater out of step for later blocks.
  if (header_block_.size() > kMaxHeaderBlock) return false;
  if (!header.has(http2::kEndHeaders)) return true;
  const bool decoded = finish_header_block(to_server, to_client);
  // Cleared only after finish_header_block has read both. An empty header_block_frames_ is also
  // the mark that no block is open.
  header_block_.clear();
  header_block_frames_.clear();
  return decoded;
}

bool FrameGuard::finish_header_block(std::string& to_server, std::string& to_client) {
  // Every block goes through the decoder, in order, whatever its stream.
  const auto encoding = grpc_encoding(inflater_, header_block_);
  if (!encoding) return false;
  const uint32_t id = header_block_start_.stream_id;
  const bool ends_stream = header_block_start_.has(http2::kEndStream);

  if (requests_.contains(id)) {
    // Trailers of a request: the body ends here.
    if (!ends_stream) {
      to_server.append(header_block_frames_);
      return true;
    }
    Request& request = requests_.at(id);
    if (!request.messages.at_message_boundary()) {
      // gRPC must forget the stream before it sees its end; the block still goes to it
      // afterwards, to keep its decoder in step.
      refuse(id, truncated(), false, to_server, to_client);
      to_server.append(header_block_frames_);
      return true;
    }
    // The held byte must reach gRPC before the trailers that end the stream. Of an 8-byte body, 7
    // bytes have already gone out and the eighth goes here.
    if (request.held) http2::append_frame(to_server, http2::kData, 0, id, std::string_view(&*request.held, 1));
    requests_.erase(id);
    to_server.append(header_block_frames_);
    return true;
  }

  // Forwarded before the encoding is judged: gRPC's decoder needs the block as well, and a reset
  // from refuse must follow the HEADERS that opened the stream.
  to_server.append(header_block_frames_);
  // Client streams have odd, rising ids: after 3, a block on 5 is a new request, while one on 3 or
  // 4 is left to gRPC.
  const bool new_request = id % 2 == 1 && id > last_request_id_;
  if (!new_request) return true;
  last_request_id_ = id;
  const bool known = encoding->empty() || std::ranges::find(kKnownEncodings, *encoding) != std::end(kKnownEncodings);
  if (!known) {
    refuse(id, {GRPC_STATUS_UNIMPLEMENTED, fmt::format("Compression algorithm '{}' is not supported", *encoding)},
           !ends_stream, to_server, to_client);
    return true;
  }
  if (!ends_stream) {
    // Declaring identity counts as declaring no compression, so a message flagged as compressed is
    // refused under it. A request that ends with its headers has no body and is not tracked.
    const bool compression_declared = !encoding->empty() && *encoding != "identity";
    requests_.emplace(id, Request{.messages = MessageReader(compression_declared), .held = std::nullopt});
  }
  return true;
}

bool FrameGuard::take_data(const FrameHeader& header, std::string_view frame, std::string& to_server,
                           std::string& to_client) {
  const auto found = requests_.find(header.stream_id);
  if (found == requests_.end()) {
    // Not a request being read: gRPC judges it (and accounts it for flow control).
    to_server.append(frame);
    return true;
  }
  Request& request = found->second;
  std::string_view data = frame.substr(http2::kFrameHeaderSize);
  std::size_t padding = 0;
  if (header.has(http2::kPadded)) {
    // The size still includes the pad-length byte. With 10 bytes, a pad length of 9 leaves no data
    // and passes, while 10 cannot fit and closes the connection.
    if (data.empty() || static_cast<uint8_t>(data[0]) >= data.size()) return false;
    padding = static_cast<uint8_t>(data[0]);
    data = data.substr(1, data.size() - 1 - padding);
  }
  const bool ends_stream = header.has(http2::kEndStream);
  if (auto fault = request.messages.feed(data)) {
    refuse(header.stream_id, std::move(*fault), !ends_stream, to_server, to_client);
    return true;
  }
  if (ends_stream && !request.messages.at_message_boundary()) {
    refuse(header.stream_id, truncated(), false, to_server, to_client);
    return true;
  }

  // Puts the held byte in front and holds back the new last one: held "a" with data "bcd" sends
  // "abc" and holds "d". With END_STREAM, "abcd" goes out and nothing is held.
  std::string passed;
  if (request.held) passed.push_back(*request.held);
  passed.append(data);
  request.held.reset();
  if (!ends_stream && !passed.empty()) {
    request.held = passed.back();
    passed.pop_back();
  }
  // A frame left without data still goes out if it ends the stream or has padding to account for.
  if (passed.empty() && !ends_stream && padding == 0) return true;
  // The same padding as the client's frame, so that both ends count the same bytes
  // against their flow-control windows.
  std::string payload;
  if (header.has(http2::kPadded)) payload.push_back(static_cast<char>(padding));
  payload.append(passed);
  payload.append(padding, '\0');
  http2::append_frame(to_server, http2::kData, header.flags & (http2::kEndStream | http2::kPadded), header.stream_id,
                      payload);
  if (ends_stream) requests_.erase(found);
  return true;
}

void FrameGuard::refuse(uint32_t stream_id, RequestFault fault, bool client_open, std::string& to_server,
                        std::string& to_client) {
  Refusal refusal{.fault = std::move(fault), .client_open = client_open};
  // How far the response had come must be saved before the request is erased, as it decides the
  // form of the answer. A request refused at its headers was never tracked and keeps both values
  // false.
  if (const auto found = requests_.find(stream_id); found != requests_.end()) {
    refusal.response_started = found->second.response_started;
    refusal.response_ended = found->second.response_ended;
    requests_.erase(found);
  }
  http2::append_rst_stream(to_server, stream_id, http2::kCancel);
  refused_[stream_id] = std::move(refusal);
  // The map is ordered by id, so the 257th entry pushes out the lowest one. answer_refusals skips
  // a listed id that is gone from the map.
  if (refused_.size() > kRememberedRefusals) refused_.erase(refused_.begin());
  unanswered_.push_back(stream_id);
  answer_refusals(to_client);
}

// ----- gRPC's direction ----------------------------------------------------------------

void FrameGuard::from_server(std::string_view bytes, std::string& to_client) {
  while (!bytes.empty()) {
    if (server_payload_left_ == 0) {
      const std::size_t taken = std::min(http2::kFrameHeaderSize - server_header_.size(), bytes.size());
      server_header_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (server_header_.size() < http2::kFrameHeaderSize) break;
      const FrameHeader header = http2::parse_frame_header(server_header_);
      // The fate is fixed once per frame and holds for its whole payload. A refusal that comes
      // halfway through therefore cannot cut a frame already on its way to the client.
      server_fate_ = server_frame_fate(header);
      server_frame_output(to_client).append(server_header_);
      server_header_.clear();
      server_payload_left_ = header.length;
    } else {
      const std::size_t taken = std::min<std::size_t>(server_payload_left_, bytes.size());
      server_frame_output(to_client).append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      server_payload_left_ -= static_cast<uint32_t>(taken);
    }
    if (server_payload_left_ == 0) {
      // A frame boundary.
      server_started_ = true;
      if (server_fate_ == ServerFrameFate::hold && !server_in_header_block_) settle_late_header_block(to_client);
      answer_refusals(to_client);
    }
  }
}

FrameGuard::ServerFrameFate FrameGuard::server_frame_fate(const FrameHeader& header) {
  if (header.type == http2::kContinuation) {
    // Kept up to date for refused streams too, since answers must not be inserted inside any
    // header block.
    server_in_header_block_ = !header.has(http2::kEndHeaders);
    return server_fate_;  // that of the block's HEADERS frame
  }
  if (header.type == http2::kHeaders) server_in_header_block_ = !header.has(http2::kEndHeaders);
  if (refused_.contains(header.stream_id)) {
    return header.type == http2::kHeaders ? ServerFrameFate::hold : ServerFrameFate::drop;
  }
  if (const auto request = requests_.find(header.stream_id); request != requests_.end()) {
    if (header.type == http2::kRstStream) {
      // From here on take_data forwards the client's DATA for this stream unchecked, and a held
      // byte is discarded with the entry.
      requests_.erase(request);  // gRPC wants no more of the request
    } else if (header.type == http2::kHeaders) {
      request->second.response_started = true;
      request->second.response_ended |= header.has(http2::kEndStream);
    }
  }
  return ServerFrameFate::forward;
}

std::string& FrameGuard::server_frame_output(std::string& to_client) {
  switch (server_fate_) {
    case ServerFrameFate::forward:
      return to_client;
    case ServerFrameFate::hold:
      return late_header_block_;
    case ServerFrameFate::drop:
      break;
  }
  // Emptied on each use so that dropped bytes do not pile up. The reference is meant for one
  // append only.
  dropped_.clear();
  return dropped_;
}

void FrameGuard::settle_late_header_block(std::string& to_client) {
  // Collects the bare fragments just for the table check; what may be passed on is the held frames
  // themselves, headers included. The walk can rely on whole frames because it runs only at a
  // boundary after END_HEADERS.
  std::string block;
  for (std::string_view frames = late_header_block_; frames.size() >= http2::kFrameHeaderSize;) {
    const FrameHeader header = http2::parse_frame_header(frames);
    const std::string_view payload = frames.substr(http2::kFrameHeaderSize, header.length);
    if (header.type == http2::kHeaders) {
      block.append(http2::header_block_fragment(header, payload).value_or(std::string_view()));
    } else {
      block.append(payload);
    }
    frames.remove_prefix(http2::kFrameHeaderSize + header.length);
  }
  // The client's decoder must see what changes its table, even on a stream it has
  // already seen end; anything else of that stream is dropped.
  if (http2::header_block_changes_table(block)) to_client.append(late_header_block_);
  late_header_block_.clear();
}

void FrameGuard::answer_refusals(std::string& to_client) {
  const bool at_boundary = server_started_ && server_header_.empty() && server_payload_left_ == 0;
  // HTTP/2 allows nothing between the frames of a header block, so a boundary alone is not enough.
  // The ids stay listed, and from_server tries again at the next boundary.
  if (!at_boundary || server_in_header_block_) return;
  for (const uint32_t id : unanswered_) {
    const auto found = refused_.find(id);
    if (found == refused_.end()) continue;
    Refusal& refusal = found->second;
    // Once gRPC has ended the response, the client's side of the stream can take no second ending.
    if (refusal.response_ended || refusal.answered) continue;
    refusal.answered = true;
    std::vector<std::pair<std::string_view, std::string>> fields;
    // Without response headers the answer must carry them itself: an unknown encoding yields
    // :status 200, the content type, grpc-status 12 and the text. If they were already sent, only
    // the last two go out, as trailers.
    if (!refusal.response_started) {
      fields.emplace_back(":status", "200");
      fields.emplace_back("content-type", "application/grpc");
    }
    fields.emplace_back("grpc-status", std::to_string(refusal.fault.status));
    fields.emplace_back("grpc-message", percent_encoded(refusal.fault.message));
    // gRPC's encoder knows nothing of this block, so it must leave the client's HPACK table as it
    // was.
    http2::append_frame(to_client, http2::kHeaders, http2::kEndHeaders | http2::kEndStream, id,
                        http2::literal_header_block(fields));
    // Tells a client still sending that the rest of its request is not wanted.
    if (refusal.client_open) http2::append_rst_stream(to_client, id, http2::kNoError);
  }
  unanswered_.clear();
}

}  // namespace wrenboxd
