// Whose cart a request works on. KUPEC_CARTS chooses: "host" or unset, one
// cart per Host value, shared by everybody who reaches the shop under that
// name; "visitor", one cart per visitor, who carries a random id in a
// cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/cart_names.h"

namespace kupec {

class TWebRequest;
class TWebResponse;

constexpr std::string_view kCartNamingSetting = "KUPEC_CARTS";
constexpr std::string_view kVisitorCookieName = "KupecVisitor";

enum class CartNaming { kHost, kVisitor };

// KUPEC_CARTS of the request. Raises Exception naming the setting for any
// other value, so a mistyped setting never shares carts unnoticed.
CartNaming CartNamingOf(TWebRequest& request);
// The same for the setting's text.
CartNaming CartNamingFromText(std::string_view naming);

// The visitor id in a Cookie header: the first cookie of that name whose
// value is well formed; anything else counts as no id.
std::optional<std::string> VisitorIdInCookies(std::string_view cookie_header);

// A new id from the system's random source; EInOutError when it cannot be
// read.
std::string NewVisitorId();

struct TCartOwner {
  TCartName cart;  // the cart file
  // Visitor mode only: an id made for a visitor who brought none. It names
  // no file yet; an add that stores its entry hands it out (GiveVisitorId).
  std::string new_visitor_id;
};

// The cart of the request: by Host value (CartFileName, with its refusals)
// or by the visitor's id.
TCartOwner CartOwnerOf(TWebRequest& request);

// Sets the cookie that carries a new id: HttpOnly, SameSite=Lax, the
// script's path, and Secure when the request came over HTTPS. Nothing when
// the owner brought an id.
void GiveVisitorId(const TCartOwner& owner, TWebRequest& request, TWebResponse& response);

}  // namespace kupec
