#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenbox_core::logging {

// Text that a client's request chose (an account id, a mailbox name), as a log line quotes
// it: at most max_bytes of it, never splitting a UTF-8 sequence, followed by " […]" when
// cut. A request may carry megabytes in one field, and is made again and again.
inline constexpr size_t kMaxRequestTextBytes = 256;
std::string request_text(std::string_view text, size_t max_bytes = kMaxRequestTextBytes);

}  // namespace wrenbox_core::logging
