// The bounds of an order, settings an operator may change (passed like
// every setting, see web/operator_settings.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "shop/catalog.h"
#include "web/operator_settings.h"

namespace kupec {

// The longest option text the catalog page offers: an item's name, and for
// variants 2 to 4 a blank and the variant's suffix.
constexpr size_t LongestOptionText() {
  size_t longest = 0;
  for (const CatalogItem& item : kCatalog) {
    size_t suffix = 0;
    for (int32_t variant = 2; variant <= item.variant_count; ++variant) {
      suffix = std::max(suffix, 1 + VariantSuffixes[static_cast<size_t>(variant - 1)].size());
    }
    longest = std::max(longest, item.name.size() + suffix);
  }
  return longest;
}

// A product text longer than any the forms post, by a margin for a client
// that adds a blank or two, is no order.
constexpr std::string_view kProductLimitSetting = "KUPEC_PRODUCT_LIMIT";
constexpr int64_t kDefaultProductLimit = static_cast<int64_t>(LongestOptionText()) + 5;

// Entries in one cart. Every variant of the catalog (37) twenty times over
// stays below it; a view, removal or payment of a full cart takes a few
// milliseconds.
constexpr std::string_view kCartLimitSetting = "KUPEC_CART_LIMIT";
constexpr int64_t kDefaultCartLimit = 1000;

// A removal of every entry of a full cart must pass the request bounds: one
// field of 9 bytes ("0000=yes&") per entry and the button's field.
constexpr int64_t kRemovalButtonField = 32;
static_assert(kDefaultFieldLimit >= kDefaultCartLimit + 1);
static_assert(kDefaultBodyLimit >= 9 * kDefaultCartLimit + kRemovalButtonField);

}  // namespace kupec
