// The price rule of an order: which catalog item a posted product text
// names, and what its line price is.
#pragma once

#include <cstdint>
#include <string_view>

namespace kupec {

struct PricedOrder {
  int32_t item;        // catalog index 1..23
  int32_t line_price;  // quantity times the unit price, whole crowns
};

// The first item (in index order) whose name begins with the same three
// characters as the product text (fewer when the text is shorter); 0 when
// none does.
int32_t MatchCatalogItem(std::string_view product);

// Prices the product text for the quantity text. Four tests run on the
// matched item, each that holds choosing the variant, a later one overriding
// an earlier: the text is as long as the item's name (variant 1), it
// contains "Mk II" (variant 2), "Mk III" (variant 3), "Mk IV" (variant 4).
// EConvertError when a test holds and the quantity is no integer text.
// ECartEntryError when no item matches, no test holds, the chosen variant
// has no price (the item lacks it), the quantity is 0 or less, or the line
// price does not fit 32 bits (prices never wrap around).
PricedOrder PriceOrder(std::string_view product, std::string_view quantity);

}  // namespace kupec
