// This machine's IPv4 addresses, found another way than the shop finds its
// own, to check the address the payment message carries.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>
#include <string>

namespace kupec::testing {

inline std::set<std::string> OwnAddresses() {
  std::set<std::string> addresses;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      addresses.insert(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace kupec::testing
