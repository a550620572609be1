// The cart as the summary page (after an add) and the cart page list it:
// one table row per entry and the total row's two cells. Pages are
// Windows-1250 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/string_list.h"

namespace kupec {

// The head shared by every cart page, up to and including the body tag.
constexpr std::string_view kCartPageTitle =
    "<html><head><title>T.R.K. - N\xE1kupn\xED ko\x9A\xEDk</title></head>"
    "<body background=\"/cgi-bin/images/background.gif\">";

enum class CartRowStyle {
  kSummary,       // product, quantity, price
  kWithCheckbox,  // a checkbox named after the entry first, for the removal form
};

// Appends one row per entry (CartRowCount rows), reading lines 3r, 3r + 1
// and 3r + 2 in that order; a missing line raises EStringListError, a price
// line that is no integer EConvertError. Product and quantity are
// HTML-escaped. Returns the sum of the prices, in 64 bits so it never wraps.
int64_t AppendCartRows(std::string& page, const TStringList& lines, CartRowStyle style);

// The "Cena celkem" cell and the total's cell, ending the total row.
void AppendCartTotalCells(std::string& page, int64_t total);

// The entry index in upper-case hexadecimal, at least four digits: the
// checkbox name that the removal reads back.
void AppendCheckboxName(std::string& out, int32_t entry);

// Bytes the rows will take, close enough to reserve the page once.
size_t CartRowsSizeHint(const TStringList& lines);

}  // namespace kupec
