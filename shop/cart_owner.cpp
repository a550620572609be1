/*
 * Decides which cart file a request works on and, in visitor mode, ties a browser to its cart
 * through a cookie. CartOwnerOf takes the file name from the Host value or from the id in the
 * cookie, and draws a new id when no usable one came. That id reaches the browser only if the
 * caller passes the owner on to GiveVisitorId; the cart page and the removal use just the cart
 * name.
 */
#include "shop/cart_owner.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/ascii.h"
#include "platform/exceptions.h"
#include "platform/hex_text.h"
#include "store/cart_store.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {
namespace {

// Every page posts below this path, so the cookie comes back on each of them.
constexpr std::string_view kScriptPath = "/cgi-bin/KupecCGI.exe";

std::string_view TrimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Either variable is enough. A plain HTTP request must not count as HTTPS: browsers do not send a
// Secure cookie back over HTTP, so the visitor would lose the cart.
bool CameOverHttps(TWebRequest& request) {
  return SameIgnoringAsciiCase(request.HeaderField("HTTPS"), "on") ||
         SameIgnoringAsciiCase(request.HeaderField("REQUEST_SCHEME"), "https");
}

}  // namespace

CartNaming CartNamingOf(TWebRequest& request) {
  return CartNamingFromText(request.Setting(kCartNamingSetting));
}

CartNaming CartNamingFromText(std::string_view naming) {
  if (naming.empty() || naming == "host") return CartNaming::kHost;
  if (naming == "visitor") return CartNaming::kVisitor;
  std::string message = QuotedMessage("The setting ", kCartNamingSetting, "='");
  message.append(naming).append("' is neither host nor visitor");
  throw Exception(std::move(message));
}

std::optional<std::string> VisitorIdInCookies(std::string_view header) {
  // RFC 6265 5.4: "name=value" pairs separated by ";" and a blank.
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = header.substr(0, end);
    // Moved on before the checks, so each continue below goes to the next pair; after the last
    // pair header is empty and the loop ends.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (TrimBlanks(pair.substr(0, equals)) != kVisitorCookieName) continue;
    const std::string_view value = TrimBlanks(pair.substr(equals + 1));
    // VisitorCartFileName puts the id into a path unchecked, so the value has to pass here. A
    // malformed one does not end the search: a later cookie of the same name can still match.
    if (IsVisitorId(value)) return std::string(value);
  }
  return std::nullopt;
}

std::string NewVisitorId() {
  unsigned char bytes[kVisitorIdLength / 2];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; going on would repeat the call without progress.
    if (n <= 0) throw EInOutError("The system's random source cannot be read");
    done += static_cast<size_t>(n);
  }
  std::string id;
  id.reserve(kVisitorIdLength);
  // Two digits per byte, with a leading zero (10 gives 0a), keep the id at its full length.
  for (unsigned char byte : bytes) AppendHex(id, byte, 2, HexCase::kLower);
  return id;
}

TCartOwner CartOwnerOf(TWebRequest& request) {
  if (CartNamingOf(request) == CartNaming::kHost) {
    return {CartFileName(request.StringVariable(kHostVariable)), {}};
  }
  if (std::optional<std::string> id = VisitorIdInCookies(request.StringVariable(kCookieVariable))) {
    return {VisitorCartFileName(*id), {}};
  }
  std::string id = NewVisitorId();
  // Braces evaluate left to right, so the file name is built before id is moved from.
  return {VisitorCartFileName(id), std::move(id)};
}

void GiveVisitorId(const TCartOwner& owner, TWebRequest& request, TWebResponse& response) {
  // Empty in host mode and for a visitor whose id was found, so callers need not ask for the mode.
  if (owner.new_visitor_id.empty()) return;
  TCookie cookie;
  cookie.Name = kVisitorCookieName;
  cookie.Value = owner.new_visitor_id;
  cookie.Path = kScriptPath;
  cookie.Secure = CameOverHttps(request);
  cookie.HttpOnly = true;
  cookie.SameSite = "Lax";
  response.AddCookie(std::move(cookie));
}

}  // namespace kupec
