#include "permissions.h"

namespace wrenbox_desktop_lib {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with back-tracking to the last "*": linear enough for short labels and
  // free of recursion on hostile input.
  size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionTable PermissionTable::builtin() {
  const std::vector<std::string> every_window{"compose-*", "main", "settings"};
  const std::vector<std::string> main_only{"main"};
  PermissionTable table;
  // Events between windows.
  for (const char* function : {"event:emit", "event:emit_to", "event:listen", "event:unlisten"}) {
    table.grant(function, every_window);
  }
  // Window queries.
  for (const char* function : {"window:get_all_windows", "window:title", "window:inner_size", "window:outer_size",
                               "window:scale_factor", "window:is_decorated", "window:is_focused",
                               "window:is_maximized", "window:is_minimized", "window:is_resizable",
                               "window:is_visible"}) {
    table.grant(function, every_window);
  }
  // Window controls, and the double-click toggle of drag regions.
  for (const char* function : {"window:close", "window:minimize", "window:toggle_maximize", "window:start_dragging",
                               "window:internal_toggle_maximize"}) {
    table.grant(function, every_window);
  }
  // Web views: queries for everyone, creating a window for the main window alone.
  table.grant("webview:get_all_webviews", every_window);
  table.grant("webview:create_webview_window", main_only);
  // Raising another window.
  table.grant("window:show", main_only);
  table.grant("window:set_focus", main_only);
  return table;
}

void PermissionTable::grant(std::string function, std::vector<std::string> window_patterns) {
  grants_[std::move(function)] = std::move(window_patterns);
}

bool PermissionTable::allows(std::string_view function, std::string_view label, bool local_page) const {
  if (!local_page) return false;
  auto it = grants_.find(function);
  if (it == grants_.end()) return false;
  for (const auto& pattern : it->second) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

std::string PermissionTable::refusal_text(std::string_view function, std::string_view label) {
  return std::string(function) + " not allowed on window `" + std::string(label) + "`";
}

}  // namespace wrenbox_desktop_lib
