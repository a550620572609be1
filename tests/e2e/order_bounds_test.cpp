// The bounds of a request and of a cart, the refused orders, and the error
// page's status line, with the real CGI program. Each bound is tried at its
// value and one past it; a refusal stores nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

const std::string kCart = "Hosts/" + std::string(kHost);
const std::vector<Entry> kOne = {MinesEntry(1)};

ShopRequest WithSetting(ShopRequest request, const char* name, const char* value) {
  request.variables.emplace_back(name, value);
  return request;
}

// An add whose body is exactly `length` bytes: the order form's fields, and
// the button's text stretched to fit.
ShopRequest AddOfLength(size_t length) {
  ShopRequest request = AddRequest("Mines", "2");
  request.body.append(length - request.body.size(), 'x');
  return request;
}

// A removal of nothing with `count` fields: ticks that name no entry (no
// "yes") and the button.
ShopRequest RemovalWithFields(int count) {
  std::string body;
  for (int i = 1; i < count; ++i) body += "0000=no&";
  body += "vyhod=x";
  return PostRequest("/VymazKosik", body);
}

struct BoundCase {
  std::string name;
  ShopRequest request;
  std::string exception;  // empty: served
  std::string message;    // of a refusal
  std::optional<std::vector<Entry>> after;
};

TEST(OrderBounds, EachBoundHoldsAtItsValueAndRefusesOnePast) {
  const std::string product_27 = "Afterburner Enhancer Mk III";  // the longest option
  const std::string product_32 = product_27 + "     ";
  const std::vector<Entry> three = {MinesEntry(1), MinesEntry(2), MinesEntry(3)};
  const BoundCase cases[] = {
      {"body at the default bound", AddOfLength(16384), "", "", With(kOne, MinesEntry(2))},
      {"body one past the default bound",
       AddOfLength(16385),
       "Exception",
       "The request body of 16385 bytes is longer than the limit of 16384 bytes "
       "(KUPEC_BODY_LIMIT)",
       {}},
      {"body at a bound of 100", WithSetting(AddOfLength(100), "KUPEC_BODY_LIMIT", "100"), "", "",
       With(kOne, MinesEntry(2))},
      {"body one past a bound of 100",
       WithSetting(AddOfLength(101), "KUPEC_BODY_LIMIT", "100"),
       "Exception",
       "The request body of 101 bytes is longer than the limit of 100 bytes (KUPEC_BODY_LIMIT)",
       {}},
      {"fields at the default bound", RemovalWithFields(1024), "", "", {}},
      {"fields one past the default bound",
       RemovalWithFields(1025),
       "Exception",
       "The request body holds 1025 form fields, more than the limit of 1024 (KUPEC_FIELD_LIMIT)",
       {}},
      {"product at the default bound", AddRequest(product_32, "1"), "", "",
       With(kOne, {product_32, "1", "16000"})},
      {"product one past the default bound",
       AddRequest(product_32 + " ", "1"),
       "ECartEntryError",
       "The product text of 33 bytes is longer than the limit of 32 (KUPEC_PRODUCT_LIMIT)",
       {}},
      {"product at a bound of 27",
       WithSetting(AddRequest(product_27, "1"), "KUPEC_PRODUCT_LIMIT", "27"), "", "",
       With(kOne, {product_27, "1", "16000"})},
      {"product one past a bound of 27",
       WithSetting(AddRequest(product_27 + " ", "1"), "KUPEC_PRODUCT_LIMIT", "27"),
       "ECartEntryError",
       "The product text of 28 bytes is longer than the limit of 27 (KUPEC_PRODUCT_LIMIT)",
       {}},
      {"the add that fills the cart",
       WithSetting(AddRequest("Mines", "2"), "KUPEC_CART_LIMIT", "2"), "", "",
       With(kOne, MinesEntry(2))},
      {"an add into a full cart",
       WithSetting(AddRequest("Mines", "2"), "KUPEC_CART_LIMIT", "1"),
       "ECartEntryError",
       "The cart holds 1 entries; it may hold no more than 1 (KUPEC_CART_LIMIT)",
       {}},
      {"a malformed bound",
       WithSetting(AddRequest("Mines", "2"), "KUPEC_CART_LIMIT", "ten"),
       "Exception",
       "The setting KUPEC_CART_LIMIT='ten' is no whole number from 1 to 4611686018427387904",
       {}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    site.WriteFile(kCart, CartBytes(kOne));
    const Answer answer = Ask(site.Path(), c.request);
    EXPECT_EQ(answer.exit_code, 0);
    if (c.exception.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.message;
    } else {
      EXPECT_EQ(answer.exception, c.exception);
      EXPECT_EQ(answer.message, c.message);
    }
    EXPECT_EQ(CompleteEntries(site.ReadFile(kCart)), std::optional(c.after.value_or(kOne)));
    EXPECT_EQ(TreeOf(site.HostsPath()).size(), 1u);  // no side file left
  }
}

// A full cart of the default bound: its view, its payment and the removal of
// every entry (the longest body the shop's own forms post) stay served.
TEST(OrderBounds, ACartAtTheDefaultBoundIsViewedPaidAndEmptied) {
  ScratchSite site;
  std::vector<Entry> entries;
  for (int i = 1; i < 1000; ++i) entries.push_back(MinesEntry(i));
  site.WriteFile(kCart, CartBytes(entries));
  const Answer fill = Ask(site.Path(), AddRequest("Mines", "1000"));
  EXPECT_EQ(fill.status, 200) << fill.message;
  const Answer past = Ask(site.Path(), AddRequest("Mines", "1001"));
  EXPECT_EQ(past.message,
            "The cart holds 1000 entries; it may hold no more than 1000 "
            "(KUPEC_CART_LIMIT)");
  const Answer view = Ask(site.Path(), ViewRequest());
  EXPECT_EQ(ListedEntries(view.page).size(), 1000u);
  const Answer payment = Ask(site.Path(), PaymentRequest());
  EXPECT_EQ(payment.status, 200);
  std::vector<int> all(1000);
  for (int i = 0; i < 1000; ++i) all[static_cast<size_t>(i)] = i;
  const ShopRequest removal = RemovalRequest(all);
  EXPECT_LE(removal.body.size(), 16384u);
  const Answer emptied = Ask(site.Path(), removal);
  EXPECT_TRUE(IsEmptyCartPage(emptied.page)) << emptied.message;
  std::printf(
      "[ figures  ] cart at its bound (1000 entries): add %.1f ms, view %.1f ms, payment %.1f "
      "ms, removal of all (%zu-byte body) %.1f ms\n",
      fill.took.count() / 1000.0, view.took.count() / 1000.0, payment.took.count() / 1000.0,
      removal.body.size(), emptied.took.count() / 1000.0);
}

struct RefusedOrder {
  const char* name;
  std::string product;
  std::string quantity;  // url-encoded as posted
  const char* message;
};

// The mends: an order of less than one item, or of a variant the item does
// not have, is refused; so is a product text that would split the payment
// message's fields or holds a control byte. The cart is left as it was.
TEST(OrderBounds, OrdersThatDoNotAddUpAreRefused) {
  const RefusedOrder cases[] = {
      {"negative", "Afterburner+Enhancer", "-6",
       "The quantity '-6' of 'Afterburner Enhancer' is not a positive number"},
      {"zero", "Mines", "0", "The quantity '0' of 'Mines' is not a positive number"},
      {"minus one as hexadecimal", "Mines", "%24FFFFFFFF",
       "The quantity '$FFFFFFFF' of 'Mines' is not a positive number"},
      {"a variant the item lacks", "Warp+Shield+Mk+IV", "1",
       "No price for the product 'Warp Shield Mk IV'"},
      {"a separator of the payment message", "Aft%3B1%3B1+Mk+II", "1",
       "The product 'Aft;1;1 Mk II' contains ';'"},
      {"a control byte", "Mines+Mk+II%1B", "1",
       "The product 'Mines Mk II\x1B' contains a control byte"},
      {"a tab", "Mines+Mk+II%09", "1", "The product 'Mines Mk II\t' contains a control byte"},
  };
  for (const RefusedOrder& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    site.WriteFile(kCart, CartBytes(kOne));
    const Answer answer = Ask(
        site.Path(), PostRequest("/VhoditDoKosiku",
                                 "zbozi=" + c.product + "&pocet=" + c.quantity + "&kosik=Vhodit"));
    EXPECT_EQ(answer.exception, "ECartEntryError");
    EXPECT_NE(answer.page.find(std::string("Message: ") + c.message + "<br>"), std::string::npos)
        << answer.page;
    EXPECT_EQ(CompleteEntries(site.ReadFile(kCart)), std::optional(kOne));
  }
  // Entries stored before the mends still load and count as they did.
  ScratchSite site;
  const std::vector<Entry> old = {{"Afterburner Enhancer", "-6", "-24000"},
                                  {"Warp Shield Mk IV", "1", "0"},
                                  {"Gun Coolant", "$FFFFFFFF", "-6000"}};
  site.WriteFile(kCart, CartBytes(old));
  const Answer view = Ask(site.Path(), ViewRequest());
  EXPECT_EQ(ListedEntries(view.page), old);
  EXPECT_EQ(ShownTotal(view.page), -30000);
  const Answer payment = Ask(site.Path(), PaymentRequest());
  EXPECT_TRUE(
      payment.page.ends_with("Afterburner Enhancer;-6;-24000\r\nWarp Shield Mk IV;1;0\r\nGun "
                             "Coolant;$FFFFFFFF;-6000\r\n"));
}

// A quantity of 16 000 bytes with control bytes in it: the status line
// carries at most 200 bytes of the message and no control byte; the page
// carries all of it, escaped.
TEST(OrderBounds, TheStatusLineIsOneBoundedLineOfPrintableBytes) {
  ScratchSite site;
  std::string quantity = "<1>";
  while (quantity.size() < 16000) quantity += "%01%7F%0B%00a";
  const Answer answer =
      Ask(site.Path(), PostRequest("/VhoditDoKosiku", "zbozi=Mines&pocet=" + quantity + "&k=x"));
  EXPECT_EQ(answer.exception, "EConvertError");
  EXPECT_EQ(answer.message.size(), 200u);
  EXPECT_TRUE(answer.message.starts_with("'<1>    a    a"));
  for (char c : answer.message) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_NE(static_cast<unsigned char>(c), 0x7F);
  }
  EXPECT_NE(answer.page.find("Message: '&lt;1&gt;\x01\x7F\x0B"), std::string::npos);
  EXPECT_NE(answer.page.find("' is not a valid integer value<br></html>"), std::string::npos);
}

