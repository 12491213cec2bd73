#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wrenbox_desktop_lib {

// Whether a glob pattern matches a whole window label, case-sensitively; "*" stands for any
// run of characters, the empty run included.
bool label_matches(std::string_view pattern, std::string_view label);

// The grants of the shell's own built-in functions ("window:close", "event:emit_to", ...)
// by window label, fixed at build time. A function the table does not name is refused
// from every window; a page that is not one of the program's own pages gets no grant at
// all. The program's native commands are not in the table: every window may call them.
//
// Thread safety: immutable after construction.
class PermissionTable {
 public:
  // The program's table: the window controls, queries and events for every window kind
  // ("compose-*", "main", "settings"), and creating, showing and focusing windows for
  // "main" alone.
  static PermissionTable builtin();

  // Whether the window `label`, showing one of the program's own pages when
  // `local_page` is true, may call `function`.
  bool allows(std::string_view function, std::string_view label, bool local_page) const;

  // The text a refused call fails with.
  static std::string refusal_text(std::string_view function, std::string_view label);

  // Adds grants (used by builtin(); tests build small tables too).
  void grant(std::string function, std::vector<std::string> window_patterns);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
};

}  // namespace wrenbox_desktop_lib
