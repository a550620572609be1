/*
 * Turns the operator's public URL setting into the prefix that both payment URLs share.
 * PaymentUrlBase passes the setting's text to PublicUrlFromText, which cuts off the scheme and one
 * trailing slash and lets IsHostAndPort judge the rest. Only listed characters pass, so a space or
 * line break in the setting cannot reach the message's header lines.
 */
#include "shop/public_url.h"

#include "platform/exceptions.h"
#include "shop/local_host_address.h"
#include "web/web_request.h"

namespace kupec {
namespace {

constexpr size_t kLongestHostName = 253;

bool IsHostNameByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool IsIPv6Byte(char c) noexcept {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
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
    // The shortest address has two characters, as in "[::]", where close is 3; "[]" and "[:]" stop
    // here.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!IsIPv6Byte(c)) return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  const size_t colon = host.find(':');
  // Split at the first colon, so an unbracketed "::1" leaves ":1" as its port and is refused.
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!IsPort(port)) return false;
  }
  if (host.empty() || host.size() > kLongestHostName || host.front() == '.' ||
      host.front() == '-') {
    return false;
  }
  for (char c : host) {
    if (!IsHostNameByte(c)) return false;
  }
  return true;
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
