// Where the payment message sends the visitor's wallet back to. By default
// "http://" and this machine's own address; a shop behind TLS, a balancer
// or another port names itself with the setting KUPEC_PUBLIC_URL instead,
// e.g. "https://shop.example:8443".
#pragma once

#include <string>
#include <string_view>

namespace kupec {

class TWebRequest;

constexpr std::string_view kPublicUrlSetting = "KUPEC_PUBLIC_URL";

// The setting's text as it goes into the URLs: "http://" or "https://", a
// host name, an IPv4 address or an IPv6 address in brackets, and an
// optional ":port" (1 to 65535); one trailing "/" is dropped. Empty for
// empty text. Raises Exception naming the setting for anything else: a
// path, a user, a query or a byte outside those would go into the message
// as it stands.
std::string PublicUrlFromText(std::string_view text);

// What both URLs of the payment message start with: the setting's URL, or
// "http://" and KnownLocalHostAddress() when it is not set (no look-up is
// made then).
std::string PaymentUrlBase(TWebRequest& request);

}  // namespace kupec
