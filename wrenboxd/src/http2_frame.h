#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenboxd::http2 {

// The HTTP/2 framing layer, as far as the daemon's frame guard needs it: the connection
// preface, the 9-byte frame header, and the frames the guard writes itself.

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kFrameHeaderSize = 9;

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kContinuation = 0x9,
};

enum Flag : uint8_t {
  kEndStream = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriority = 0x20,
};

enum ErrorCode : uint32_t {
  kNoError = 0x0,
  kCancel = 0x8,
};

struct FrameHeader {
  uint32_t length = 0;  // of the payload, 24 bits
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // 31 bits; the reserved bit is dropped

  bool has(Flag flag) const { return (flags & flag) != 0; }
};

// Reads a frame header from the first kFrameHeaderSize bytes of `bytes`.
FrameHeader parse_frame_header(std::string_view bytes);

// Appends a whole frame.
void append_frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload);

// Appends an RST_STREAM frame.
void append_rst_stream(std::string& out, uint32_t stream_id, ErrorCode code);

// The payload of a HEADERS frame without its padding and priority fields: the header
// block fragment; nullopt when the padding or priority fields claim more than the frame
// holds.
std::optional<std::string_view> header_block_fragment(const FrameHeader& header, std::string_view payload);

// Whether decoding the header block would change the decoder's dynamic table (an entry
// added, or a table size update). A block that does not can be dropped without the two
// ends' header compression falling out of step. A block that cannot be walked counts as
// changing it.
bool header_block_changes_table(std::string_view block);

// A header block of fields as "literal without indexing" representations with literal
// names and no Huffman coding: decoding it neither reads nor changes the peer's dynamic
// table, so it can be inserted between another encoder's blocks without disturbing them.
std::string literal_header_block(const std::vector<std::pair<std::string_view, std::string>>& fields);

}  // namespace wrenboxd::http2
