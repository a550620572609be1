// Add to cart: prices the posted variant, appends it to the cart as one
// entry and answers with the summary of the whole cart.
#include <array>

#include "gateway/web_request.h"
#include "gateway/web_response.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "shop/cart_listing.h"
#include "shop/cart_store.h"
#include "shop/catalog.h"
#include "shop/price_rule.h"
#include "shop/web_module.h"

namespace kupec {
namespace {

// Every form field starts with a five-letter name and "=".
constexpr size_t kFieldNameLength = 6;

struct OrderEntry {
  int32_t item;
  std::array<std::string, 3> lines;  // product, quantity, line price
};

void RefuseLineBreak(std::string_view what, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return;
  std::string message = QuotedMessage("The ", what, " '");
  message.append(text).append("' contains a line break");
  throw ECartEntryError(std::move(message));
}

// The entry the order form posts: the product, quantity and button fields,
// read by position with their names cut off; the button's text gives way to
// the price. Fewer than three fields: EStringListError with the field count.
OrderEntry ReadOrder(TStringList& fields) {
  for (int position = 0; position < 3; ++position) {
    const std::string& field = fields.Get(position);
    fields.Put(position,
               field.size() > kFieldNameLength ? field.substr(kFieldNameLength) : std::string());
  }
  const std::string& product = fields.Get(0);
  const std::string& quantity = fields.Get(1);
  const PricedOrder priced = PriceOrder(product, quantity);
  // A line break would split the entry's three lines apart.
  RefuseLineBreak("product", product);
  RefuseLineBreak("quantity", quantity);
  return {priced.item, {product, quantity, IntToStr(priced.line_price)}};
}

constexpr std::string_view kSummaryHead =
    "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk obsahuje:</font></h2>"
    "<table width=100%><tr><i><b><td align=left width=70%><font color=#00ff00>N\xE1zev "
    "zbo\x9E\xED</font></td><td align=center width=10%><font color=#00ff00>Mno\x9Estv\xED"
    "</font></td><td align=center width=20%><font color=#00ff00>Cena</font></td></b></i></tr>";
constexpr std::string_view kSummaryBackButton =
    "</table><hr><center><font color=#f0f0ff>Zp\xECt na: </font><form method=\"POST\" "
    "action=\"/cgi-bin/KupecCGI.exe\"><p><input type=\"SUBMIT\" name=\"posun\" value=\"";
constexpr std::string_view kSummaryFoot = "\"></p></form></center></body></html>";

// The whole cart with its total and a button back to the item just added.
std::string SummaryPage(const TStringList& lines, int32_t item) {
  const std::string_view name = kCatalog[static_cast<size_t>(item)].name;
  std::string page;
  page.reserve(kCartPageTitle.size() + kSummaryHead.size() + CartRowsSizeHint(lines) + 200 +
               kSummaryBackButton.size() + name.size() + kSummaryFoot.size());
  page.append(kCartPageTitle).append(kSummaryHead);
  const int64_t total = AppendCartRows(page, lines, CartRowStyle::kSummary);
  page.append("<tr><td></td>");
  AppendCartTotalCells(page, total);
  page.append(kSummaryBackButton).append(name).append(kSummaryFoot);
  return page;
}

}  // namespace

void TWebModule1::WebModule1WebActionItem1Action(TObject&, TWebRequest& Request,
                                                 TWebResponse& Response, bool&) {
  Response.SetHeaderValue("Content-Type", "text/html");
  TLockedCart cart = OpenCartForAppend(CartFileName(Request.StringVariable(kHostVariable)));
  // The lock is held to the end, so the listing reads exactly the cart this
  // add produced, and a failure anywhere can put the cart back as it was.
  try {
    TStringList fields;
    Request.ExtractFormFields(fields);
    const OrderEntry entry = ReadOrder(fields);
    cart.AppendLines(entry.lines);
    Response.SetContent(SummaryPage(cart.ReadLines(), entry.item));
  } catch (...) {
    cart.Restore();
    throw;
  }
}

}  // namespace kupec
