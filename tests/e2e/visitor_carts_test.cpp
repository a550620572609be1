// A cart per visitor (KUPEC_CARTS=visitor) with the real CGI program: which
// cookie names which cart, and visitors who shop at the same moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::reliability {
namespace {

constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

std::string VisitorCart(std::string_view id) {
  return "Hosts/\\visitor." + std::string(id);
}

ShopRequest AsVisitor(ShopRequest request, std::string cookie_header) {
  request.variables.emplace_back("KUPEC_CARTS", "visitor");
  if (!cookie_header.empty()) request.variables.emplace_back("HTTP_COOKIE", cookie_header);
  return request;
}

// The id of the answer's Set-Cookie line, or an empty text.
std::string GivenId(const Answer& answer) {
  constexpr std::string_view kLine = "\r\nSet-Cookie: KupecVisitor=";
  const size_t at = answer.headers.find(kLine);
  if (at == std::string::npos) return {};
  const size_t start = at + kLine.size();
  return answer.headers.substr(start, answer.headers.find(';', start) - start);
}

struct CookieCase {
  std::string name;
  std::string header;        // HTTP_COOKIE; empty: none sent
  std::string_view cart_id;  // the id whose cart the request must see; empty: a new visitor
};

// Visitor A has one entry, visitor B none (no file). Each header is sent
// with a view and with an add; the add lands in the cart named, or a new
// one with a fresh id.
TEST(VisitorCarts, OnlyAWellFormedIdInTheCookieHeaderNamesACart) {
  const std::string a = "KupecVisitor=" + std::string(kIdA);
  const CookieCase cases[] = {
      {"missing", "", {}},
      {"only other cookies", "theme=dark; lang=cs", {}},
      {"the id alone", a, kIdA},
      {"among other cookies", "theme=dark; " + a + "; lang=cs", kIdA},
      {"no blank after the semicolon", "theme=dark;" + a + ";lang=cs", kIdA},
      {"upper-case digits", "KupecVisitor=0123456789ABCDEF0123456789ABCDEF", {}},
      {"one digit short", a.substr(0, a.size() - 1), {}},
      {"one digit more", a + "0", {}},
      {"a path in it", "KupecVisitor=../../../../etc/passwd", {}},
      {"a backslash in it", "KupecVisitor=\\visitor." + std::string(kIdA), {}},
      {"the name in other letters", "kupecvisitor=" + std::string(kIdA), {}},
      {"empty value", "KupecVisitor=", {}},
      {"duplicated, malformed first", "KupecVisitor=x; " + a, kIdA},
      {"duplicated, both well formed", "KupecVisitor=" + std::string(kIdB) + "; " + a, kIdB},
      {"an id that names no file", "KupecVisitor=" + std::string(kIdB), kIdB},
      // The server's variable is cut at 4095 bytes: the id beyond is lost.
      {"oversized header", "pad=" + std::string(5000, 'x') + "; " + a, {}},
  };
  const std::vector<Entry> a_entries = {MinesEntry(1)};
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    site.WriteFile(VisitorCart(kIdA), CartBytes(a_entries));

    const Answer view = Ask(site.Path(), AsVisitor(ViewRequest(), c.header));
    EXPECT_EQ(view.status, 200) << view.message;
    EXPECT_EQ(view.headers.find("Set-Cookie"), std::string::npos);  // browsing gives no id
    if (c.cart_id == kIdA) {
      EXPECT_EQ(ListedEntries(view.page), a_entries);
    } else {
      EXPECT_TRUE(IsEmptyCartPage(view.page));
    }

    const Answer add = Ask(site.Path(), AsVisitor(AddRequest("Mines", "2"), c.header));
    EXPECT_EQ(add.status, 200) << add.message;
    const std::string given = GivenId(add);
    const std::string cart_id = c.cart_id.empty() ? given : std::string(c.cart_id);
    EXPECT_EQ(given.empty(), !c.cart_id.empty()) << "a new id only for a visitor without one";
    EXPECT_NE(given, kIdA);
    std::vector<Entry> expected = cart_id == kIdA ? a_entries : std::vector<Entry>{};
    expected.push_back(MinesEntry(2));
    EXPECT_EQ(ListedEntries(add.page), expected);
    EXPECT_EQ(CompleteEntries(site.ReadFile(VisitorCart(cart_id))), std::optional(expected));
    if (cart_id != kIdA) {
      EXPECT_EQ(CompleteEntries(site.ReadFile(VisitorCart(kIdA))), std::optional(a_entries));
    }
    // Nothing named after the Host value, nothing outside Hosts/.
    for (const auto& [name, kind] : TreeOf(site.Path())) {
      EXPECT_TRUE(name == "Hosts" || name == VisitorCart(kIdA) || name == VisitorCart(cart_id))
          << name;
    }
  }
}

TEST(VisitorCarts, TheCookieIsSecureOnlyOverHttps) {
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{}, false},
      {{{"HTTPS", "on"}}, true},
      {{{"HTTPS", "ON"}}, true},
      {{{"HTTPS", "off"}}, false},
      {{{"REQUEST_SCHEME", "https"}}, true},
      {{{"REQUEST_SCHEME", "http"}}, false},
  };
  for (const auto& [variables, secure] : cases) {
    ScratchSite site;
    ShopRequest add = AsVisitor(AddRequest("Mines", "1"), "");
    for (const auto& variable : variables) add.variables.push_back(variable);
    const Answer answer = Ask(site.Path(), add);
    const std::string id = GivenId(answer);
    ASSERT_EQ(id.size(), 32u) << answer.headers;
    EXPECT_NE(
        answer.headers.find("Set-Cookie: KupecVisitor=" + id + "; path=/cgi-bin/KupecCGI.exe; " +
                            (secure ? "secure; " : "") + "HttpOnly; SameSite=Lax\r\n"),
        std::string::npos)
        << answer.headers;
  }
}

