#pragma once

#include <string>
#include <string_view>

namespace wrenbox_core::net {

// Standard base64 with padding, as SASL exchanges in IMAP and SMTP carry it.
std::string base64_encode(std::string_view bytes);
// The SASL PLAIN initial response: base64 of NUL, user name, NUL, password. A secret.
std::string sasl_plain_response(std::string_view username, std::string_view password);

}  // namespace wrenbox_core::net
