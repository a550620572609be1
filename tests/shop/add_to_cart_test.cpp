// Adding to the cart: the entry stored, the summary page, and the adds that
// are refused and must leave the cart exactly as it was.
#include "tests/shop/shop_test_fixture.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

// Posts orders to /VhoditDoKosiku through the fixture and compares the answer's error, the page
// and the bytes of the cart file with exact expected texts. The cart file carries over from one
// post to the next within a test, so the order of posts and WriteCart calls matters. Refused
// orders come from one table that runs against three starting states: no cart, a filled one and an
// empty file. OrderBody joins its arguments as they are, so callers pass them already
// form-encoded, "+" for a blank and "%0A" for a line feed.
std::string OrderBody(const std::string& product, const std::string& quantity) {
  return "zbozi=" + product + "&pocet=" + quantity + "&kosik=Vhodit+do+kosiku";
}

using AddToCart = ShopTest;

TEST_F(AddToCart, StoresTheEntryAndShowsTheWholeCart) {
  ShopAnswer first = Post("/VhoditDoKosiku", OrderBody("Mines", "10"));
  // An empty error_kind means the add went through. ASSERT ends the test here because the later
  // posts build on this cart.
  ASSERT_EQ(first.error_kind, "") << first.error_message;
  const std::string first_page =
      kCartTitle + kSummaryHead + SummaryRow("Mines", "10", "1500") + SummaryFoot("1500", "Mines");
  EXPECT_EQ(first.content, first_page);
  EXPECT_EQ(first.headers, HtmlHeaders(first_page.size()));
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\n");

  ShopAnswer second = Post("/VhoditDoKosiku", OrderBody("BSE+Mk+II", "1"));
  ASSERT_EQ(second.error_kind, "") << second.error_message;
  // The total is 1500 + 18000 = 19500. The row shows the posted product "BSE Mk II", while the
  // foot takes the catalog item it matched, "BSE".
  EXPECT_EQ(second.content, kCartTitle + kSummaryHead + SummaryRow("Mines", "10", "1500") +
                                SummaryRow("BSE Mk II", "1", "18000") +
                                SummaryFoot("19500", "BSE"));

  // The same product again is a further entry, never merged.
  ShopAnswer third = Post("/VhoditDoKosiku", OrderBody("Mines", "10"));
  ASSERT_EQ(third.error_kind, "") << third.error_message;
  // Both Mines entries count towards the total: 1500 + 18000 + 1500 = 21000.
  EXPECT_EQ(third.content, kCartTitle + kSummaryHead + SummaryRow("Mines", "10", "1500") +
                               SummaryRow("BSE Mk II", "1", "18000") +
                               SummaryRow("Mines", "10", "1500") + SummaryFoot("21000", "Mines"));
  EXPECT_EQ(ReadCart(),
            "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\nMines\r\n10\r\n1500\r\n");
}

TEST_F(AddToCart, KeepsTheTextsAsPostedAndEscapesThemOnThePage) {
  // A blank before the quantity stays; the product's "&" is escaped on the
  // page but stored as posted. The back button names the matched item.
  ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Stream+Laser+Mk+II%26%22", "+3"));
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  // "+3" decodes to " 3", which still counts as the number 3 and gives 21000, so the row keeps the
  // blank that the price calculation ignores.
  EXPECT_EQ(answer.content, kCartTitle + kSummaryHead +
                                SummaryRow("Stream Laser Mk II&amp;&quot;", " 3", "21000") +
                                SummaryFoot("21000", "Stream Laser"));
  EXPECT_EQ(ReadCart(), "Stream Laser Mk II&\"\r\n 3\r\n21000\r\n");
}

TEST_F(AddToCart, AppendsToWhateverTheFileEndsWith) {
  // A last line without its line end (only a file edited by hand) gets the
  // new product joined to it, as the append adds no line end first.
  WriteCart("Mines\r\n10\r\n1500\r\nBSE Mk II\n1\n18000");
  ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Mines", "1"));
  EXPECT_EQ(answer.error_kind, "EConvertError");
  EXPECT_EQ(answer.error_message, "'18000Mines' is not a valid integer value");
  // Taking the entry back restores the old end of the file exactly, still without a line end.
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\nBSE Mk II\n1\n18000");
}

TEST_F(AddToCart, TotalIsSummedWithoutWrapAround) {
  // 85899 pieces at 25000 make 2147475000, just under the signed 32-bit limit of 2147483647. Each
  // line price therefore fits, but the sum of two, 4294950000, does not.
  WriteCart("Warp Shield\r\n85899\r\n2147475000\r\n");
  ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Warp+Shield", "85899"));
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  EXPECT_EQ(answer.content, kCartTitle + kSummaryHead +
                                SummaryRow("Warp Shield", "85899", "2147475000") +
                                SummaryRow("Warp Shield", "85899", "2147475000") +
                                SummaryFoot("4294950000", "Warp Shield"));
}

// The body is given whole, not as product and quantity, because some cases leave fields out or
// break their encoding.
struct RefusedAdd {
  const char* what;
  std::string body;
  const char* kind;
  std::string message;
};

