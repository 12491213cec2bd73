#pragma once

#include <string>
#include <string_view>

#include "wrenbox_core/error.h"

// Addresses for an SMTP server that does not offer SMTPUTF8, which takes addresses and
// header fields in ASCII only. A domain outside ASCII has an ASCII form that means the same
// domain (its A-labels, by libidn2's IDNA 2008 with the usual TR46 mapping); the part of an
// address before the "@" has none, so such an address cannot go to that server at all.
namespace wrenbox_core::smtp {

// The domain with each label that is not ASCII as its A-label ("bücher.example" gives
// "xn--bcher-kva.example"); an ASCII domain unchanged. Fails with libidn2's reason for a
// domain that is no valid internationalised name.
Result<std::string> ascii_domain(std::string_view domain);

// The address with its domain as ascii_domain() gives it. Fails, naming the address and
// why, when its part before the last "@" is not ASCII or its domain has no ASCII form.
Result<std::string> ascii_address(std::string_view address);

// The message with every address of its address fields (From, Sender, Reply-To, To, Cc,
// Bcc) as ascii_address() gives it, in place: display names, comments, folding and every
// other byte stay as they are. Fails as ascii_address() does for the first address that
// has no ASCII form.
Result<std::string> with_ascii_addresses(std::string_view message);

}  // namespace wrenbox_core::smtp
