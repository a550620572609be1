// The cart page, the empty-cart page and the removal of ticked entries.
#include "tests/shop/shop_test_fixture.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

// Sends requests for the cart page and for removals through the ShopTest fixture, then checks the
// answer, the error and the cart file left under Hosts/. A cart is plain text with three lines to
// an entry: name, count and amount. The view tests post to /InformaceOKosiku. The removal tests
// post to /VymazKosik, and the successful ones in the table then ask for the view as well, which
// must show the same page. A test that needs a cart writes it before the request, because the
// answer is made from that file.
const std::string kThreeEntries =
    "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\nGun Coolant\r\n2\r\n12000\r\n";

using CartView = ShopTest;

TEST_F(CartView, ListsEveryEntryWithItsCheckboxAndTheTotal) {
  WriteCart(kThreeEntries);
  ShopAnswer answer = Post("/InformaceOKosiku", "posun=N%E1kupn%ED+ko%9A%EDk");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  // The total adds the third line of each entry as it stands and does not multiply it by the
  // count: 1500 + 18000 + 12000 = 31500.
  const std::string page = kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
                           CartRow("0001", "BSE Mk II", "1", "18000") +
                           CartRow("0002", "Gun Coolant", "2", "12000") + CartFoot("31500");
  EXPECT_EQ(answer.content, page);
  EXPECT_EQ(answer.headers, HtmlHeaders(page.size()));
  EXPECT_EQ(ReadCart(), kThreeEntries);  // the view never writes
}

TEST_F(CartView, ReadsEveryKindOfLineEndAndEscapesTheTexts) {
  // LF, CR, CR LF, an empty line between two ends, no end after the last.
  WriteCart("Mines<i>\n<5>\r-3\r\n\n 10\r0");
  ShopAnswer answer = Post("/InformaceOKosiku", "");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  // The text splits into six lines, "Mines<i>", "<5>", "-3", "", " 10" and "0", which make two
  // entries. The empty name and the leading blank must reach the page as they are, and the total
  // is -3 + 0 = -3.
  EXPECT_EQ(answer.content, kCartTitle + kCartHead +
                                CartRow("0000", "Mines&lt;i&gt;", "&lt;5&gt;", "-3") +
                                CartRow("0001", "", " 10", "0") + CartFoot("-3"));
}

TEST_F(CartView, NamesCheckboxesInHexadecimalFromEntryTen) {
  std::string cart;
  std::string rows;
  for (int entry = 0; entry < 17; ++entry) {
    cart += "Mines\r\n1\r\n150\r\n";
  }
  // Seventeen entries cover both the step from 0009 to 000A and the carry from 000F to 0010. The
  // names are written out, so the expectation depends on no conversion of its own.
  const char* names[] = {"0000", "0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008",
                         "0009", "000A", "000B", "000C", "000D", "000E", "000F", "0010"};
  for (const char* name : names) rows += CartRow(name, "Mines", "1", "150");
  WriteCart(cart);
  ShopAnswer answer = Post("/InformaceOKosiku", "");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  EXPECT_EQ(answer.content, kCartTitle + kCartHead + rows + CartFoot("2550"));
}

// Each amount fits a signed 32-bit integer, whose largest value is 2147483647, but the sum
// 2147475000 + 2147475000 = 4294950000 does not. Kept in 32 bits it would show as -17296.
TEST_F(CartView, TotalIsSummedWithoutWrapAround) {
  WriteCart("Warp Shield\r\n85899\r\n2147475000\r\nWarp Shield\r\n85899\r\n2147475000\r\n");
  ShopAnswer answer = Post("/InformaceOKosiku", "");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  EXPECT_EQ(answer.content,
            kCartTitle + kCartHead + CartRow("0000", "Warp Shield", "85899", "2147475000") +
                CartRow("0001", "Warp Shield", "85899", "2147475000") + CartFoot("4294950000"));
}

// No cart is written here, and the view must answer with a page, where a removal in the same state
// fails. The page carries the request's URL with &, <, > and quotes escaped, and an empty URL
// stays empty.
TEST_F(CartView, ShowsTheEmptyCartPageWhenThereIsNoCart) {
  struct UrlCase {
    std::string url;
    std::string escaped;
  } cases[] = {
      {"/cgi-bin/KupecCGI.exe", "/cgi-bin/KupecCGI.exe"},
      {"/cgi-bin/KupecCGI.exe?a=1&b=\"<x>\"",
       "/cgi-bin/KupecCGI.exe?a=1&amp;b=&quot;&lt;x&gt;&quot;"},
      {"", ""},
  };
  for (const UrlCase& c : cases) {
    ShopAnswer answer = Send({"POST", "/InformaceOKosiku", "", "shop.test", c.url});
    ASSERT_EQ(answer.error_kind, "") << answer.error_message;
    EXPECT_EQ(answer.content, EmptyCartPage(c.escaped));
    EXPECT_EQ(answer.headers, HtmlHeaders(answer.content.size()));
  }
  // Looking at a missing cart must not create one.
  EXPECT_TRUE(HostsEntries().empty());
}

