#include "wrenbox_core/smtp/ascii_addresses.h"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

#include "header_fields.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::smtp {
namespace {

constexpr std::string_view kAddressFields[] = {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"};

// Outside quoted strings and comments: what ends an address's domain, and what stands
// before the part of an address before its "@".
constexpr std::string_view kDomainEnd = " \t\r\n<>,;()\"";
constexpr std::string_view kLocalPartStart = " \t\r\n<>,:;()";

bool is_address_field(std::string_view name) {
  return std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                     [&](std::string_view field) { return ascii_iequals(name, field); });
}

// The unescaped quote that opens the quoted string closed at `closing`; npos when none.
size_t opening_quote(std::string_view text, size_t closing) {
  for (size_t at = closing; at > 0;) {
    at = text.rfind('"', at - 1);
    if (at == std::string_view::npos || at == 0 || text[at - 1] != '\\') return at;
  }
  return std::string_view::npos;
}

// Where the part before the "@" at `at` starts: back to white space or a delimiter, with a
// quoted string ("jo doe"@example.org) taken whole.
size_t local_part_start(std::string_view text, size_t at) {
  size_t start = at;
  while (start > 0) {
    const char c = text[start - 1];
    if (c == '"') {
      const size_t open = opening_quote(text, start - 1);
      if (open == std::string_view::npos) break;
      start = open;
    } else if (kLocalPartStart.find(c) != std::string_view::npos) {
      break;
    } else {
      --start;
    }
  }
  return start;
}

// One address field's lines (name, colon, value, folding) with each address that is not
// ASCII in its ASCII form. An "@" inside a quoted string or a comment (a display name, a
// remark) belongs to no address; encoded words hold none.
Result<std::string> field_with_ascii_addresses(std::string_view field) {
  std::string out;
  size_t copied = 0;
  bool quoted = false;
  int comment = 0;
  for (size_t i = field.find(':') + 1; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '\\' && (quoted || comment > 0)) {
      ++i;
    } else if (quoted) {
      quoted = c != '"';
    } else if (c == '(') {
      ++comment;
    } else if (comment > 0) {
      comment -= c == ')' ? 1 : 0;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '@') {
      const size_t start = std::max(local_part_start(field, i), copied);
      const size_t end = std::min(field.find_first_of(kDomainEnd, i + 1), field.size());
      const std::string_view address = field.substr(start, end - start);
      if (!is_ascii(address)) {
        auto converted = ascii_address(address);
        if (!converted) return converted;
        out.append(field.substr(copied, start - copied)).append(*converted);
        copied = end;
      }
      i = end - 1;
    }
  }
  out.append(field.substr(copied));
  return out;
}

}  // namespace

Result<std::string> ascii_domain(std::string_view domain) {
  if (is_ascii(domain)) return std::string(domain);
  const std::string input(domain);
  char* converted = nullptr;
  // libidn2 reads up to the first NUL: a name holding one is refused, not cut short.
  const int code = input.find('\0') == std::string::npos
                       ? idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT)
                       : IDN2_ENCODING_ERROR;
  const std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
  if (code != IDN2_OK)
    return fail(fmt::format("{} is no valid internationalised domain name ({})", input, idn2_strerror(code)));
  return std::string(owned.get());
}

Result<std::string> ascii_address(std::string_view address) {
  const size_t at = address.rfind('@');
  const std::string_view local_part = address.substr(0, at);
  if (!is_ascii(local_part))
    return fail(fmt::format("The SMTP server takes no address with characters outside ASCII before the @ "
                            "(it does not offer SMTPUTF8): {}",
                            address));
  if (at == std::string_view::npos) return std::string(address);
  auto domain = ascii_domain(address.substr(at + 1));
  if (!domain)
    return fail(fmt::format("The SMTP server does not offer SMTPUTF8 and the domain of {} has no ASCII form: {}",
                            address, domain.error().message()));
  return fmt::format("{}@{}", local_part, *domain);
}

Result<std::string> with_ascii_addresses(std::string_view message) {
  std::string out;
  size_t copied = 0;
  for (const auto& field : header_fields(message)) {
    const std::string_view lines = message.substr(field.begin, field.end - field.begin);
    if (!is_address_field(field.name) || is_ascii(lines)) continue;
    auto rewritten = field_with_ascii_addresses(lines);
    if (!rewritten) return rewritten;
    out.append(message.substr(copied, field.begin - copied)).append(*rewritten);
    copied = field.end;
  }
  out.append(message.substr(copied));
  return out;
}

}  // namespace wrenbox_core::smtp
