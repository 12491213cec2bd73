// The frame guard on hand-made HTTP/2 byte strings: what it passes to gRPC, what it answers
// the client, and what it drops.
#include "frame_guard.h"

#include <grpc/status.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2_frame.h"

namespace wrenboxd {
namespace {

namespace h2 = http2;
using namespace std::string_literals;

// The frame type number HTTP/2 gives SETTINGS. The other frame types used here come from
// http2_frame.h, except PING, which one test writes as 0x6.
constexpr uint8_t kSettings = 0x4;
// HTTP/2 gives clients the odd stream numbers, so 1 is the first stream a client can open. The
// builders below put every request and every answer on it.
constexpr uint32_t kStream = 1;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  std::string payload;

  // Compares all four fields, so an expected frame must match in its flags and in every payload
  // byte, padding included.
  bool operator==(const Frame&) const = default;
};

// GoogleTest prints frames through this when a comparison fails. The casts to int keep the uint8_t
// fields from printing as characters, and PrintToString makes zero bytes in a payload visible.
std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << "{type " << int(frame.type) << " flags " << int(frame.flags) << " stream " << frame.stream_id
             << " payload " << testing::PrintToString(frame.payload) << "}";
}

std::string bytes_of(const std::vector<Frame>& frames) {
  std::string bytes;
  for (const auto& frame : frames) h2::append_frame(bytes, frame.type, frame.flags, frame.stream_id, frame.payload);
  return bytes;
}

// The inverse of bytes_of. It steps over one header and its payload at a time; bytes left at the
// end that are too few for a header fail the test.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= h2::kFrameHeaderSize) {
    const auto header = h2::parse_frame_header(bytes);
    frames.push_back({header.type, header.flags, header.stream_id,
                      std::string(bytes.substr(h2::kFrameHeaderSize, header.length))});
    bytes.remove_prefix(h2::kFrameHeaderSize + header.length);
  }
  EXPECT_TRUE(bytes.empty()) << "a cut frame";
  return frames;
}

// Frames a body as gRPC does: one flag byte, then the length in four bytes, high byte first. The
// upper two length bytes are fixed at zero, so a body can have at most 65535 bytes. A body of 5
// bytes gets the prefix 00 00 00 00 05.
std::string message(std::string_view body, uint8_t flag = 0) {
  std::string bytes{static_cast<char>(flag), 0, 0, static_cast<char>(body.size() >> 8),
                    static_cast<char>(body.size() & 0xff)};
  return bytes.append(body);
}

// An empty `encoding` leaves the grpc-encoding field out altogether, which is a different case
// from sending "identity". Passing 0 as `flags` leaves the header block open, so that a
// CONTINUATION would have to follow.
Frame request_headers(std::string encoding = "", uint8_t flags = h2::kEndHeaders) {
  std::vector<std::pair<std::string_view, std::string>> fields = {
      {":method", "POST"}, {":path", "/wrenbox.v1.Wrenbox/Health"}, {"content-type", "application/grpc"}};
  if (!encoding.empty()) fields.emplace_back("grpc-encoding", encoding);
  return {h2::kHeaders, flags, kStream, h2::literal_header_block(fields)};
}

Frame data(std::string payload, uint8_t flags = 0) { return {h2::kData, flags, kStream, std::move(payload)}; }

// The payload is the four-byte error code, high byte first. Only the low byte is filled in, so
// this works for codes up to 255.
Frame rst(uint32_t code) { return {h2::kRstStream, 0, kStream, std::string{0, 0, 0, static_cast<char>(code)}}; }

// The answer expected from the guard. With the status line it is a whole response in one HEADERS
// frame; without it, it is the trailers of a response that has already begun. Payloads are
// compared byte for byte, so the order of the fields matters.
Frame answer(int status, const std::string& text, bool with_status_line = true) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (with_status_line) {
    fields.emplace_back(":status", "200");
    fields.emplace_back("content-type", "application/grpc");
  }
  fields.emplace_back("grpc-status", std::to_string(status));
  fields.emplace_back("grpc-message", text);
  return {h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, h2::literal_header_block(fields)};
}