// Two posted fields have indexes 0 and 1, so the first row fails on index 2, and the empty body
// fails on index 0. For the price limit, 99999 * 25000 = 2499975000 is beyond 2147483647.
const RefusedAdd kRefusedAdds[] = {
    // The catalog page of item 15 offers no product, so only two fields come.
    {"order form of an item without variants", "pocet=1&kosik=Vhodit+do+kosiku", "EStringListError",
     "List index out of bounds (2)"},
    {"empty body", "", "EStringListError", "List index out of bounds (0)"},
    {"quantity no integer", OrderBody("Mines", "abc"), "EConvertError",
     "'abc' is not a valid integer value"},
    {"no item matches", OrderBody("Nothing", "1"), "ECartEntryError",
     "No catalog item matches the product 'Nothing'"},
    {"item matched, no price test holds", OrderBody("Mines+extra", "1"), "ECartEntryError",
     "No price for the product 'Mines extra'"},
    {"line feed in the product", OrderBody("Gun+Coolant+Mk+II%0AMines", "1"), "ECartEntryError",
     "The product 'Gun Coolant Mk II\nMines' contains a line break"},
    {"carriage return in the product", OrderBody("Gun+Coolant+Mk+II%0D", "1"), "ECartEntryError",
     "The product 'Gun Coolant Mk II\r' contains a line break"},
    // Such a quantity is no integer text, so the rule's own error comes first.
    {"line break in the quantity", OrderBody("Mines", "1%0A"), "EConvertError",
     "'1\n' is not a valid integer value"},
    {"line price beyond 32 bits", OrderBody("Warp+Shield", "99999"), "ECartEntryError",
     "The price of '99999' of 'Warp Shield' is out of range"},
    {"field that does not decode", "zbozi=Mines&pocet=%zz&kosik=x", "EConvertError",
     "'$zz' is not a valid integer value"},
};

// ShopTest already supplies the test base class, so only the parameter interface is added; each
// TEST_P below runs once per table row.
class RefusedAddTest : public ShopTest, public ::testing::WithParamInterface<RefusedAdd> {};

TEST_P(RefusedAddTest, LeavesNoCartBehindWhereThereWasNone) {
  const RefusedAdd& c = GetParam();
  ShopAnswer answer = Post("/VhoditDoKosiku", c.body);
  EXPECT_EQ(answer.error_kind, c.kind);
  EXPECT_EQ(answer.error_message, c.message);
  // The directory listing would also show an empty file left behind, which reading the cart alone
  // might not.
  EXPECT_TRUE(HostsEntries().empty());
}

TEST_P(RefusedAddTest, LeavesAnExistingCartByteForByte) {
  const RefusedAdd& c = GetParam();
  // Two whole entries with LF, CR and CR LF mixed. Rewriting the cart line by line would even out
  // the line ends, so the byte comparison also catches a rewrite that keeps the entries.
  const std::string before = "Mines\n10\n1500\r\nBSE Mk II\r1\r18000\r\n";
  WriteCart(before);
  ShopAnswer answer = Post("/VhoditDoKosiku", c.body);
  EXPECT_EQ(answer.error_kind, c.kind);
  EXPECT_EQ(answer.error_message, c.message);
  EXPECT_EQ(ReadCart(), before);
  // Nothing but the cart itself may remain in Hosts, so a leftover helper file would fail here.
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_P(RefusedAddTest, LeavesAnEmptyCartFileAsItWas) {
  // A file with no lines that something else created stays; only a file the
  // add itself created goes.
  const RefusedAdd& c = GetParam();
  WriteCart("");
  ShopAnswer answer = Post("/VhoditDoKosiku", c.body);
  EXPECT_EQ(answer.error_kind, c.kind);
  bool exists = false;
  // The bytes alone would not show that the file is still there, so its existence is asked for as
  // well.
  EXPECT_EQ(ReadCart("shop.test", &exists), "");
  EXPECT_TRUE(exists);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAddTest, ::testing::ValuesIn(kRefusedAdds),
                         NameAfterWhat());

// The bytes are both the cart before the add and the cart expected after it.
struct BrokenCart {
  const char* what;
  std::string bytes;
  const char* kind;
  const char* message;
};

TEST_F(AddToCart, TakesItsEntryBackWhenTheListingFails) {
  // Four lines plus the three appended make seven, indexes 0 to 6. Read in threes, the second
  // entry is "BSE", "Gun Coolant", "1", and the third starts at index 6 and misses index 7. In the
  // other cart the first entry's price already fails.
  const BrokenCart carts[] = {
      {"four lines", "Mines\r\n10\r\n1500\r\nBSE\r\n", "EStringListError",
       "List index out of bounds (7)"},
      {"price no integer", "Mines\r\n10\r\nfifteen\r\n", "EConvertError",
       "'fifteen' is not a valid integer value"},
  };
  for (const BrokenCart& cart : carts) {
    SCOPED_TRACE(cart.what);
    // Each round writes its own cart, so no round depends on what the one before left.
    WriteCart(cart.bytes);
    ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Gun+Coolant", "1"));
    EXPECT_EQ(answer.error_kind, cart.kind);
    EXPECT_EQ(answer.error_message, cart.message);
    EXPECT_EQ(ReadCart(), cart.bytes);
  }
}

TEST_F(AddToCart, FillsAFileWithNoLines) {
  // A file without lines is a valid start for an add, and the new entry becomes its first three
  // lines.
  WriteCart("");
  ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Decoys+Mk+II", "2"));
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  EXPECT_EQ(answer.content, kCartTitle + kSummaryHead + SummaryRow("Decoys Mk II", "2", "1600") +
                                SummaryFoot("1600", "Decoys"));
  EXPECT_EQ(ReadCart(), "Decoys Mk II\r\n2\r\n1600\r\n");
}

TEST_F(AddToCart, StoresOnlyTheFirstThreeFields) {
  ShopAnswer answer = Post("/VhoditDoKosiku", OrderBody("Mines", "2") + "&extra=more");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  // The third stored line is the computed price, 2 * 150 = 300. Neither the button's text nor the
  // extra field reaches the file.
  EXPECT_EQ(ReadCart(), "Mines\r\n2\r\n300\r\n");
}

}  // namespace
}  // namespace kupec::testing
