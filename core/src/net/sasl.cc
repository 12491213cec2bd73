/*
 * Encodes bytes as base64 and builds the SASL PLAIN response on top of it.
 */
#include "wrenbox_core/net/sasl.h"

#include <openssl/evp.h>

namespace wrenbox_core::net {

std::string base64_encode(std::string_view bytes) {
  // Four bytes give 8 characters; the NUL that EVP_EncodeBlock adds lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string sasl_plain_response(std::string_view username, std::string_view password) {
  std::string plain;
  plain += '\0';
  plain += username;
  plain += '\0';
  plain += password;
  return base64_encode(plain);
}

}  // namespace wrenbox_core::net
