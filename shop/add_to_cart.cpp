// Add to cart: prices the posted variant, appends it to the cart as one
// entry and answers with the summary of the whole cart.
#include <array>
#include <exception>
#include <optional>

#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "shop/cart_listing.h"
#include "shop/cart_owner.h"
#include "shop/catalog.h"
#include "shop/order_limits.h"
#include "shop/price_rule.h"
#include "shop/web_module.h"
#include "store/cart_store.h"
#include "web/operator_settings.h"
#include "web/web_request.h"
#include "web/web_response.h"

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

void RefuseLongProduct(std::string_view product, int64_t limit) {
  if (static_cast<int64_t>(product.size()) <= limit) return;
  std::string message = "The product text of ";
  AppendDecimal(message, static_cast<int64_t>(product.size()));
  message.append(" bytes is longer than the limit of ");
  AppendDecimal(message, limit);
  message.append(" (").append(kProductLimitSetting).append(")");
  throw ECartEntryError(std::move(message));
}

// ";" separates the fields of the payment message's cart lines; a control
// byte has no place in a name.
void RefuseOddProductBytes(std::string_view product) {
  const char* what = nullptr;
  for (char c : product) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';') what = "' contains ';'";
    if (byte < 0x20 || byte == 0x7F) what = "' contains a control byte";
    if (what != nullptr) break;
  }
  if (what == nullptr) return;
  throw ECartEntryError(QuotedMessage("The product '", product, what));
}

// The entry the order form posts: the product, quantity and button fields,
// read by position with their names cut off; the button's text gives way to
// the price. Fewer than three fields: EStringListError with the field count.
OrderEntry ReadOrder(TStringList& fields, int64_t product_limit) {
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
  RefuseLongProduct(product, product_limit);
  RefuseOddProductBytes(product);
  return {priced.item, {product, quantity, IntToStr(priced.line_price)}};
}

// An add may take the cart up to the limit, not past it.
void RefuseFullCart(const TStringList& lines, int64_t limit) {
  const int64_t entries = (int64_t{lines.Count()} + 2) / 3;
  if (entries < limit) return;
  std::string message = "The cart holds ";
  AppendDecimal(message, entries);
  message.append(" entries; it may hold no more than ");
  AppendDecimal(message, limit);
  message.append(" (").append(kCartLimitSetting).append(")");
  throw ECartEntryError(std::move(message));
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
  const int64_t product_limit = LimitSetting(Request, kProductLimitSetting, kDefaultProductLimit);
  const int64_t cart_limit = LimitSetting(Request, kCartLimitSetting, kDefaultCartLimit);
  const TCartOwner owner = CartOwnerOf(Request);
  // The whole form is read and checked before the cart is locked, so a
  // large or slow body never keeps other requests from the cart. Its error
  // waits for the cart's own: a cart that cannot be opened is named first.
  std::optional<OrderEntry> entry;
  std::exception_ptr form_error;
  try {
    TStringList fields;
    Request.ExtractFormFields(fields);
    entry = ReadOrder(fields, product_limit);
  } catch (...) {
    form_error = std::current_exception();
  }
  TLockedCart cart = OpenCartForAppend(owner.cart);
  // The lock is held to the end, so the listing reads exactly the cart this
  // add produced, and a failure anywhere can put the cart back as it was.
  try {
    if (form_error) std::rethrow_exception(form_error);
    // The listing is the lines read for the limit and the entry after
    // them; the file is read again only where it is not what was read.
    TStringList lines;
    if (!cart.Created()) {
      lines = cart.ReadLines();
      RefuseFullCart(lines, cart_limit);
    }
    cart.AppendLines(entry->lines, &lines);
    Response.SetContent(SummaryPage(lines, entry->item));
  } catch (...) {
    cart.Restore();
    throw;
  }
  GiveVisitorId(owner, Request, Response);
}

}  // namespace kupec
