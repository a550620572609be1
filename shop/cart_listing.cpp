/*
 * Turns a cart's flat list of lines into HTML table rows, three lines to a row, and adds up the
 * prices on the way. CartPage reserves its string from CartRowsSizeHint, has AppendCartRows fill
 * it and passes the returned sum to AppendCartTotalCells. No state is kept between calls.
 */
#include "shop/cart_listing.h"

#include "platform/hex_text.h"
#include "platform/integer_text.h"
#include "store/cart_store.h"
#include "web/html_escape.h"

namespace kupec {
namespace {

constexpr std::string_view kCheckboxCellStart = "<tr><td align=center><input type=checkbox name=\"";
// RemoveTickedEntries looks for this yes right after four digits and the equals sign; with another
// value a ticked box would remove nothing.
constexpr std::string_view kCheckboxCellEnd = "\" value=\"yes\"></td>";
constexpr std::string_view kProductCellStart = "<td align=left><font color=#ffff00>";
constexpr std::string_view kProductCellEnd = "</font></td>";
// "<font></td>" after the quantity is how the page has always been written.
constexpr std::string_view kQuantityCellStart = "<td align=center><font color=#f0f0f0>";
constexpr std::string_view kQuantityCellEnd = "<font></td>";
constexpr std::string_view kPriceCellStart = "<td align=right><font color=#ff00aa>";
constexpr std::string_view kPriceCellEnd = " K\xE8</font></td></tr>";

constexpr size_t kRowFixedSize = kCheckboxCellStart.size() + 8 + kCheckboxCellEnd.size() +
                                 kProductCellStart.size() + kProductCellEnd.size() +
                                 kQuantityCellStart.size() + kQuantityCellEnd.size() +
                                 kPriceCellStart.size() + kPriceCellEnd.size();

}  // namespace

int64_t AppendCartRows(std::string& page, const TStringList& lines, CartRowStyle style) {
  int64_t total = 0;
  // Rounds up: 6 lines make 2 rows, 7 make 3, and the third then raises at its missing quantity.
  // An empty list still counts as 1 row, so Get(0) raises.
  const int32_t rows = CartRowCount(lines);
  for (int32_t row = 0; row < rows; ++row) {
    const std::string& product = lines.Get(3 * row);
    const std::string& quantity = lines.Get(3 * row + 1);
    const std::string& price = lines.Get(3 * row + 2);
    if (style == CartRowStyle::kWithCheckbox) {
      page.append(kCheckboxCellStart);
      AppendCheckboxName(page, row);
      page.append(kCheckboxCellEnd);
    } else {
      page.append("<tr>");
    }
    page.append(kProductCellStart);
    AppendHtmlEscaped(page, product);
    page.append(kProductCellEnd).append(kQuantityCellStart);
    AppendHtmlEscaped(page, quantity);
    // The price is appended before StrToInt checks it, so an exception leaves this row in page.
    page.append(kQuantityCellEnd).append(kPriceCellStart).append(price).append(kPriceCellEnd);
    total += StrToInt(price);
  }
  return total;
}

// The caller opens the row: CartPage writes the row tag and two empty cells, which with these two
// fill its four columns.
void AppendCartTotalCells(std::string& page, int64_t total) {
  page.append(
      "<td align=right><font color=#00ffff><b>Cena celkem</b></font></td>"
      "<td align=right><font color=#00ffff><b>");
  AppendDecimal(page, total);
  page.append(" K\xE8</b></font></td></tr>");
}

void AppendCheckboxName(std::string& out, int32_t entry) {
  AppendHex(out, static_cast<uint32_t>(entry), 4, HexCase::kUpper);
}

size_t CartRowsSizeHint(const TStringList& lines) {
  size_t size = static_cast<size_t>(CartRowCount(lines)) * kRowFixedSize;
  // Escaping can make a line longer than counted here, so the result is fit for reserving only.
  for (const std::string& line : lines.Items()) size += line.size();
  return size;
}

}  // namespace kupec
