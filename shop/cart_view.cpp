// The cart page with a checkbox per entry, the empty-cart page, and the
// removal of the ticked entries.
#include <cerrno>
#include <cstring>

#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "shop/cart_listing.h"
#include "shop/cart_owner.h"
#include "shop/cart_removal.h"
#include "shop/web_module.h"
#include "store/cart_store.h"
#include "web/html_escape.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {
namespace {

constexpr std::string_view kCartHead =
    "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk obsahuje:</font></h2>"
    "<form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe/VymazKosik\"><table width=100%><tr>"
    "<i><b><td align=center width=15%><font color=#00ff00>Ozna\xE8.</font></td>"
    "<td align=left width=60%><font color=#00ff00>N\xE1zev zbo\x9E\xED</font></td>"
    "<td align=center width=10%><font color=#00ff00>Mno\x9Estv\xED</font></td>"
    "<td align=right width=15%><font color=#00ff00>Cena</font></td></b></i></tr>";
// The removal form ends after its button; the other two buttons have their
// own forms.
constexpr std::string_view kCartFoot =
    "</table><hr><table width=100%>"
    "<tr><td width=40% align=left><p><input type=\"SUBMIT\" name=\"vyhod\" value=\"Vyhodit z "
    "ko\x9A\xEDku\"></p></td></form>"
    "<td width=20% align=center><form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe\"><p>"
    "<input type=\"SUBMIT\" name=\"zpet\" value=\"Zp\xECt...\"></p></form></td>"
    "<td width=40% align=right><form method=\"POST\" "
    "action=\"/cgi-bin/KupecCGI.exe/PlatitSETem\"><p><input type=\"SUBMIT\" name=\"zaplat\" "
    "value=\"Zaplatit n\xE1kup\"></p></form></td></tr></table></body></html>";

constexpr std::string_view kEmptyCartHead =
    "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk je pr\xE1zdn\xFD...</font></h2>"
    "<center><form method=\"POST\" action=\"";
constexpr std::string_view kEmptyCartFoot =
    "\"><p><input type=\"SUBMIT\" name=\"zpet\" value=\"Zp\xECt ...\"></p></form></center>"
    "</body></html>";

std::string CartPage(const TStringList& lines) {
  std::string page;
  page.reserve(kCartPageTitle.size() + kCartHead.size() + CartRowsSizeHint(lines) + 200 +
               kCartFoot.size());
  page.append(kCartPageTitle).append(kCartHead);
  const int64_t total = AppendCartRows(page, lines, CartRowStyle::kWithCheckbox);
  page.append("<tr><td></td><td></td>");
  AppendCartTotalCells(page, total);
  page.append(kCartFoot);
  return page;
}

// Its button posts back to the URL the request came to.
std::string EmptyCartPage(std::string_view url) {
  std::string page;
  page.reserve(kCartPageTitle.size() + kEmptyCartHead.size() + url.size() + 16 +
               kEmptyCartFoot.size());
  page.append(kCartPageTitle).append(kEmptyCartHead);
  AppendHtmlEscaped(page, url);
  page.append(kEmptyCartFoot);
  return page;
}

}  // namespace

void TWebModule1::WebModule1WebActionItem3Action(TObject&, TWebRequest& Request,
                                                 TWebResponse& Response, bool&) {
  Response.SetHeaderValue("Content-Type", "text/html");
  const TCartName cart = CartOwnerOf(Request).cart;
  // A removal that empties the cart deletes it; a view that meets the
  // deletion, before or while it waits for the removal's lock, shows the
  // empty cart, whatever an add puts there right after.
  const std::optional<TStringList> lines = LoadCartIfExists(cart);
  Response.SetContent(lines ? CartPage(*lines)
                            : EmptyCartPage(Request.StringVariable(kUrlVariable)));
}

void TWebModule1::WebModule1WebActionItem4Action(TObject& Sender, TWebRequest& Request,
                                                 TWebResponse& Response, bool& Handled) {
  Response.SetHeaderValue("Content-Type", "text/html");
  const TCartName name = CartOwnerOf(Request).cart;
  TStringList fields;
  Request.ExtractFormFields(fields);
  // The page shows what the removal left: the cart as it was when the lock
  // was let go, not read again. A request after that one may have changed
  // it since; the next view shows that.
  TStringList remaining;
  bool deleted = false;
  {
    // Locked from the load to the rewrite, so no add can land in between
    // and be lost by the rewrite.
    TLockedCart cart = OpenCartForUpdate(name);
    TStringList lines = cart.ReadLines();
    remaining.Items() = RemoveTickedEntries(std::move(lines.Items()), fields);
    if (!remaining.Items().empty()) {
      SaveCart(cart, remaining.Items());
    } else if (DeleteCart(cart)) {
      deleted = true;
    } else {
      // A cart that cannot be deleted stays as it was and the view below
      // shows it, which tells the visitor; the page stays a cart page, not
      // an error. The operator learns why from the error log.
      const int error = errno;
      const std::string path = name.Path();
      std::string line = "The cart file ";
      AppendLogEscaped(line, path, path.size());
      line.append(" cannot be removed: ")
          .append(std::strerror(error))
          .append("; it stays as it was");
      LogLine(line);
    }
  }
  if (deleted) {
    Response.SetContent(EmptyCartPage(Request.StringVariable(kUrlVariable)));
  } else if (!remaining.Items().empty()) {
    Response.SetContent(CartPage(remaining));
  } else {
    // The cart as it stayed, read as a view reads it.
    WebModule1WebActionItem3Action(Sender, Request, Response, Handled);
  }
}

}  // namespace kupec