// An add with a body of millions of fields parses it before it locks the
// cart, so views of that cart go on meanwhile.
TEST(OrderBounds, AHugeBodyDoesNotHoldUpAViewOfTheSameCart) {
  ScratchSite site;
  site.WriteFile(kCart, CartBytes(kOne));
  std::string body = "zbozi=Mines&pocet=1&kosik=x";
  while (body.size() < 6'000'000) body += "&a&a&a&a&a&a&a&a";
  ShopRequest huge = PostRequest("/VhoditDoKosiku", body);
  huge.variables = {{"KUPEC_BODY_LIMIT", "8000000"}};
  std::atomic<bool> done = false;
  Answer add;
  std::thread adder([&] {
    add = Ask(site.Path(), huge);
    done = true;
  });
  std::vector<std::chrono::microseconds> took;
  while (!done) {
    const Answer view = Ask(site.Path(), ViewRequest());
    EXPECT_EQ(ListedEntries(view.page), kOne);
    took.push_back(view.took);
  }
  adder.join();
  const int views = static_cast<int>(took.size());
  std::sort(took.begin(), took.end());
  // Past the field bound, refused after parsing.
  EXPECT_EQ(add.exception, "Exception") << add.status << " " << add.message;
  // Under the lock the parse would hold every view for its whole length;
  // the median, not the slowest, so that one view the machine's other
  // work delays does not count as held.
  ASSERT_GE(views, 3);
  const std::chrono::microseconds median = took[took.size() / 2];
  const std::chrono::microseconds slowest = took.back();
  EXPECT_LT(median * 3, add.took);
  EXPECT_EQ(CompleteEntries(site.ReadFile(kCart)), std::optional(kOne));
  std::printf(
      "[ figures  ] 6 MB add body: add %.0f ms, %d views of the same cart meanwhile, median "
      "%.1f ms, slowest %.1f ms\n",
      add.took.count() / 1000.0, views, median.count() / 1000.0, slowest.count() / 1000.0);
}

}  // namespace
}  // namespace kupec::reliability
