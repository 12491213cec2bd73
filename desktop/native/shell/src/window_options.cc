/*
 * Builds the settings for the shell's windows, either the fixed set for the main window or one
 * read from JSON arguments, and decides which page addresses a window may load. Parsing checks the
 * label first, then lets small typed readers overwrite the defaults of a WindowOptions, and
 * resolves the page address last. An error at any stage is returned as a text and the partly
 * filled options are dropped. The functions share no mutable state, so they can be called in any
 * order.
 */
#include "window_options.h"

#include <cmath>

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;
using wrenbox_core::fail;
using wrenbox_core::Result;
using wrenbox_core::Status;

// Only the text before the first colon counts, and it must start with a letter. So
// "index.html#/a:b" is relative, because "#" cannot be in a scheme, while "localhost:1430/" counts
// as having the scheme "localhost".
bool has_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return false;
  }
  return true;
}

// A missing or null key succeeds without touching `out`, so the caller's default stays; the other
// two readers do the same.
Status read_bool(const json& options, const char* key, bool& out) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(std::string("window option `") + key + "` must be true or false");
  out = it->get<bool>();
  return {};
}

Status read_size(const json& options, const char* key, int& out) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return {};
  if (!it->is_number()) return fail(std::string("window option `") + key + "` must be a number");
  double value = it->get<double>();
  // The range check must come before the rounding, since it keeps the result within an int.
  // Fractions are accepted: 979.5 becomes 980.
  if (!std::isfinite(value) || value < 0 || value > 100000) {
    return fail(std::string("window option `") + key + "` is out of range");
  }
  out = static_cast<int>(std::lround(value));
  return {};
}

Status read_text(const json& options, const char* key, std::string& out) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("window option `") + key + "` must be a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

WindowOptions main_window_options() {
  WindowOptions options;
  options.label = "main";
  options.url = std::string(kAppOrigin) + "/index.html";
  options.title = "WrenBox";
  options.width = 1400;
  options.height = 900;
  options.min_width = 980;
  options.min_height = 680;
  options.decorations = false;
  return options;
}

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label) {
    // Works byte by byte, so any non-ASCII letter is refused and the length limit counts bytes.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_app_url(std::string_view url, bool allow_dev_server) {
  const std::string app_prefix = std::string(kAppOrigin) + "/";
  if (url == kAppOrigin || url.starts_with(app_prefix)) return true;
  // The constant ends in a slash; dropping it lets the bare origin match too, while port 14300
  // still fails.
  return allow_dev_server && (url == kDevServerUrl.substr(0, kDevServerUrl.size() - 1) || url.starts_with(kDevServerUrl));
}

Result<std::string> resolve_window_url(std::string_view url, bool allow_dev_server) {
  // An address starting with "//" names a host without a scheme, so it must not be joined to the
  // origin as if it were relative.
  if (has_scheme(url) || url.starts_with("//")) {
    if (is_app_url(url, allow_dev_server)) return std::string(url);
    return fail("window address `" + std::string(url) + "` is not a page of the application");
  }
  if (url.starts_with("/")) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

Result<WindowOptions> parse_window_options(const json& args, bool allow_dev_server) {
  if (!args.is_object()) return fail("window arguments must be an object");
  auto label = args.find("label");
  if (label == args.end() || !label->is_string()) return fail("window option `label` must be a text");
  WindowOptions result;
  result.label = label->get<std::string>();
  if (!valid_window_label(result.label)) return fail("invalid window label `" + result.label + "`");
  // Named rather than a temporary because `options` below is a reference that may bind to it.
  const json empty = json::object();
  auto found = args.find("options");
  const json& options = (found == args.end() || found->is_null()) ? empty : *found;
  if (!options.is_object()) return fail("window option `options` must be an object");

  std::string url = "index.html";
  // The list is built in full, left to right, before the loop sees a status. Every reader
  // therefore runs, and with both a bad title and a bad width the title is the one reported.
  for (auto status : {read_text(options, "url", url), read_text(options, "title", result.title),
                      read_size(options, "width", result.width), read_size(options, "height", result.height),
                      read_size(options, "minWidth", result.min_width),
                      read_size(options, "minHeight", result.min_height),
                      read_bool(options, "resizable", result.resizable),
                      read_bool(options, "decorations", result.decorations), read_bool(options, "focus", result.focus),
                      read_bool(options, "visible", result.visible),
                      read_bool(options, "maximized", result.maximized), read_bool(options, "center", result.center)}) {
    if (!status) return std::unexpected(status.error());
  }
  auto resolved = resolve_window_url(url, allow_dev_server);
  if (!resolved) return std::unexpected(resolved.error());
  result.url = std::move(*resolved);
  return result;
}

}  // namespace wrenbox_desktop_lib
