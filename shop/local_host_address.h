// This machine's own IPv4 address, as the payment message names it.
#pragma once

#include <string>

namespace kupec {

// The dotted-decimal text of the last IPv4 address that this machine's host
// name resolves to; empty when the name cannot be read or does not resolve.
std::string LocalHostAddress();

// The dotted-decimal text of the last address in a resolver's null-ended
// list of IPv4 addresses; empty for an empty list.
std::string LastIPv4AddressText(char* const* address_list);

}  // namespace kupec
