#include "shop/price_rule.h"

#include <limits>
#include <optional>
#include <string>

#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "shop/catalog.h"

namespace kupec {
namespace {

bool FitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

int32_t MatchCatalogItem(std::string_view product) {
  for (int32_t index = 1; index <= kCatalogSize; ++index) {
    if (ItemPrefix(kCatalog[index].name) == ItemPrefix(product)) return index;
  }
  return 0;
}

PricedOrder PriceOrder(std::string_view product, std::string_view quantity) {
  const int32_t item = MatchCatalogItem(product);
  if (item == 0) {
    throw ECartEntryError(QuotedMessage("No catalog item matches the product '", product, "'"));
  }
  const CatalogItem& row = kCatalog[item];
  // The last test that holds chooses the variant; the quantity is read in
  // each, so a text that is no integer fails as soon as one holds.
  std::optional<size_t> variant;
  if (product.size() == row.name.size()) variant = 0;
  for (size_t suffix = 1; suffix < VariantSuffixes.size(); ++suffix) {
    if (product.find(VariantSuffixes[suffix]) != std::string_view::npos) variant = suffix;
  }
  if (variant) StrToInt(quantity);
  // A variant the item does not have costs nothing: no order at all.
  if (!variant || row.prices[*variant] == 0) {
    throw ECartEntryError(QuotedMessage("No price for the product '", product, "'"));
  }
  const int32_t count = StrToInt(quantity);
  if (count <= 0) {
    std::string message = QuotedMessage("The quantity '", quantity, "' of '");
    message.append(product).append("' is not a positive number");
    throw ECartEntryError(std::move(message));
  }
  // Multiplied in 64 bits so that an out-of-range price is seen, not wrapped.
  const int64_t price = int64_t{count} * row.prices[*variant];
  if (!FitsInt32(price)) {
    std::string message = QuotedMessage("The price of '", quantity, "' of '");
    message.append(product).append("' is out of range");
    throw ECartEntryError(std::move(message));
  }
  return {item, static_cast<int32_t>(price)};
}

}  // namespace kupec