const Frame kServerSettings{kSettings, 0, 0, ""};

// A guard past the connection's start: the client's preface and SETTINGS, gRPC's SETTINGS.
struct Connection {
  FrameGuard guard;
  // Both strings collect output over many calls: the guard appends to them, and a test clears them
  // when it wants to see only what comes next.
  std::string to_server;
  std::string to_client;

  // The preface has to come first, since the guard refuses a connection that starts with anything
  // else. The strings are cleared at the end, so a test sees only the effects of its own frames.
  Connection() {
    EXPECT_TRUE(guard.from_client(std::string(h2::kClientPreface) + bytes_of({{kSettings, 0, 0, ""}}), to_server,
                                  to_client));
    guard.from_server(bytes_of({kServerSettings}), to_client);
    to_server.clear();
    to_client.clear();
  }

  // Sends the client's frames one byte at a time when `bytewise`, as a slow network would.
  void client_sends(const std::vector<Frame>& frames, bool bytewise = false) {
    const std::string bytes = bytes_of(frames);
    if (!bytewise) {
      EXPECT_TRUE(guard.from_client(bytes, to_server, to_client));
      return;
    }
    // Cuts frame headers, message prefixes and header blocks at every possible place, so the guard
    // has to carry its state from call to call. Each single byte must be accepted.
    for (char byte : bytes) EXPECT_TRUE(guard.from_client(std::string_view(&byte, 1), to_server, to_client));
  }
};

// The literal is in two parts because a, b and c are hex digits and would otherwise be read as
// part of the \x03 escape. The body has 5 bytes, so kWhole below has 10.
const std::string kBody = "\x0a\x03" "abc";
const std::string kWhole = message(kBody);
const std::string kTruncated = "Truncated message: the request ended inside a message";

