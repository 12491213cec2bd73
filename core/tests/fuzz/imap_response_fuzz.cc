// libFuzzer target for the IMAP response parser: any bytes, as one response or as a
// stream of lines with literals, must parse or fail cleanly, never crash or overread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wrenbox_core/imap/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)wrenbox_core::imap::parse_response(input);
  // Also as the client assembles responses: lines, each possibly announcing a literal.
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    std::string_view line = input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
    (void)wrenbox_core::imap::trailing_literal_size(line);
    pos += line.size();
  }
  return 0;
}
