#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wrenbox_core/error.h"

namespace wrenbox_desktop_lib {

// One file of the front-end as the build embedded it: its path as the page requests it
// (with a leading "/") and its content as one complete brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> compressed;
};

// The front-end's files compiled into the program (generated at build time).
std::span<const EmbeddedAsset> builtin_assets();

// A request answered from the asset table: the key that matched, the decompressed bytes
// and the content type to send with them.
struct ServedAsset {
  std::string key;
  std::string content;
  std::string content_type;
};

// A read-only table of compressed assets keyed by exact path. Every page address names
// either an asset or, through the fallback rules, the single page, so that reloading any
// route of the front-end shows the page again. Assets are decompressed whole per request
// and never cached: the page loads a handful of them once.
//
// Thread safety: immutable after construction; any thread may serve from it.
class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);

  const EmbeddedAsset* find(std::string_view key) const;
  std::vector<std::string_view> keys() const;

  // Answers the path of a requested application address: one trailing "/" dropped,
  // percent-decoded, then looked up as itself, with ".html", with "/index.html", and
  // finally as the page "index.html". Fails with "asset not found: <path>" only when even
  // the page is missing, or when a stored asset does not decompress.
  wrenbox_core::Result<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_path_;
};

// The key path ("index.html" for the empty path, no leading "/") that a requested path
// stands for before the look-up, as described for AssetTable::serve.
std::string normalize_request_path(std::string_view request_path);

// Percent-decoding; malformed escapes are kept as written and bytes that do not form
// valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type of an asset from its extension, else from its first bytes.
std::string content_type_for(std::string_view key, std::string_view content);

// Decompresses one complete brotli stream.
wrenbox_core::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace wrenbox_desktop_lib
