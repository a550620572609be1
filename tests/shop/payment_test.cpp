// SET payment initiation and the success page.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <set>

#include "shop/local_host_address.h"
#include "tests/shop/shop_test_fixture.h"
#include "tests/support/own_addresses.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

TEST(LocalHostAddress, IsOneOfThisMachinesAddresses) {
  const std::set<std::string> own = OwnAddresses();
  const std::string address = LocalHostAddress();
  // A machine may yield no address at all; the function must then return empty text, not a made-up
  // address.
  if (own.empty()) {
    EXPECT_EQ(address, "");
  } else {
    EXPECT_EQ(own.count(address), 1u) << address;
  }
}

TEST(LocalHostAddress, TakesTheLastAddressOfTheList) {
  // inet_pton stores the four bytes in network order, the form in which a host entry's address
  // list holds them. The pointer arrays below refer to these two locals and end with a null
  // pointer, which is what stops the walk through the list.
  in_addr first{};
  in_addr second{};
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.7", &first), 1);
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &second), 1);
  char* two[] = {reinterpret_cast<char*>(&first), reinterpret_cast<char*>(&second), nullptr};
  char* one[] = {reinterpret_cast<char*>(&first), nullptr};
  char* none[] = {nullptr};
  EXPECT_EQ(LastIPv4AddressText(two), "192.168.1.20");
  EXPECT_EQ(LastIPv4AddressText(one), "10.0.0.7");
  EXPECT_EQ(LastIPv4AddressText(none), "");
  // A missing list gives the same empty text as a list that holds nothing but its terminator.
  EXPECT_EQ(LastIPv4AddressText(nullptr), "");
}

// Builds the expected message up to and including the blank line, so a test can append the cart
// lines directly. The address goes into both URLs.
std::string MessageHead(const std::string& address) {
  return "Mime version: 1.0\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Length: 0\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "SET-Initiation-Type: Payment\r\n"
         "SET-Version: 0.0\r\n"
         "SET-SET-URL: http://" +
         address +
         "/cgi-bin/KupecCGI.exe/PlatitSETem\r\n"
         "SET-Success-URL: http://" +
         address + "/cgi-bin/KupecCGI.exe/Uspech\r\n\r\n";
}

using Payment = ShopTest;

TEST_F(Payment, ListsTheCartAsStoredUnderTheSetType) {
  // Texts that would be escaped on a page, and a price that is no integer:
  // the message copies lines, it neither escapes nor sums.
  WriteCart("Mines\r\n10\r\n1500\nBSE Mk II&<\r1\r18000x\r\n");
  ShopAnswer answer = Post("/PlatitSETem", "zaplat=Zaplatit+n%E1kup");
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  const std::string address = LocalHostAddress();
  const std::set<std::string> own = OwnAddresses();
  EXPECT_TRUE(own.empty() ? address.empty() : own.count(address) == 1) << address;
  const std::string message = MessageHead(address) + "Mines;10;1500\r\nBSE Mk II&<;1;18000x\r\n";
  EXPECT_EQ(answer.content, message);
  const std::string digits = std::to_string(message.size());
  EXPECT_EQ(
      answer.headers,
      "Status: 200 OK\r\nContent-Type: application/set-payment-initiation\r\nContent-Length: " +
          digits + "\r\n\r\n");
  // The fixed header text is 86 characters: 16 for the status line, 50 for the type line, 16 for
  // the length label and 4 for the closing breaks. Only the digits vary.
  EXPECT_EQ(answer.headers.size(), 86 + digits.size());
  // The cart stays after a payment.
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\nBSE Mk II&<\r1\r18000x\r\n");
}

TEST_F(Payment, FailsWithoutACartOrOnABrokenOne) {
  struct PaymentFailure {
    const char* what;
    bool write;
    std::string cart;
    const char* kind;
    const char* message;
  } cases[] = {
      {"no cart", false, "", "EFOpenError", "Cannot open file Hosts/shop.test"},
      {"five lines", true, "Mines\r\n10\r\n1500\r\nBSE\r\n1\r\n", "EStringListError",
       "List index out of bounds (5)"},
  };
  for (const PaymentFailure& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.write) WriteCart(c.cart);
    ShopAnswer answer = Post("/PlatitSETem", "");
    EXPECT_EQ(answer.error_kind, c.kind);
    EXPECT_EQ(answer.error_message, c.message);
  }
}

TEST_F(Payment, SuccessPageAnswersEveryMethodWithOrWithoutACart) {
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "DELETE", ""}) {
    SCOPED_TRACE(method);
    // This host has no cart, and the body names a field the page has no use for; neither may
    // change the answer.
    ShopAnswer answer = Send({method, "/Uspech", "posun=Gun", "nobody.test"});
    ASSERT_EQ(answer.error_kind, "") << answer.error_message;
    EXPECT_EQ(answer.content, kSuccessPage);
    EXPECT_EQ(answer.headers, HtmlHeaders(kSuccessPage.size()));
  }
  WriteCart("Mines\r\n10\r\n1500\r\n");
  // The lower-case path must reach the same page, and the cart must outlive the visit.
  ShopAnswer answer = Send({"GET", "/uspech", ""});
  EXPECT_EQ(answer.content, kSuccessPage);
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\n");
}

}  // namespace
}  // namespace kupec::testing