TEST(VisitorCarts, AnUnknownModeIsTheOperatorsErrorAndTouchesNothing) {
  ScratchSite site;
  ShopRequest add = AddRequest("Mines", "1");
  add.variables = {{"KUPEC_CARTS", "visitors"}};
  const Answer answer = Ask(site.Path(), add);
  EXPECT_EQ(answer.exception, "Exception");
  EXPECT_EQ(answer.message, "The setting KUPEC_CARTS='visitors' is neither host nor visitor");
  EXPECT_TRUE(TreeOf(site.HostsPath()).empty());
}

// Two visitors of the same host name, twenty adds each, all at the same
// moment: each cart holds exactly its visitor's twenty entries, and each
// summary lists none of the other's.
TEST(VisitorCarts, TwoVisitorsAddingAtOnceNeverSeeEachOthersEntries) {
  ScratchSite site;
  constexpr int kAddsEach = 20;
  std::vector<ShopRequest> requests;
  for (int i = 0; i < kAddsEach; ++i) {
    requests.push_back(AsVisitor(AddRequest("Mines", std::to_string(100 + i)),
                                 "KupecVisitor=" + std::string(kIdA)));
    requests.push_back(AsVisitor(AddRequest("Mines", std::to_string(200 + i)),
                                 "theme=x; KupecVisitor=" + std::string(kIdB)));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Answer> answers = AllAtOnce(site.Path(), requests);
  const double took_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (size_t i = 0; i < answers.size(); ++i) {
    const int first = i % 2 == 0 ? 100 : 200;
    EXPECT_EQ(answers[i].status, 200) << answers[i].message;
    EXPECT_TRUE(GivenId(answers[i]).empty());
    for (const Entry& row : ListedEntries(answers[i].page)) {
      const int quantity = std::stoi(row.quantity);
      EXPECT_TRUE(quantity >= first && quantity < first + kAddsEach) << row.quantity;
    }
  }
  for (const auto& [id, first] : {std::pair{kIdA, 100}, std::pair{kIdB, 200}}) {
    std::optional<std::vector<Entry>> cart = CompleteEntries(site.ReadFile(VisitorCart(id)));
    ASSERT_TRUE(cart);
    std::sort(cart->begin(), cart->end());
    std::vector<Entry> expected;
    for (int i = 0; i < kAddsEach; ++i) expected.push_back(MinesEntry(first + i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*cart, expected);
  }
  EXPECT_EQ(TreeOf(site.HostsPath()).size(), 2u);  // the two carts, no side file left
  std::printf("[ figures  ] two visitors, %d adds each at once: %.0f ms, 0 entries crossed\n",
              kAddsEach, took_ms);
}

// The same through one FastCGI worker, the setting and the cookie passed as
// params: the first add of each visitor gives an id, the next finds the cart
// by it. A body past its bound is refused unread and the worker serves the
// next request on; a bound passed as a param counts too.
TEST(VisitorCarts, AFastCGIWorkerKeepsEachVisitorsCartAndItsBounds) {
  ScratchSite site;
  testing::FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path());
  auto ask = [&](const ShopRequest& request) {
    const ProgramRun run = ProgramRunFor(site.Path(), request);
    const testing::FastCGIAnswer answer = worker.Ask(run.environment, run.input);
    EXPECT_TRUE(answer.ended);
    ProgramResult result;
    result.output = answer.out;
    result.exit_code = 0;
    return ParseAnswer(result);
  };
  const Answer first_a = ask(AsVisitor(AddRequest("Mines", "1"), ""));
  const Answer first_b = ask(AsVisitor(AddRequest("Mines", "2"), "theme=x"));
  const std::string a = GivenId(first_a);
  const std::string b = GivenId(first_b);
  ASSERT_EQ(a.size(), 32u) << first_a.headers;
  ASSERT_EQ(b.size(), 32u) << first_b.headers;
  EXPECT_NE(a, b);
  const Answer second_a = ask(AsVisitor(AddRequest("Mines", "3"), "KupecVisitor=" + a));
  EXPECT_TRUE(GivenId(second_a).empty());
  EXPECT_EQ(ListedEntries(second_a.page), (std::vector<Entry>{MinesEntry(1), MinesEntry(3)}));
  EXPECT_EQ(ListedEntries(ask(AsVisitor(ViewRequest(), "KupecVisitor=" + b)).page),
            std::vector<Entry>{MinesEntry(2)});

  ShopRequest long_add = AsVisitor(AddRequest("Mines", "4"), "KupecVisitor=" + b);
  long_add.body.append(16385 - long_add.body.size(), 'x');
  EXPECT_EQ(ask(long_add).message,
            "The request body of 16385 bytes is longer than the limit of 16384 bytes "
            "(KUPEC_BODY_LIMIT)");
  long_add.variables.emplace_back("KUPEC_BODY_LIMIT", "16385");
  EXPECT_EQ(ListedEntries(ask(long_add).page), (std::vector<Entry>{MinesEntry(2), MinesEntry(4)}));
  EXPECT_EQ(ListedEntries(ask(AsVisitor(ViewRequest(), "KupecVisitor=" + a)).page),
            (std::vector<Entry>{MinesEntry(1), MinesEntry(3)}));
  EXPECT_EQ(TreeOf(site.HostsPath()).size(), 2u);
}

}  // namespace
}  // namespace kupec::reliability
