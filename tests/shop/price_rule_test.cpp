// The price rule: which item a product text names and what the entry costs.
#include "shop/price_rule.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace kupec {
namespace {

struct PriceCase {
  const char* product;
  const char* quantity;
  int32_t item;
  int32_t line_price;
};

TEST(PriceRule, PricesTheWorkedCases) {
  const PriceCase cases[] = {
      {"Afterburner Enhancer", "2", 1, 8000},
      {"Afterburner Enhancer Mk II", "1", 1, 8000},
      {"Afterburner Enhancer Mk III", "1", 1, 16000},  // "Mk III" holds "Mk II" too
      {"Gun Coolant Mk IV", "1", 3, 48000},
      {"Mines Mk II", "10", 9, 2000},
      // Test 1 compares lengths only.
      {"Minez", "3", 9, 450},  // as long as "Mines": variant 1
      {"BSE Mk II", "1", 6, 18000},
      {"Stream Laser Mk II", "3", 11, 21000},
      // The quantity as typed: blanks in front, sign, hexadecimal.
      {"Gun Coolant", " 5", 3, 30000},
      {"Gun Coolant", "+2", 3, 12000},
      {"Gun Coolant", "$A", 3, 60000},
      {"Gun Coolant", "0x7", 3, 42000},
      {"Gun Coolant", "  $0000000B", 3, 66000},
      // The largest price that still fits 32 bits is stored.
      {"Warp Shield", "85899", 5, 2147475000},
  };
  for (const PriceCase& c : cases) {
    SCOPED_TRACE(c.product);
    const PricedOrder priced = PriceOrder(c.product, c.quantity);
    EXPECT_EQ(priced.item, c.item);
    EXPECT_EQ(priced.line_price, c.line_price);
  }
}

TEST(PriceRule, MatchesByTheFirstThreeCharactersOnly) {
  EXPECT_EQ(MatchCatalogItem("Gun"), 3);
  EXPECT_EQ(MatchCatalogItem("Gunpowder"), 3);
  EXPECT_EQ(MatchCatalogItem("gun Coolant"), 0);  // letter case counts
  EXPECT_EQ(MatchCatalogItem("Gu"), 0);           // shorter texts take part whole
  EXPECT_EQ(MatchCatalogItem(""), 0);
  EXPECT_EQ(MatchCatalogItem("Hellraiser Torpedo"), 23);
}

struct RefusalCase {
  const char* what;
  const char* product;
  const char* quantity;
  const char* kind;
  const char* message;
};

TEST(PriceRule, RefusesWhatItCannotPrice) {
  const RefusalCase cases[] = {
      {"no item matches", "Vhodit do kosiku", "1", "ECartEntryError",
       "No catalog item matches the product 'Vhodit do kosiku'"},
      {"empty product", "", "1", "ECartEntryError", "No catalog item matches the product ''"},
      {"matched but no test holds", "Minesweeper", "1", "ECartEntryError",
       "No price for the product 'Minesweeper'"},
      {"quantity no integer", "Gun Coolant", "two", "EConvertError",
       "'two' is not a valid integer value"},
      {"empty quantity", "Gun Coolant Mk II", "", "EConvertError",
       "'' is not a valid integer value"},
      // Without a test that holds, the quantity is never read.
      {"no test, bad quantity", "Minesweeper", "two", "ECartEntryError",
       "No price for the product 'Minesweeper'"},
      {"price beyond 32 bits", "Warp Shield", "85900", "ECartEntryError",
       "The price of '85900' of 'Warp Shield' is out of range"},
      // An order of nothing or less is none.
      {"zero quantity", "Gun Coolant", "0", "ECartEntryError",
       "The quantity '0' of 'Gun Coolant' is not a positive number"},
      {"negative quantity", "Afterburner Enhancer", "-6", "ECartEntryError",
       "The quantity '-6' of 'Afterburner Enhancer' is not a positive number"},
      {"hexadecimal minus one", "Gun Coolant", "$FFFFFFFF", "ECartEntryError",
       "The quantity '$FFFFFFFF' of 'Gun Coolant' is not a positive number"},
      {"most negative", "Warp Shield", "-2147483648", "ECartEntryError",
       "The quantity '-2147483648' of 'Warp Shield' is not a positive number"},
      {"negative beyond 32 bits once priced", "Gun Coolant Mk IV", "-44740", "ECartEntryError",
       "The quantity '-44740' of 'Gun Coolant Mk IV' is not a positive number"},
      // A variant the item does not have has no price, so it is no order.
      {"no fourth variant", "Warp Shield Mk IV", "1", "ECartEntryError",
       "No price for the product 'Warp Shield Mk IV'"},
      {"no fourth variant of Mines", "Mines Mk IV", "1", "ECartEntryError",
       "No price for the product 'Mines Mk IV'"},
      {"an item without variants", "Kraven Mk II", "1", "ECartEntryError",
       "No price for the product 'Kraven Mk II'"},
      // The last test that holds chooses: Mk II has a price, Mk IV has none.
      {"a later test chooses a missing variant", "Mines Mk II Mk IV", "20000000", "ECartEntryError",
       "No price for the product 'Mines Mk II Mk IV'"},
      // The quantity is read before the price is looked at.
      {"missing variant, bad quantity", "Warp Shield Mk IV", "two", "EConvertError",
       "'two' is not a valid integer value"},
      {"largest quantity", "Mines", "2147483647", "ECartEntryError",
       "The price of '2147483647' of 'Mines' is out of range"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      PriceOrder(c.product, c.quantity);
      ADD_FAILURE() << "priced";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), c.kind);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST(PriceRule, OnlyTheChosenVariantIsPriced) {
  // Test 1 holds (as long as "Gun Coolant") and test 2 too: only variant 2's
  // price is figured, so a quantity that overflows neither is stored.
  const PricedOrder priced = PriceOrder("GunMk IIxyz", "100000");
  EXPECT_EQ(priced.item, 3);
  EXPECT_EQ(priced.line_price, 1200000000);
}

}  // namespace
}  // namespace kupec