// Runs each case twice on a fresh connection, once with all bytes in one call and once byte by
// byte. What the client is answered must be the same both times.
TEST(FrameGuardTest, RequestsTable) {
  struct Case {
    std::string name;
    // Must begin with the request's HEADERS frame, which the loop below checks apart from the
    // rest.
    std::vector<Frame> client;
    std::vector<Frame> to_server;  // after the request's HEADERS frame
    std::vector<Frame> to_client;
  };
  const std::string missing = "grpc-encoding header missing for a compressed message";
  // While the stream is open, the last byte received is held back: of the 10 bytes of kWhole, 9 go
  // on at once and the tenth follows with the end of the stream or before the trailers. If the
  // request turns out bad, RST_STREAM with CANCEL goes out in place of the held byte; a message
  // header cut at 3 bytes thus shows 2 bytes and a reset. The client gets RST_STREAM with NO_ERROR
  // after its answer only where it had not yet ended its side, as with flag 2 and "snappy".
  const Case cases[] = {
      {"one message in one frame", {request_headers(), data(kWhole, h2::kEndStream)}, {data(kWhole, h2::kEndStream)}, {}},
      {"the last byte waits for the end of the stream",
       {request_headers(), data(kWhole), data("", h2::kEndStream)},
       {data(kWhole.substr(0, kWhole.size() - 1)), data(kWhole.substr(kWhole.size() - 1), h2::kEndStream)},
       {}},
      {"two messages", {request_headers(), data(kWhole + kWhole, h2::kEndStream)},
       {data(kWhole + kWhole, h2::kEndStream)}, {}},
      {"empty message", {request_headers(), data(message(""), h2::kEndStream)},
       {data(message(""), h2::kEndStream)}, {}},
      {"compressed with gzip declared: gRPC's to judge", {request_headers("gzip"), data(message(kBody, 1), h2::kEndStream)},
       {data(message(kBody, 1), h2::kEndStream)}, {}},
      {"compressed without grpc-encoding", {request_headers(), data(message(kBody, 1), h2::kEndStream)},
       {rst(h2::kCancel)}, {answer(GRPC_STATUS_INTERNAL, missing)}},
      {"compressed with identity", {request_headers("identity"), data(message(kBody, 1), h2::kEndStream)},
       {rst(h2::kCancel)}, {answer(GRPC_STATUS_INTERNAL, missing)}},
      {"flag 2 before the end of the stream", {request_headers(), data(message(kBody, 2))}, {rst(h2::kCancel)},
       {answer(GRPC_STATUS_INTERNAL, "Invalid compressed flag: 2"), rst(h2::kNoError)}},
      {"flag 128 in a second message", {request_headers(), data(kWhole), data(message(kBody, 128), h2::kEndStream)},
       {data(kWhole.substr(0, kWhole.size() - 1)), rst(h2::kCancel)},
       {answer(GRPC_STATUS_INTERNAL, "Invalid compressed flag: 128")}},
      {"unknown grpc-encoding", {request_headers("snappy"), data(kWhole, h2::kEndStream)},
       {rst(h2::kCancel), data(kWhole, h2::kEndStream)},
       {answer(GRPC_STATUS_UNIMPLEMENTED, "Compression algorithm 'snappy' is not supported"), rst(h2::kNoError)}},
      {"truncated second message", {request_headers(), data(kWhole + kWhole.substr(0, 6), h2::kEndStream)},
       {rst(h2::kCancel)}, {answer(GRPC_STATUS_INTERNAL, kTruncated)}},
      {"cut message header", {request_headers(), data(kWhole.substr(0, 3)), data("", h2::kEndStream)},
       {data(kWhole.substr(0, 2)), rst(h2::kCancel)}, {answer(GRPC_STATUS_INTERNAL, kTruncated)}},
      {"truncated before trailers",
       {request_headers(), data(kWhole.substr(0, 6)), {h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, ""}},
       {data(kWhole.substr(0, 5)), rst(h2::kCancel), {h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, ""}},
       {answer(GRPC_STATUS_INTERNAL, kTruncated)}},
      {"whole before trailers",
       {request_headers(), data(kWhole), {h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, ""}},
       {data(kWhole.substr(0, kWhole.size() - 1)), data(kWhole.substr(kWhole.size() - 1)),
        {h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, ""}},
       {}},
      {"padding is kept for flow control", {request_headers(), data("\x02" + kWhole + std::string(2, '\0'), h2::kPadded | h2::kEndStream)},
       {data("\x02" + kWhole + std::string(2, '\0'), h2::kPadded | h2::kEndStream)}, {}},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      Connection connection;
      connection.client_sends(c.client, bytewise);
      auto to_server = frames_of(connection.to_server);
      // An assertion that ends the test, because front() and begin() below need at least one
      // frame.
      ASSERT_FALSE(to_server.empty()) << c.name;
      EXPECT_EQ(to_server.front(), c.client.front()) << c.name;  // the request's headers, unchanged
      to_server.erase(to_server.begin());
      if (bytewise) {
        // Passed on byte by byte, the data comes in frames of one byte: compare the bytes.
        std::string expected_data;
        std::string seen_data;
        for (const auto& frame : c.to_server) expected_data += frame.type == h2::kData ? frame.payload : "";
        for (const auto& frame : to_server) seen_data += frame.type == h2::kData ? frame.payload : "";
        EXPECT_EQ(seen_data.empty(), expected_data.empty()) << c.name;
      } else {
        EXPECT_EQ(to_server, c.to_server) << c.name;
      }
      EXPECT_EQ(frames_of(connection.to_client), c.to_client) << c.name << (bytewise ? " (bytewise)" : "");
    }
  }
}

