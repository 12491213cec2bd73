/*
 * Answers page requests from a table of brotli-compressed files held in memory. A request path is
 * normalized into a key path, tried under several keys, and the first match is decompressed and
 * given a content type from its extension or leading bytes. The table holds only views and
 * pointers into the entries it was built from, so those must outlive it.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {
namespace {

// Returns -1 for a character that is no hex digit, which keeps it apart from the valid digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/app" has no extension, while
  // "/a.b.js" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) {
  // emplace keeps the first entry when two share a path.
  for (const auto& entry : entries) by_path_.emplace(entry.path, &entry);
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = by_path_.find(key);
  return it == by_path_.end() ? nullptr : it->second;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> result;
  for (const auto& [key, entry] : by_path_) result.push_back(key);
  return result;
}

wrenbox_core::Result<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string path = normalize_request_path(request_path);
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              "/index.html"};
  // For "/settings/" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". The returned key is the one that matched, not the one requested.
  for (const auto& key : candidates) {
    const EmbeddedAsset* hit = find(key);
    if (hit == nullptr) continue;
    auto content = brotli_decompress(hit->compressed);
    // A match that does not decompress ends the request; later candidates are not tried.
    if (!content) return wrenbox_core::fail(std::move(content.error()).context("asset not readable: " + key));
    // The type must be worked out before the content is moved into the result.
    std::string type = content_type_for(key, *content);
    return ServedAsset{key, std::move(*content), std::move(type)};
  }
  return wrenbox_core::fail("asset not found: " + path);
}

std::string normalize_request_path(std::string_view request_path) {
  // Runs before decoding, so an escaped slash ("%2F") at the end stays part of the path.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%"; "%2F" gives 2 * 16 + 15 = 47, a slash. Output
    // is not decoded again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Checked only once all bytes are joined, since one UTF-8 character may span several escapes, as
  // in "%C3%A9".
  return wrenbox_core::to_valid_utf8(bytes);
}

std::string content_type_for(std::string_view key, std::string_view content) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> by_extension{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"json", "application/json"},
      {"txt", "text/plain"},
  }};
  std::string extension = wrenbox_core::ascii_lower(extension_of(key));
  for (const auto& [ext, type] : by_extension) {
    if (extension == ext) return std::string(type);
  }
  if (content.starts_with("\x89PNG")) return "image/png";
  // 64 bytes are enough for either prefix; lowercasing makes the match ignore case.
  std::string head = wrenbox_core::ascii_lower(content.substr(0, 64));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  return "application/octet-stream";
}

wrenbox_core::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return wrenbox_core::fail("brotli decoder unavailable");
  std::string output;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  std::array<uint8_t, 65536> buffer;
  for (;;) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // Saves what this round produced before the result is examined, because the buffer is reused
    // from its start in the next round.
    output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return output;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at the first call, so a request for more means the stream ends
    // early; empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return wrenbox_core::fail("truncated brotli stream");
    return wrenbox_core::fail(std::string("corrupt brotli stream: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace wrenbox_desktop_lib
