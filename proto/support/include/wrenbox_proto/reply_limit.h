#pragma once

#include <cstdint>

#include "wrenbox_core/net/mail_stream.h"

namespace wrenbox_proto {

// The largest reply message the daemon sends and its clients accept. The largest reply is
// a message's: its raw bytes (at most the IMAP literal cap, the largest message the
// daemon stores), its text and its HTML, each decoded from those bytes and so about as
// large again, with room for the growth of a conversion into UTF-8 and for the summary.
inline constexpr int kMaxReplyMessageBytes = static_cast<int>(4 * wrenbox_core::net::kMaxLiteralBytes);
static_assert(4 * wrenbox_core::net::kMaxLiteralBytes <= INT32_MAX, "gRPC takes the limit as an int");

}  // namespace wrenbox_proto
