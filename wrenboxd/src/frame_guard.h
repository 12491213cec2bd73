#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http2_frame.h"

struct nghttp2_hd_inflater;

namespace wrenboxd {

// A request's gRPC framing fault, answered on gRPC's behalf with this status and text.
struct RequestFault {
  int status = 0;  // a grpc_status_code
  std::string message;

  bool operator==(const RequestFault&) const = default;
};

// The checks of the gRPC message framing that gRPC itself lets through: it hands a
// message on whatever its compressed-flag byte says when no grpc-encoding was declared,
// ignores an unknown grpc-encoding, and takes a body that ends inside a message as the end
// of the request. The guard sits between one client connection and gRPC, sees the HTTP/2
// frames of both directions and refuses such a request before gRPC can start its method:
//
// - The client's header blocks are decoded (HPACK, to keep the decoder in step with the
//   client's encoder) for each request's grpc-encoding; an unknown one is refused at once.
// - The DATA of each request is read as gRPC length-prefixed messages. Every byte but the
//   last one seen is passed on as it comes, so large requests flow and flow control stays
//   what the client and gRPC agreed; the last byte is held until the request ends, so gRPC
//   never holds a whole request that turns out to be cut short.
// - A refused request is reset towards gRPC (RST_STREAM CANCEL) and answered to the client
//   with a trailers-only response, inserted between two of gRPC's frames. gRPC's later
//   frames on that stream (its own answer to the reset) are dropped; only a header block
//   that changes the HPACK dynamic table still goes to the client, whose decoder must stay
//   in step with gRPC's encoder.
//
// Bytes the guard cannot follow as HTTP/2 (a wrong preface, an undecodable header block,
// a header block interrupted by another frame) make from_client fail: the connection must
// be closed, as gRPC would close it.
//
// Thread safety: none. One relay owns the guard of its connection and calls both
// directions from its one thread.
class FrameGuard {
 public:
  FrameGuard();
  ~FrameGuard();
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  // Takes bytes the client sent. Appends to `to_server` what gRPC may see, and to
  // `to_client` the answers to refused requests that may go out now (the others wait for
  // the end of the frame gRPC is in the middle of). False when the connection must close.
  bool from_client(std::string_view bytes, std::string& to_server, std::string& to_client);
  // Takes bytes gRPC sent; appends to `to_client` what the client may see.
  void from_server(std::string_view bytes, std::string& to_client);

 private:
  // Reads a request body as length-prefixed messages and checks each compressed flag.
  class MessageReader {
   public:
    explicit MessageReader(bool compression_declared) : compression_declared_(compression_declared) {}
    std::optional<RequestFault> feed(std::string_view data);
    bool at_message_boundary() const { return header_seen_ == 0 && body_left_ == 0; }

   private:
    bool compression_declared_;
    uint8_t header_[5] = {};
    std::size_t header_seen_ = 0;
    uint64_t body_left_ = 0;
  };

  struct Request {
    MessageReader messages;
    std::optional<char> held;     // the last byte seen, not yet passed on
    bool response_started = false;  // gRPC sent the response headers
    bool response_ended = false;    // gRPC ended the stream
  };

  struct Refusal {
    RequestFault fault;
    bool client_open = false;       // the client may still send on the stream
    bool response_started = false;  // as the client saw it when the request was refused
    bool response_ended = false;
    bool answered = false;
  };

  bool take_client_frame(const http2::FrameHeader& header, std::string_view frame, std::string& to_server,
                         std::string& to_client);
  bool take_header_block_frame(const http2::FrameHeader& header, std::string_view frame, std::string& to_server,
                               std::string& to_client);
  bool finish_header_block(std::string& to_server, std::string& to_client);
  bool take_data(const http2::FrameHeader& header, std::string_view frame, std::string& to_server,
                 std::string& to_client);
  void end_request(uint32_t stream_id, std::string& to_server, std::string& to_client);
  void refuse(uint32_t stream_id, RequestFault fault, bool client_open, std::string& to_server,
              std::string& to_client);
  // What becomes of a frame of gRPC's: passed on, dropped (a refused stream's), or held
  // until its header block is whole (a refused stream's header block).
  enum class ServerFrameFate { forward, drop, hold };
  ServerFrameFate server_frame_fate(const http2::FrameHeader& header);
  std::string& server_frame_output(std::string& to_client);
  void settle_late_header_block(std::string& to_client);
  void answer_refusals(std::string& to_client);

  nghttp2_hd_inflater* inflater_ = nullptr;

  // The client's direction.
  std::size_t preface_seen_ = 0;
  std::string client_frame_;        // the frame being received, header included
  std::string header_block_;        // fragments of the header block being received
  std::string header_block_frames_;  // its frames, passed on once the block is whole
  http2::FrameHeader header_block_start_;
  uint32_t last_request_id_ = 0;
  std::unordered_map<uint32_t, Request> requests_;  // requests whose body is still coming

  // gRPC's direction: only frame boundaries are followed.
  std::string server_header_;     // a frame header being received
  uint32_t server_payload_left_ = 0;
  ServerFrameFate server_fate_ = ServerFrameFate::forward;  // of the current frame
  std::string late_header_block_;  // a refused stream's header block, until it is whole
  std::string dropped_;            // the sink of dropped bytes
  bool server_in_header_block_ = false;
  bool server_started_ = false;  // its SETTINGS frame, which must come first, went out

  std::map<uint32_t, Refusal> refused_;  // the latest refused streams, by id
  std::vector<uint32_t> unanswered_;     // refused streams whose answer waits for a boundary
};

}  // namespace wrenboxd
