#include "wrenbox_core/smtp/recipient.h"

#include "wrenbox_core/text.h"

namespace wrenbox_core::smtp {

bool same_recipient(std::string_view a, std::string_view b) {
  // A domain holds no "@"; a quoted part before it may.
  const size_t at_a = a.rfind('@');
  const size_t at_b = b.rfind('@');
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return a == b;
  return a.substr(0, at_a) == b.substr(0, at_b) && ascii_iequals(a.substr(at_a + 1), b.substr(at_b + 1));
}

}  // namespace wrenbox_core::smtp
