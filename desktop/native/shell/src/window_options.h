#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "wrenbox_core/error.h"

namespace wrenbox_desktop_lib {

// The scheme and host under which the built-in front-end is served.
inline constexpr std::string_view kAppScheme = "wrenbox";
inline constexpr std::string_view kAppOrigin = "wrenbox://localhost";
// The front-end's development server, loaded only by development builds on request.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1430/";

// How one window of the shell is made: the page, title and size of its web view and the
// chrome around it. Sizes are logical pixels; 0 means "no minimum".
struct WindowOptions {
  std::string label;
  std::string url;  // absolute: an address of the application's own pages
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool visible = true;
  bool maximized = false;
  bool center = false;
};

// The window that every start of the program opens.
WindowOptions main_window_options();

// Whether a window label is acceptable: 1 to 128 characters of letters, digits and
// "-", "/", ":", "_".
bool valid_window_label(std::string_view label);

// Whether an absolute address is one of the application's own pages (the development
// server counts only when `allow_dev_server`).
bool is_app_url(std::string_view url, bool allow_dev_server);

// Resolves a page address given by the front-end: a relative one ("index.html#/settings")
// against the application's origin; an absolute one is kept only when it is one of the
// application's own pages. Fails with a text for anything else, so no window ever shows
// a page from elsewhere with the shell's bridge in it.
wrenbox_core::Result<std::string> resolve_window_url(std::string_view url, bool allow_dev_server);

// Reads the arguments of "webview:create_webview_window": {"label", "options": {"url",
// "title", "width", "height", "minWidth", "minHeight", "resizable", "decorations", "focus",
// "visible", "maximized", "center"}}. Unknown keys (chrome options of other platforms)
// are ignored; a key of the wrong type fails with a text naming it.
wrenbox_core::Result<WindowOptions> parse_window_options(const nlohmann::json& args, bool allow_dev_server);

}  // namespace wrenbox_desktop_lib
