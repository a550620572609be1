// A visitor's whole walk through the shop with the real program, as a CGI
// process per request and as a long-lived FastCGI worker: two adds, the
// cart, a removal, the payment message and the success page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/own_addresses.h"
#include "tests/support/program_run.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

// Both ways of naming carts walk the same table of requests and get the same
// bytes back, but for the visitor's cookie on the first add.
enum class CartMode { kHost, kVisitor };

CartMode mode = CartMode::kHost;
Transport transport = Transport::kCGI;
std::string visitor_cookie;  // the Cookie header the browser sends back

ProgramResult Request(const ScratchSite& site, const std::string& method, const std::string& path,
                      const std::string& body) {
  ProgramRun run;
  run.program = KUPEC_CGI_PROGRAM;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", method},
                     {"SERVER_PROTOCOL", "HTTP/1.1"},
                     {"PATH_INFO", path},
                     {"URL", "/cgi-bin/KupecCGI.exe" + path},
                     {"HTTP_HOST", "shop.test:8080"},
                     {"CONTENT_LENGTH", std::to_string(body.size())}};
  if (mode == CartMode::kVisitor) run.environment.emplace_back("KUPEC_CARTS", "visitor");
  if (!visitor_cookie.empty()) run.environment.emplace_back("HTTP_COOKIE", visitor_cookie);
  run.input = body;
  run.transport = transport;
  ProgramResult result = RunProgram(run);
  // A new visitor id comes as the only Set-Cookie line, right after the
  // status line; the browser keeps it and sends it back from then on.
  const std::string prefix = "Status: 200 OK\r\nSet-Cookie: KupecVisitor=";
  if (result.output.starts_with(prefix)) {
    const size_t end = result.output.find("\r\n", prefix.size());
    const std::string line = result.output.substr(prefix.size(), end - prefix.size());
    const std::string id = line.substr(0, line.find(';'));
    EXPECT_EQ(line, id + "; path=/cgi-bin/KupecCGI.exe; HttpOnly; SameSite=Lax");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(visitor_cookie.empty()) << "a second id";
    visitor_cookie = "KupecVisitor=" + id;
    result.output.erase(16, end + 2 - 16);
  }
  return result;
}

class ShopWalk : public ::testing::TestWithParam<std::tuple<CartMode, Transport>> {
 protected:
  void SetUp() override {
    mode = std::get<0>(GetParam());
    transport = std::get<1>(GetParam());
    visitor_cookie.clear();
  }
  // The cart file of this walk (known in visitor mode once the id is given).
  std::string CartFile() const {
    if (mode == CartMode::kHost) return "Hosts/shop.test:8080";
    return "Hosts/\\visitor." + visitor_cookie.substr(visitor_cookie.find('=') + 1);
  }
};

INSTANTIATE_TEST_SUITE_P(
    BothCartModesAndTransports, ShopWalk,
    ::testing::Combine(::testing::Values(CartMode::kHost, CartMode::kVisitor),
                       ::testing::Values(Transport::kCGI, Transport::kFastCGI)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == CartMode::kHost ? "ByHost" : "ByVisitor") +
             TransportName(std::get<1>(info.param));
    });

