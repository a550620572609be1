// This machine's own IPv4 address, as the payment message names it.
#pragma once

#include <chrono>
#include <string>

namespace kupec {

// The dotted-decimal text of the last IPv4 address that this machine's host
// name resolves to; empty when the name cannot be read or does not resolve.
std::string LocalHostAddress();

// LocalHostAddress, looked up in a child process that is given at most
// bound: a host name missing from the hosts file and a name server that
// never answers cost the bound, not the resolver's own many seconds. Empty
// when the look-up failed or took longer.
std::string LocalHostAddressWithin(std::chrono::milliseconds bound);

// The address for this process's requests: looked up once within a second
// and kept. A failed look-up is logged and tried again a minute later at
// the earliest, so that a broken resolver costs one request a second a
// minute, not every payment.
std::string KnownLocalHostAddress();

// The dotted-decimal text of the last address in a resolver's null-ended
// list of IPv4 addresses; empty for an empty list.
std::string LastIPv4AddressText(char* const* address_list);

}  // namespace kupec
