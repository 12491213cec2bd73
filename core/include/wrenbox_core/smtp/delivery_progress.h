#pragma once

#include <string>
#include <string_view>
#include <vector>

// How far a message got that a server took in several mail transactions: a server may
// limit the recipients of one transaction (452 to the RCPT past its limit), and the rest
// then go in further transactions. What the accepted transactions covered is kept by the
// sender between them, so that no transaction the server accepted is ever sent again,
// however the session ends.
namespace wrenbox_core::smtp {

// A recipient the server refused for good (5xx) in a transaction it accepted.
struct RefusedRecipient {
  std::string address;  // as the message names it
  std::string refusal;  // "RCPT TO <address> refused: <the server's reply>"
  bool operator==(const RefusedRecipient&) const = default;
};

struct DeliveryProgress {
  std::vector<std::string> delivered;    // recipients the server took the message for
  std::vector<RefusedRecipient> refused;  // recipients it refused for good, in order

  bool empty() const { return delivered.empty() && refused.empty(); }
  // Whether an accepted transaction already dealt with the address (delivered or refused),
  // under any spelling of the same recipient (same_recipient).
  bool covers(std::string_view address) const;
  // The refusal texts, in order.
  std::vector<std::string> refusals() const;
  bool operator==(const DeliveryProgress&) const = default;
};

}  // namespace wrenbox_core::smtp
