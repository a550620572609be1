#include "shop/public_url.h"

#include <arpa/inet.h>

#include <string>

#include "platform/exceptions.h"
#include "shop/local_host_address.h"
#include "web/web_request.h"

namespace kupec {
namespace {

constexpr size_t kLongestHostName = 253;

constexpr size_t kLongestLabel = 63;

bool IsLabelByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsDigits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A dotted IPv4 address: four numbers of 0 to 255, without leading zeros.
bool IsIPv4Address(std::string_view host) noexcept {
  in_addr address;
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A host name as RFC 1123 §2.1 has it: dot-separated labels of letters,
// digits and hyphens, 1 to 63 bytes, no hyphen first or last. A name whose
// last label is a number is taken as an IPv4 address, as browsers do
// (WHATWG URL, "ends in a number"), and must be one.
bool IsHostName(std::string_view host) noexcept {
  if (host.empty() || host.size() > kLongestHostName) return false;
  std::string_view rest = host;
  std::string_view label;
  for (;;) {
    const size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty() || label.size() > kLongestLabel || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsLabelByte(c)) return false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !IsDigits(label) || IsIPv4Address(host);
}

bool IsIPv6Address(std::string_view host) noexcept {
  in6_addr address;
  const std::string text(host);
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Five digits at most keep the sum small (99999 at worst) until the range test; refusing a leading
// zero also rules out port 0.
bool IsPort(std::string_view digits) noexcept {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

// The host, with its port if any, of a URL after its scheme.
bool IsHostAndPort(std::string_view authority) noexcept {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !IsIPv6Address(host.substr(1, close - 1))) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!IsPort(port)) return false;
  }
  return IsHostName(host);
}

}  // namespace

std::string PublicUrlFromText(std::string_view text) {
  if (text.empty()) return {};
  std::string_view url = text;
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string_view authority = url;
  if (authority.starts_with("https://")) {
    authority.remove_prefix(8);
  } else if (authority.starts_with("http://")) {
    authority.remove_prefix(7);
  } else {
    // With no known scheme, the empty authority fails the host test below, so one throw serves
    // both cases.
    authority = {};
  }
  if (!IsHostAndPort(authority)) {
    std::string message = QuotedMessage("The setting ", kPublicUrlSetting, "='");
    message.append(text).append(
        "' is no http:// or https:// URL of a host and port alone, like https://shop.example:8443");
    throw Exception(std::move(message));
  }
  return std::string(url);
}

std::string PaymentUrlBase(TWebRequest& request) {
  // A malformed setting throws here; only an empty one falls through to the local address.
  std::string base = PublicUrlFromText(request.Setting(kPublicUrlSetting));
  if (!base.empty()) return base;
  base = "http://";
  base.append(KnownLocalHostAddress());
  return base;
}

}  // namespace kupec