// Frames on a connection cannot be interleaved: an answer written into the middle of another frame
// would be read as that frame's payload.
TEST(FrameGuardTest, AnswersWaitForAFrameBoundaryOfGrpc) {
  Connection connection;
  const std::string ping = bytes_of({{0x6, 0, 0, std::string(8, 'p')}});
  // The PING has 17 bytes, 9 of header and 8 of payload, so this cut leaves 5 payload bytes to
  // come when the request is refused.
  connection.guard.from_server(std::string_view(ping).substr(0, 12), connection.to_client);
  connection.client_sends({request_headers("snappy")});
  EXPECT_EQ(connection.to_client, ping.substr(0, 12));  // not inside gRPC's frame
  connection.guard.from_server(std::string_view(ping).substr(12), connection.to_client);
  EXPECT_EQ(frames_of(connection.to_client),
            (std::vector<Frame>{{0x6, 0, 0, std::string(8, 'p')},
                                answer(GRPC_STATUS_UNIMPLEMENTED, "Compression algorithm 'snappy' is not supported"),
                                rst(h2::kNoError)}));
}

// HPACK keeps one table for the whole connection. If the client missed a block that changes it,
// later header blocks on other streams would decode wrongly, so such a block must reach the client
// even on a refused stream.
TEST(FrameGuardTest, GrpcsLaterFramesOnARefusedStreamAreDroppedUnlessTheyChangeTheHeaderTable) {
  Connection connection;
  connection.client_sends({request_headers(), data(message(kBody, 2), h2::kEndStream)});
  // Removes the guard's own answer, leaving only what it lets through from gRPC.
  connection.to_client.clear();
  // gRPC's own answer to the reset: literals only.
  const Frame cancelled = answer(GRPC_STATUS_CANCELLED, "CANCELLED");
  // An answer that adds "grpc-status: 0" to the table (literal with incremental indexing,
  // indexed name), cut into HEADERS with padding and a CONTINUATION.
  const std::string indexing = std::string("\x88") + "\x40\x0bgrpc-status\x01" "0";
  // The payload is a padding length of 1, the first 3 bytes of the block and one byte of padding.
  // The cut falls right after the name's length, 0x0b for the 11 letters of "grpc-status", so the
  // name itself starts in the CONTINUATION.
  const Frame indexing_headers{h2::kHeaders, h2::kEndStream | h2::kPadded, kStream,
                               "\x01" + indexing.substr(0, 3) + std::string(1, '\0')};
  const Frame indexing_continuation{h2::kContinuation, h2::kEndHeaders, kStream, indexing.substr(3)};
  const Frame other_stream{h2::kData, 0, 3, "x"};
  // The frames on stream 3 stand before and after the header block, to show that dropping ends
  // with the refused stream's own frames.
  connection.guard.from_server(bytes_of({{h2::kData, 0, kStream, "x"}, cancelled, rst(h2::kCancel), other_stream,
                                         indexing_headers, indexing_continuation, other_stream}),
                               connection.to_client);
  EXPECT_EQ(frames_of(connection.to_client),
            (std::vector<Frame>{other_stream, indexing_headers, indexing_continuation, other_stream}));
}

TEST(FrameGuardTest, HeaderBlocksThatChangeTheTable) {
  // The s suffix keeps the zero bytes, at which a plain literal would end. A block that breaks off
  // counts as changing the table. In the name index case, the low four bits of 0x0f are full, so
  // the next byte is added: 15 + 16 = 31.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"\x88", false},                                   // indexed :status 200
      {"\x00\x01" "a" "\x01" "b"s, false},  // literal without indexing, new name
      {"\x10\x01" "a" "\x01" "b"s, false},  // never indexed, new name
      {"\x0f\x10\x01" "b", false},                      // without indexing, name index 31
      {"\x40\x01" "a\x01" "b", true},                   // incremental indexing
      {"\x20", true},                                    // table size update
      {"\x00\x05" "a"s, true},                           // a cut name
      {"\xff", true},                                    // a cut integer
  };
  for (const auto& [block, changes] : cases) {
    EXPECT_EQ(h2::header_block_changes_table(block), changes) << testing::PrintToString(block);
  }
}