// Removal: the body the cart page posts, the cart before, what stays.
struct RemovalCase {
  const char* what;
  std::string cart;
  std::string body;
  // False means that the file itself must be gone, not merely empty.
  bool cart_stays;
  std::string cart_after;  // when it stays
  // When this is empty the comparison with a literal page is left out; the one with a fresh view
  // is still made.
  std::string page;        // the view that follows
};

// The count line holds the entry's index, so entries with the same name and amount can still be
// told apart after a removal.
std::string Entries(int count) {
  std::string cart;
  for (int entry = 0; entry < count; ++entry) {
    cart += "Mines\r\n" + std::to_string(entry) + "\r\n150\r\n";
  }
  return cart;
}

// A field's name gives the entry's index in the cart as posted, and the field's position in the
// body is subtracted from it, since earlier fields are taken to have removed one entry each. In
// the first case "0002" at position 1 means entry 2 - 1 = 1 of the two still left, which is Gun
// Coolant, so only BSE Mk II remains. The table copies kThreeEntries while it is being
// initialised, so that constant must stay defined above it.
const RemovalCase kRemovals[] = {
    {"entries 0 and 2 of three", kThreeEntries, "0000=yes&0002=yes&vyhod=Vyhodit+z+ko%9A%EDku",
     true, "BSE Mk II\r\n1\r\n18000\r\n",
     kCartTitle + kCartHead + CartRow("0000", "BSE Mk II", "1", "18000") + CartFoot("18000")},
    {"entry 1 of three", kThreeEntries, "0001=yes&vyhod=x", true,
     "Mines\r\n10\r\n1500\r\nGun Coolant\r\n2\r\n12000\r\n",
     kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
         CartRow("0001", "Gun Coolant", "2", "12000") + CartFoot("13500")},
    {"all three", kThreeEntries, "0000=yes&0001=yes&0002=yes&vyhod=x", false, "",
     EmptyCartPage("/cgi-bin/KupecCGI.exe")},
    {"nothing ticked rewrites with CR LF", "Mines\n10\n1500\rBSE Mk II\r1\r18000", "vyhod=x", true,
     "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\n",
     kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
         CartRow("0001", "BSE Mk II", "1", "18000") + CartFoot("19500")},
    {"empty body rewrites unchanged", kThreeEntries, "", true, kThreeEntries,
     kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
         CartRow("0001", "BSE Mk II", "1", "18000") + CartRow("0002", "Gun Coolant", "2", "12000") +
         CartFoot("31500")},
    {"empty body deletes a file with no lines", "", "", false, "",
     EmptyCartPage("/cgi-bin/KupecCGI.exe")},
    {"entry 10 by its name 000A", Entries(11), "000A=yes&vyhod=x", true, Entries(10),
     [] {
       // 000A is hexadecimal for 10, the last of the eleven entries, so the entries numbered 0 to
       // 9 remain and the total is 10 * 150 = 1500.
       std::string page = kCartTitle + kCartHead;
       const char* names[] = {"0000", "0001", "0002", "0003", "0004",
                              "0005", "0006", "0007", "0008", "0009"};
       for (int entry = 0; entry < 10; ++entry) {
         page += CartRow(names[entry], "Mines", std::to_string(entry), "150");
       }
       return page + CartFoot("1500");
     }()},
    // The last field is never read, whatever it is.
    {"a ticked last field removes nothing", kThreeEntries, "vyhod=x&0000=yes", true, kThreeEntries,
     kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
         CartRow("0001", "BSE Mk II", "1", "18000") + CartRow("0002", "Gun Coolant", "2", "12000") +
         CartFoot("31500")},
    // A field without "yes" at 6 to 8 removes nothing but still counts:
    // "0002=yes" at position 1 deletes entry 2 - 1 = 1.
    {"an unticked field still counts", kThreeEntries, "note=x&0002=yes&vyhod=x", true,
     "Mines\r\n10\r\n1500\r\nGun Coolant\r\n2\r\n12000\r\n",
     kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
         CartRow("0001", "Gun Coolant", "2", "12000") + CartFoot("13500")},
    {"small hexadecimal letters", Entries(11), "000a=yes&vyhod=x", true, Entries(10), ""},
};

