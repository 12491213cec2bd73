/*
 * Renders failures as text for people to read. An RPC failure becomes one line holding the status
 * name, the quoted message, the detail bytes and the metadata, each escaped by its own helper so
 * that control characters and broken UTF-8 cannot disturb the line. A core error just has its
 * message made valid UTF-8.
 */
#include "wrenbox_desktop/error_text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {
namespace {

// Characters a reader cannot see: controls, and the invisible format and separator
// characters that could hide or reorder text in the message.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0x180e || c == 0xfeff) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return true;
  // The first range ends before U+FFFD, so a replacement character already in the message is shown
  // as it is. The last test has no upper bound.
  if ((c >= 0xfff0 && c <= 0xfffb) || c >= 0xe0000) return true;
  return false;
}

std::string quoted_message(std::string_view message) {
  std::string out = "\"";
  // The header has no increment because the step varies: the decoded length, or a single byte
  // after a failed decode, so that good text following a bad byte is still read.
  for (size_t i = 0; i < message.size();) {
    const auto decoded = wrenbox_core::decode_utf8(message.substr(i));
    if (!decoded) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 is shown as the replacement character
      ++i;
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(message.substr(i, decoded->length));
        }
    }
    i += decoded->length;
  }
  return out + "\"";
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Plain char may be signed; without the cast byte 0xFF could print as -1 instead of 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Metadata keys and values are bytes on the wire: a quote is escaped, and anything outside
// printable ASCII but the tab is shown as its byte value.
std::string quoted_metadata(std::string_view value) {
  std::string out = "\"";
  for (char raw : value) {
    const auto c = static_cast<unsigned char>(raw);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      // The hex is not padded: a newline byte appears as \xa.
      out += fmt::format("\\x{:x}", c);
    }
  }
  return out + "\"";
}

// Entries keep their order and repeated keys are all shown, as in {"a": "1", "a": "2"}.
std::string metadata_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_metadata(entries[i].first) + ": " + quoted_metadata(entries[i].second);
  }
  return out + "}";
}

}  // namespace

std::string_view status_code_name(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order must not change: 0 is Ok, 5 is NotFound, 16 is
  // Unauthenticated.
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A negative code turns into a huge index here, so the one comparison below covers both ends.
  const auto index = static_cast<size_t>(code);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

// With no details or metadata the line ends in "details: [], metadata: {}"; the fields are never
// left out.
std::string display_error(const RpcFailure& failure) {
  const auto& status = failure.status;
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", status_code_name(status.error_code()),
                     quoted_message(status.error_message()), byte_list(status.error_details()),
                     metadata_map(failure.metadata));
}

std::string display_error(const wrenbox_core::Error& error) { return wrenbox_core::to_valid_utf8(error.message()); }

}  // namespace wrenbox_desktop_lib