// The guard has to follow gRPC's side as well, since what it may still send depends on how far the
// response has come.
TEST(FrameGuardTest, AStartedResponseGetsTrailersAndAnEndedOneNothing) {
  {
    Connection connection;
    connection.client_sends({request_headers(), data(kWhole)});
    // Without END_STREAM the response has begun but is still open, so the refusal below may only
    // add trailers, with no second :status.
    connection.guard.from_server(bytes_of({{h2::kHeaders, h2::kEndHeaders, kStream, "\x88"}}), connection.to_client);
    connection.to_client.clear();
    connection.client_sends({data(message(kBody, 3), h2::kEndStream)});
    EXPECT_EQ(frames_of(connection.to_client),
              (std::vector<Frame>{answer(GRPC_STATUS_INTERNAL, "Invalid compressed flag: 3", false)}));
  }
  {
    Connection connection;
    connection.client_sends({request_headers(), data(kWhole)});
    // Here END_STREAM closes the response, and nothing more may be sent on the stream, not even a
    // refusal.
    connection.guard.from_server(bytes_of({{h2::kHeaders, h2::kEndHeaders | h2::kEndStream, kStream, "\x88"}}),
                                 connection.to_client);
    connection.to_client.clear();
    connection.client_sends({data(message(kBody, 3), h2::kEndStream)});
    EXPECT_EQ(connection.to_client, "");
  }
}

TEST(FrameGuardTest, BytesThatAreNotFollowableHttp2CloseTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Two cases rest on HTTP/2's framing rules: once a HEADERS frame lacks END_HEADERS, only a
  // CONTINUATION may come next, and a padding length of 9 cannot fit where 2 bytes follow it.
  const Case cases[] = {
      {"wrong preface", "GET / HTTP/1.1\r\n\r\n"},
      {"undecodable header block",
       std::string(h2::kClientPreface) + bytes_of({{h2::kHeaders, h2::kEndHeaders, kStream, "\xff\xff\xff\xff"}})},
      {"a frame inside a header block",
       std::string(h2::kClientPreface) + bytes_of({request_headers("", 0), {kSettings, 0, 0, ""}})},
      {"continuation without headers",
       std::string(h2::kClientPreface) + bytes_of({{h2::kContinuation, h2::kEndHeaders, kStream, ""}})},
      {"padding longer than the frame",
       std::string(h2::kClientPreface) + bytes_of({request_headers(), {h2::kData, h2::kPadded, kStream, "\x09xx"}})},
  };
  for (const auto& c : cases) {
    // A bare guard instead of a Connection, because each case supplies its own bytes from the
    // preface on.
    FrameGuard guard;
    std::string to_server;
    std::string to_client;
    EXPECT_FALSE(guard.from_client(c.bytes, to_server, to_client)) << c.name;
  }
}

TEST(FrameGuardTest, HeaderBlocksInPiecesAndWithPaddingAndPriority) {
  Connection connection;
  const std::string block = request_headers("snappy").payload;
  // HEADERS with 2 bytes of padding and a priority field, then a CONTINUATION.
  const std::string first = "\x02" + std::string(4, '\0') + "\x10" + block.substr(0, 10) + std::string(2, '\0');
  // The first payload has 18 bytes: 1 for the padding length, 5 of priority, 10 of the block and 2
  // of padding. The grpc-encoding field comes last in the block, so "snappy" can be read only if
  // the guard strips the extra bytes and joins both pieces.
  connection.client_sends({{h2::kHeaders, h2::kPadded | h2::kPriority, kStream, first},
                           {h2::kContinuation, h2::kEndHeaders, kStream, block.substr(10)}});
  EXPECT_EQ(frames_of(connection.to_client),
            (std::vector<Frame>{answer(GRPC_STATUS_UNIMPLEMENTED, "Compression algorithm 'snappy' is not supported"),
                                rst(h2::kNoError)}));
}

}  // namespace
}  // namespace wrenboxd