TEST_P(ShopWalk, AddViewRemovePayAndSucceed) {
  ScratchSite site;

  ProgramResult first =
      Request(site, "POST", "/VhoditDoKosiku", "zbozi=Mines&pocet=10&kosik=Vhodit+do+kosiku");
  const std::string first_page =
      kCartTitle + kSummaryHead + SummaryRow("Mines", "10", "1500") + SummaryFoot("1500", "Mines");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.output, HtmlHeaders(first_page.size()) + first_page);
  const std::string cart_file = CartFile();
  EXPECT_EQ(site.ReadFile(cart_file), "Mines\r\n10\r\n1500\r\n");

  ProgramResult second =
      Request(site, "POST", "/VhoditDoKosiku", "zbozi=BSE+Mk+II&pocet=1&kosik=Vhodit+do+kosiku");
  const std::string second_page = kCartTitle + kSummaryHead + SummaryRow("Mines", "10", "1500") +
                                  SummaryRow("BSE Mk II", "1", "18000") +
                                  SummaryFoot("19500", "BSE");
  EXPECT_EQ(second.output, HtmlHeaders(second_page.size()) + second_page);
  EXPECT_EQ(site.ReadFile(cart_file), "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\n");

  ProgramResult view = Request(site, "POST", "/InformaceOKosiku", "posun=N%E1kupn%ED+ko%9A%EDk");
  const std::string view_page = kCartTitle + kCartHead + CartRow("0000", "Mines", "10", "1500") +
                                CartRow("0001", "BSE Mk II", "1", "18000") + CartFoot("19500");
  EXPECT_EQ(view.output, HtmlHeaders(view_page.size()) + view_page);

  ProgramResult removal =
      Request(site, "POST", "/VymazKosik", "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku");
  const std::string removal_page =
      kCartTitle + kCartHead + CartRow("0000", "BSE Mk II", "1", "18000") + CartFoot("18000");
  EXPECT_EQ(removal.output, HtmlHeaders(removal_page.size()) + removal_page);
  EXPECT_EQ(site.ReadFile(cart_file), "BSE Mk II\r\n1\r\n18000\r\n");

  ProgramResult payment = Request(site, "POST", "/PlatitSETem", "zaplat=Zaplatit+n%E1kup");
  const std::string url_start = "SET-SET-URL: http://";
  const size_t address_at = payment.output.find(url_start);
  ASSERT_NE(address_at, std::string::npos) << payment.output;
  const size_t address_end = payment.output.find("/cgi-bin/", address_at);
  ASSERT_NE(address_end, std::string::npos);
  const std::string address = payment.output.substr(address_at + url_start.size(),
                                                    address_end - address_at - url_start.size());
  const std::set<std::string> own = OwnAddresses();
  EXPECT_TRUE(own.empty() ? address.empty() : own.count(address) == 1) << address;
  const std::string message =
      "Mime version: 1.0\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
      "Content-Transfer-Encoding: binary\r\nSET-Initiation-Type: Payment\r\nSET-Version: 0.0\r\n"
      "SET-SET-URL: http://" +
      address + "/cgi-bin/KupecCGI.exe/PlatitSETem\r\nSET-Success-URL: http://" + address +
      "/cgi-bin/KupecCGI.exe/Uspech\r\n\r\nBSE Mk II;1;18000\r\n";
  const std::string header =
      "Status: 200 OK\r\nContent-Type: application/set-payment-initiation\r\nContent-Length: " +
      std::to_string(message.size()) + "\r\n\r\n";
  EXPECT_EQ(header.size(), 86 + std::to_string(message.size()).size());
  EXPECT_EQ(payment.output, header + message);

  ProgramResult success = Request(site, "GET", "/Uspech", "");
  EXPECT_EQ(success.output, HtmlHeaders(kSuccessPage.size()) + kSuccessPage);
  EXPECT_EQ(success.exit_code, 0);
  // Paying leaves the cart as it was.
  EXPECT_EQ(site.ReadFile(cart_file), "BSE Mk II\r\n1\r\n18000\r\n");

  // The last entry removed, the cart file goes and the cart is empty.
  ProgramResult last = Request(site, "POST", "/VymazKosik", "0000=yes&vyhod=x");
  const std::string empty_page = EmptyCartPage("/cgi-bin/KupecCGI.exe/VymazKosik");
  EXPECT_EQ(last.output, HtmlHeaders(empty_page.size()) + empty_page);
  bool exists = true;
  site.ReadFile(cart_file, &exists);
  EXPECT_FALSE(exists);
}

TEST_P(ShopWalk, RefusedAddAnswersTheErrorPageAndLeavesNoCart) {
  ScratchSite site;
  // The order form of the item without variants posts no product.
  ProgramResult result = Request(site, "POST", "/VhoditDoKosiku", "pocet=1&kosik=Vhodit+do+kosiku");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.output.starts_with("Status: 500 List index out of bounds (2)\r\n"))
      << result.output;
  EXPECT_TRUE(visitor_cookie.empty());  // a refused add gives out no id
  EXPECT_EQ(std::filesystem::directory_iterator(site.HostsPath()),
            std::filesystem::directory_iterator());
  ProgramResult view = Request(site, "POST", "/InformaceOKosiku", "");
  const std::string empty_page = EmptyCartPage("/cgi-bin/KupecCGI.exe/InformaceOKosiku");
  EXPECT_EQ(view.output, HtmlHeaders(empty_page.size()) + empty_page);
}

}  // namespace
}  // namespace kupec::testing
