#pragma once

#include <string_view>

// When two recipient addresses of one message are one person: the rule that keeps a
// message from going twice to someone written twice (in To and Cc, or with the domain in
// capitals), within one transaction and across the transactions of a delivery.
namespace wrenbox_core::smtp {

// Two addresses are one recipient when the parts before their last "@" are equal byte for
// byte and their domains are equal ignoring the case of ASCII letters. The part before the
// "@" is the receiving server's to read (it may tell case apart), so it is never folded;
// a domain name is case-insensitive. Only ASCII letters fold: a domain's A-label
// ("xn--bcher-kva.example") and its U-label ("bücher.example") stay two spellings, as do
// U-labels that differ in a letter outside ASCII, so two addresses are taken as one only
// where they certainly are (a copy too many at worst, never a recipient dropped). An
// address without "@" is one with another only when it is the same bytes.
bool same_recipient(std::string_view a, std::string_view b);

}  // namespace wrenbox_core::smtp
