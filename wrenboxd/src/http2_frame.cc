#include "http2_frame.h"

namespace wrenboxd::http2 {
namespace {

uint32_t read_u24(std::string_view bytes) {
  return (uint32_t{static_cast<uint8_t>(bytes[0])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[1])} << 8) |
         uint32_t{static_cast<uint8_t>(bytes[2])};
}

void append_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// An HPACK integer with a 7-bit prefix (the string-length form, Huffman bit clear).
void append_length(std::string& out, std::size_t value) {
  if (value < 0x7f) {
    out.push_back(static_cast<char>(value));
    return;
  }
  out.push_back(0x7f);
  value -= 0x7f;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads an HPACK integer with an `prefix_bits`-bit prefix from the front of `block`;
// nullopt when it is cut or absurdly large.
std::optional<uint64_t> read_integer(std::string_view& block, int prefix_bits) {
  if (block.empty()) return std::nullopt;
  const uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
  uint64_t value = static_cast<uint8_t>(block[0]) & limit;
  block.remove_prefix(1);
  if (value < limit) return value;
  for (int shift = 0; shift < 56; shift += 7) {
    if (block.empty()) return std::nullopt;
    const auto byte = static_cast<uint8_t>(block[0]);
    block.remove_prefix(1);
    value += uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Steps over an HPACK string literal (Huffman-coded or not); false when it is cut.
bool skip_string(std::string_view& block) {
  const auto length = read_integer(block, 7);
  if (!length || *length > block.size()) return false;
  block.remove_prefix(static_cast<std::size_t>(*length));
  return true;
}

}  // namespace

bool header_block_changes_table(std::string_view block) {
  while (!block.empty()) {
    const auto first = static_cast<uint8_t>(block[0]);
    if ((first & 0x80) != 0) {  // indexed field
      if (!read_integer(block, 7)) return true;
      continue;
    }
    if ((first & 0xe0) != 0) return true;  // incremental indexing, or a table size update
    // Literal without indexing or never indexed: an index or a literal name, then a value.
    const auto name_index = read_integer(block, 4);
    if (!name_index || (*name_index == 0 && !skip_string(block)) || !skip_string(block)) return true;
  }
  return false;
}

FrameHeader parse_frame_header(std::string_view bytes) {
  FrameHeader header;
  header.length = read_u24(bytes);
  header.type = static_cast<uint8_t>(bytes[3]);
  header.flags = static_cast<uint8_t>(bytes[4]);
  header.stream_id = ((uint32_t{static_cast<uint8_t>(bytes[5])} << 24) | read_u24(bytes.substr(6))) & 0x7fffffff;
  return header;
}

void append_frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  append_u32(out, stream_id & 0x7fffffff);
  out.append(payload);
}

void append_rst_stream(std::string& out, uint32_t stream_id, ErrorCode code) {
  std::string payload;
  append_u32(payload, code);
  append_frame(out, kRstStream, 0, stream_id, payload);
}

std::optional<std::string_view> header_block_fragment(const FrameHeader& header, std::string_view payload) {
  std::size_t padding = 0;
  if (header.has(kPadded)) {
    if (payload.empty()) return std::nullopt;
    padding = static_cast<uint8_t>(payload[0]);
    payload.remove_prefix(1);
  }
  if (header.has(kPriority)) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  if (padding > payload.size()) return std::nullopt;
  return payload.substr(0, payload.size() - padding);
}

std::string literal_header_block(const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back(0x00);  // literal without indexing, new name
    append_length(block, name.size());
    block.append(name);
    append_length(block, value.size());
    block.append(value);
  }
  return block;
}

}  // namespace wrenboxd::http2
