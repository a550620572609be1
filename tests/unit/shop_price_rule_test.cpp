// The price rule: which item a product text names and what the entry costs.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "shop/price_rule.h"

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
      {"Kraven Mk II", "1", 15, 0},  // its own name holds the suffix; its prices are 0
      // Test 1 compares lengths only.
      {"Minez", "3", 9, 450},      // as long as "Mines": variant 1
      {"Mines Mk IV", "1", 9, 0},  // Mines has no fourth variant: its price is 0
      {"BSE Mk II", "1", 6, 18000},
      {"Stream Laser Mk II", "3", 11, 21000},
      // The quantity as typed: blanks in front, sign, hexadecimal, zero.
      {"Gun Coolant", " 5", 3, 30000},
      {"Gun Coolant", "-2", 3, -12000},
      {"Gun Coolant", "0", 3, 0},
      {"Gun Coolant", "$A", 3, 60000},
      // The largest prices that still fit 32 bits are stored.
      {"Warp Shield", "85899", 5, 2147475000},
      {"Warp Shield", "-85899", 5, -2147475000},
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
      {"negative price beyond 32 bits", "Gun Coolant Mk IV", "-44740", "ECartEntryError",
       "The price of '-44740' of 'Gun Coolant Mk IV' is out of range"},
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

TEST(PriceRule, OnlyTheFinalPriceMustFit) {
  // Test 2 gives 20000000 x 200, beyond 32 bits; test 4 then overwrites it
  // with 20000000 x 0, which is what is stored.
  const PricedOrder priced = PriceOrder("Mines Mk II Mk IV", "20000000");
  EXPECT_EQ(priced.item, 9);
  EXPECT_EQ(priced.line_price, 0);
}

}  // namespace
}  // namespace kupec
