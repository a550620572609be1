#include "shop/local_host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kupec {
namespace {

constexpr size_t kHostNameBufferSize = 64;
// Room for the resolver's answer; grown on ERANGE up to this bound.
constexpr size_t kResolverBufferStart = 1024;
constexpr size_t kResolverBufferLimit = 1 << 20;

}  // namespace

std::string LastIPv4AddressText(char* const* address_list) {
  std::string text;
  if (address_list == nullptr) return text;
  for (char* const* entry = address_list; *entry != nullptr; ++entry) {
    in_addr address;
    std::memcpy(&address, *entry, sizeof address);
    char dotted[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, dotted, sizeof dotted) != nullptr) text = dotted;
  }
  return text;
}

std::string LocalHostAddress() {
  char host_name[kHostNameBufferSize];
  if (::gethostname(host_name, sizeof host_name) != 0) return {};
  host_name[sizeof host_name - 1] = '\0';

  // The host-entry lookup keeps the resolver's own order of addresses, so
  // "the last one" is the one the hosts file or name server lists last.
  std::vector<char> buffer(kResolverBufferStart);
  hostent entry;
  hostent* result = nullptr;
  int resolver_error = 0;
  for (;;) {
    const int status = ::gethostbyname_r(host_name, &entry, buffer.data(), buffer.size(), &result,
                                         &resolver_error);
    if (status == ERANGE && buffer.size() < kResolverBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || result == nullptr) return {};
    break;
  }
  if (result->h_addrtype != AF_INET || result->h_length != static_cast<int>(sizeof(in_addr))) {
    return {};
  }
  return LastIPv4AddressText(result->h_addr_list);
}

}  // namespace kupec