class RemovalTest : public ShopTest, public ::testing::WithParamInterface<RemovalCase> {};

// The steps depend on their order: the removal's answer is taken first, then a separate view of
// the same cart, and only then is the file read. The page is thus checked against what the removal
// really stored, even for a case that gives no literal page.
TEST_P(RemovalTest, RemovesTheTickedEntriesThenShowsTheCart) {
  const RemovalCase& c = GetParam();
  WriteCart(c.cart);
  ShopAnswer answer = Post("/VymazKosik", c.body);
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  if (!c.page.empty()) {
    EXPECT_EQ(answer.content, c.page);
  }
  // The page shows the cart the removal left: what a view of it shows.
  const ShopAnswer view = Post("/InformaceOKosiku", "");
  ASSERT_EQ(view.error_kind, "") << view.error_message;
  EXPECT_EQ(answer.content, view.content);
  bool exists = false;
  // ReadCart reports through exists whether there is a file, which tells a deleted cart from an
  // empty one.
  const std::string after = ReadCart("shop.test", &exists);
  EXPECT_EQ(exists, c.cart_stays);
  if (c.cart_stays) {
    EXPECT_EQ(after, c.cart_after);
  }
  // The rewrite's side file never stays behind.
  EXPECT_EQ(HostsEntries(),
            c.cart_stays ? std::vector<std::string>{"shop.test"} : std::vector<std::string>{});
}

// googletest needs a distinct name for each case, so a new row needs a text in what that no other
// row has.
INSTANTIATE_TEST_SUITE_P(Removals, RemovalTest, ::testing::ValuesIn(kRemovals), NameAfterWhat());

TEST_F(CartView, EntryFromIndex65536OnCannotBeRemovedButCounts) {
  // 65537 entries; the last one's checkbox is "10000", which has no "yes" at
  // characters 6 to 8 ("=ye"). It takes position 0, so "0001=yes" at
  // position 1 deletes entry 1 - 1 = 0.
  WriteCart(Entries(65537));
  ShopAnswer answer = Post("/VymazKosik", "10000=yes&0001=yes&vyhod=x");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  const std::string after = ReadCart();
  // The expectation is the full cart without its first entry. The entry with index 65536
  // (hexadecimal 10000) must still be at the end, although its box was ticked.
  const std::string expected = Entries(65537).substr(std::string("Mines\r\n0\r\n150\r\n").size());
  EXPECT_EQ(after, expected);
}

struct FailedRemoval {
  const char* what;
  std::string body;
  const char* kind;
  const char* message;
};

// The number in a list error is a line index, three times the entry index after the position is
// subtracted. "0009" at position 1 gives 3 * (9 - 1) = 24, and "0003" at position 0 gives 9, one
// past the last of the nine lines.
TEST_F(CartView, RefusedRemovalsLeaveTheCartUntouched) {
  const FailedRemoval cases[] = {
      {"index no hexadecimal", "zz00=yes&vyhod=x", "EConvertError",
       "'$zz00' is not a valid integer value"},
      {"entry beyond the cart", "0003=yes&vyhod=x", "EStringListError",
       "List index out of bounds (9)"},
      // Entries 0 and 0 again: the second is 0 - 1 = -1.
      {"the same entry twice", "0000=yes&0000=yes&vyhod=x", "EStringListError",
       "List index out of bounds (-3)"},
      // The first deletion is made in memory, the failing second is what counts.
      {"a good one before a bad one", "0000=yes&0009=yes&vyhod=x", "EStringListError",
       "List index out of bounds (24)"},
  };
  for (const FailedRemoval& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so that a cart damaged by one case cannot make the next one fail
    // too.
    WriteCart(kThreeEntries);
    ShopAnswer answer = Post("/VymazKosik", c.body);
    EXPECT_EQ(answer.error_kind, c.kind);
    EXPECT_EQ(answer.error_message, c.message);
    EXPECT_EQ(ReadCart(), kThreeEntries);
    // The cart must be the sole entry, so a refused removal may not leave a side file either.
    EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
  }
}

TEST_F(CartView, RemovalWithoutACartFails) {
  ShopAnswer answer = Post("/VymazKosik", "0000=yes&vyhod=x");
  EXPECT_EQ(answer.error_kind, "EFOpenError");
  EXPECT_EQ(answer.error_message, "Cannot open file Hosts/shop.test");
  // The failed removal must not leave a new, empty cart behind.
  EXPECT_TRUE(HostsEntries().empty());
}

}  // namespace
}  // namespace kupec::testing
