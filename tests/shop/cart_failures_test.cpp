// How each cart action fails on a cart it cannot use: the Hosts directory
// missing, an empty or refused Host value, and broken cart files.
#include <filesystem>

#include "tests/shop/shop_test_fixture.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

// Runs the cart actions against states they cannot use and checks that each fails in its own way
// without changing anything on disk. A table row gives the starting state, the Host value, the
// request and the expected error. Prepare sets the state up and returns the cart bytes it wrote,
// or null; the test then posts once and compares the answer, the cart and the directories. Viewing
// without a cart file is the exception: it is answered with the empty-cart page, not an error.
enum class CartSetup { kNone, kNoHostsDirectory, kNoLines, kFourLines, kPriceNoInteger };

// Rows about the Host value use kNone, so no cart exists under any name; the other rows keep
// "shop.test", the name the prepared carts have.
struct CartFailure {
  const char* what;
  CartSetup setup;
  std::string host;
  std::string path;  // the action
  std::string body;
  const char* kind;  // empty: answered with the empty-cart page
  std::string message;
};

// Must stay above kFailures: objects at namespace scope in one source file are initialized in
// order of definition, and the table copies this string.
const std::string kOrder = "zbozi=Mines&pocet=1&kosik=Vhodit+do+kosiku";
// Empty, yet it stands for an existing file: Prepare returns its address, so the test still
// expects a cart.
const std::string kNoLinesCart;
// One whole entry and the first line of a second, so index 4, the second quantity, is missing.
const std::string kFourLinesCart = "Mines\r\n10\r\n1500\r\nBSE\r\n";
const std::string kBadPriceCart = "Mines\r\n10\r\nabc\r\n";

// With four lines, view, payment and removal stop at index 4. An add appends three lines first, 4
// + 3 = 7, so its listing fails only at index 7. A missing cart and one without lines also differ:
// viewing the first gives the empty-cart page, viewing the second fails on index 0.
const CartFailure kFailures[] = {
    {"no Hosts, add", CartSetup::kNoHostsDirectory, "shop.test", "/VhoditDoKosiku", kOrder,
     "EFCreateError", "Cannot create file Hosts/shop.test"},
    {"no Hosts, view", CartSetup::kNoHostsDirectory, "shop.test", "/InformaceOKosiku", "", "", ""},
    {"no Hosts, removal", CartSetup::kNoHostsDirectory, "shop.test", "/VymazKosik", "vyhod=x",
     "EFOpenError", "Cannot open file Hosts/shop.test"},
    {"no Hosts, payment", CartSetup::kNoHostsDirectory, "shop.test", "/PlatitSETem", "",
     "EFOpenError", "Cannot open file Hosts/shop.test"},
    // An empty Host makes the path the directory itself, which is no cart.
    {"empty Host, add", CartSetup::kNone, "", "/VhoditDoKosiku", kOrder, "EFCreateError",
     "Cannot create file Hosts/"},
    {"empty Host, view", CartSetup::kNone, "", "/InformaceOKosiku", "", "", ""},
    {"empty Host, removal", CartSetup::kNone, "", "/VymazKosik", "vyhod=x", "EFOpenError",
     "Cannot open file Hosts/"},
    {"empty Host, payment", CartSetup::kNone, "", "/PlatitSETem", "", "EFOpenError",
     "Cannot open file Hosts/"},
    {"Host with slash, add", CartSetup::kNone, "../shop", "/VhoditDoKosiku", kOrder,
     "EInvalidCartName", "The Host value '../shop' cannot name a cart file"},
    {"Host with backslash, view", CartSetup::kNone, "a\\b", "/InformaceOKosiku", "",
     "EInvalidCartName", "The Host value 'a\\b' cannot name a cart file"},
    {"Host dot, removal", CartSetup::kNone, ".", "/VymazKosik", "vyhod=x", "EInvalidCartName",
     "The Host value '.' cannot name a cart file"},
    {"Host dot dot, payment", CartSetup::kNone, "..", "/PlatitSETem", "", "EInvalidCartName",
     "The Host value '..' cannot name a cart file"},
    {"no lines, view", CartSetup::kNoLines, "shop.test", "/InformaceOKosiku", "",
     "EStringListError", "List index out of bounds (0)"},
    {"no lines, payment", CartSetup::kNoLines, "shop.test", "/PlatitSETem", "", "EStringListError",
     "List index out of bounds (0)"},
    {"four lines, view", CartSetup::kFourLines, "shop.test", "/InformaceOKosiku", "",
     "EStringListError", "List index out of bounds (4)"},
    {"four lines, payment", CartSetup::kFourLines, "shop.test", "/PlatitSETem", "",
     "EStringListError", "List index out of bounds (4)"},
    {"four lines, add", CartSetup::kFourLines, "shop.test", "/VhoditDoKosiku", kOrder,
     "EStringListError", "List index out of bounds (7)"},
    {"four lines, removal", CartSetup::kFourLines, "shop.test", "/VymazKosik", "vyhod=x",
     "EStringListError", "List index out of bounds (4)"},
    {"price no integer, view", CartSetup::kPriceNoInteger, "shop.test", "/InformaceOKosiku", "",
     "EConvertError", "'abc' is not a valid integer value"},
    {"price no integer, add", CartSetup::kPriceNoInteger, "shop.test", "/VhoditDoKosiku", kOrder,
     "EConvertError", "'abc' is not a valid integer value"},
};

