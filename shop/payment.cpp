// SET payment: the initiation message that hands the cart to the visitor's
// SET wallet, and the success page the wallet returns to.
#include "shop/cart_owner.h"
#include "shop/public_url.h"
#include "shop/web_module.h"
#include "store/cart_store.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {
namespace {

// The message's own header lines are content, not HTTP headers, and are
// written exactly so, "Content-Length: 0" included.
constexpr std::string_view kMessageHead =
    "Mime version: 1.0\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 0\r\n"
    "Content-Transfer-Encoding: binary\r\n"
    "SET-Initiation-Type: Payment\r\n"
    "SET-Version: 0.0\r\n"
    "SET-SET-URL: ";
constexpr std::string_view kSetUrlEnd = "/cgi-bin/KupecCGI.exe/PlatitSETem\r\nSET-Success-URL: ";
constexpr std::string_view kSuccessUrlEnd = "/cgi-bin/KupecCGI.exe/Uspech\r\n\r\n";

constexpr std::string_view kSuccessPage =
    "<html><head><title>T.R.K - Proveden\xED platby</title></head>"
    "<body background=\"/cgi-bin/images/background.gif\"><center><h2><font color=#ff00ff>"
    "Va\x9A"
    "e platba SETem byla \xFAsp\xEC\x9An\xEC provedena...</font></h2></center>"
    "<center><form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe\"><p><input type=\"SUBMIT\" "
    "name=\"zpet\" value=\"Zp\xECt...\"></p></form></center></body></html>";

}  // namespace

void TWebModule1::WebModule1WebActionItem5Action(TObject&, TWebRequest& Request,
                                                 TWebResponse& Response, bool&) {
  const TStringList lines = LoadCart(CartOwnerOf(Request).cart);
  // Found once the cart is read, so a missing cart costs no name lookup.
  const std::string url_base = PaymentUrlBase(Request);

  size_t size =
      kMessageHead.size() + kSetUrlEnd.size() + kSuccessUrlEnd.size() + 2 * url_base.size();
  for (const std::string& line : lines.Items()) size += line.size() + 2;
  std::string message;
  message.reserve(size);
  message.append(kMessageHead)
      .append(url_base)
      .append(kSetUrlEnd)
      .append(url_base)
      .append(kSuccessUrlEnd);
  // The cart's lines go out as stored: nothing parsed, summed or escaped.
  const int32_t rows = CartRowCount(lines);
  for (int32_t row = 0; row < rows; ++row) {
    message.append(lines.Get(3 * row)).append(";");
    message.append(lines.Get(3 * row + 1)).append(";");
    message.append(lines.Get(3 * row + 2)).append("\r\n");
  }
  Response.SetContent(std::move(message));
}

void TWebModule1::WebModule1WebActionItem6Action(TObject&, TWebRequest&, TWebResponse& Response,
                                                 bool&) {
  Response.SetHeaderValue("Content-Type", "text/html");
  Response.SetContent(std::string(kSuccessPage));
}

}  // namespace kupec
