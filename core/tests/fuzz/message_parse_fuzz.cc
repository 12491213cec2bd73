// libFuzzer entry for the message parser: any byte string must parse or be refused
// without a crash, a sanitizer report, or text that is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wrenbox_core/message/html_to_text.h"
#include "wrenbox_core/message/parse.h"
#include "wrenbox_core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = wrenbox_core::message::parse_message(raw);
  if (parsed) {
    using wrenbox_core::is_valid_utf8;
    bool valid = is_valid_utf8(parsed->subject) && is_valid_utf8(parsed->body_text) &&
                 is_valid_utf8(parsed->html_text) && is_valid_utf8(parsed->message_id);
    for (const auto& field : parsed->headers) valid = valid && is_valid_utf8(field.value);
    for (const auto& address : parsed->from) valid = valid && is_valid_utf8(address);
    if (!valid) std::abort();
  }
  (void)wrenbox_core::message::html_to_text(raw);
  return 0;
}