// The returned pointer refers to a constant at namespace scope, so it stays valid for the
// comparison after the post.
class CartFailureTest : public ShopTest, public ::testing::WithParamInterface<CartFailure> {
 protected:
  // The cart file of the case, or none.
  const std::string* Prepare(CartSetup setup) {
    switch (setup) {
      case CartSetup::kNone:
        // Hosts stays in place but empty. Null is returned for the missing directory too, so the
        // test tells the two apart by the setup value.
        return nullptr;
      case CartSetup::kNoHostsDirectory:
        // This call removes a directory only when it is empty and throws otherwise, so no cart may
        // be written before it. The relative path depends on the current directory.
        std::filesystem::remove("Hosts");
        return nullptr;
      case CartSetup::kNoLines:
        WriteCart(kNoLinesCart);
        return &kNoLinesCart;
      case CartSetup::kFourLines:
        WriteCart(kFourLinesCart);
        return &kFourLinesCart;
      case CartSetup::kPriceNoInteger:
        WriteCart(kBadPriceCart);
        return &kBadPriceCart;
    }
    // Each enumerator returns above; this covers a value outside them, where running off the end
    // would be undefined.
    return nullptr;
  }
};

TEST_P(CartFailureTest, FailsWithItsErrorAndLeavesTheCartAlone) {
  const CartFailure& c = GetParam();
  const std::string* cart = Prepare(c.setup);
  ShopAnswer answer = Post(c.path, c.body, c.host);
  EXPECT_EQ(answer.error_kind, c.kind);
  EXPECT_EQ(answer.error_message, c.message);
  // An empty kind marks the view rows that succeed, the only ones whose page is compared.
  if (c.kind[0] == '\0') {
    EXPECT_EQ(answer.content, EmptyCartPage("/cgi-bin/KupecCGI.exe"));
  }
  if (cart != nullptr) {
    // Removals rewrite in CR LF; these files already are.
    EXPECT_EQ(ReadCart(), *cart);
  }
  // A failed add must not create the missing directory.
  if (c.setup == CartSetup::kNoHostsDirectory) {
    EXPECT_FALSE(std::filesystem::exists("Hosts"));
  } else {
    // Without a prepared cart Hosts must still be empty, so an add with an empty or refused Host
    // leaves no file.
    EXPECT_EQ(HostsEntries(),
              cart != nullptr ? std::vector<std::string>{"shop.test"} : std::vector<std::string>{});
  }
  // Nothing appears next to Hosts either (a refused Host never escapes it).
  size_t entries = 0;
  // Counts direct children only. A cart for "../shop" would land at Hosts/../shop, beside Hosts,
  // and raise the count from 1 to 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch_))
    ++entries;
  EXPECT_EQ(entries, c.setup == CartSetup::kNoHostsDirectory ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, CartFailureTest, ::testing::ValuesIn(kFailures),
                         NameAfterWhat());

}  // namespace
}  // namespace kupec::testing
