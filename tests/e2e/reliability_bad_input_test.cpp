// Bad inputs tried end to end against the real program: each gets the page
// the shop's rules give it, loses nothing, and writes nothing but the cart.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;

// The page a row of BadInput expects. IsPage tells the kinds apart by status and by a text that
// marks the page. For kError the test also compares the exception's class, since the status alone
// does not say why a request was refused.
enum class Page { kCatalog, kSummary, kCart, kEmptyCart, kPayment, kSuccess, kError };

// Each served page needs status 200 as well as its marker, so an error page that happens to quote
// a marker does not pass. The error page is known by status 500 alone.
bool IsPage(const Answer& answer, Page page) {
  const std::string& text = answer.page;
  switch (page) {
    case Page::kCatalog:
      return answer.status == 200 && text.find("name=\"zbozi\"") != std::string::npos;
    case Page::kSummary:
      // The page text is in a single-byte encoding, so the accented letter is one byte here. A
      // hexadecimal escape runs on for as long as hexadecimal digits follow; the "t" after it ends
      // it.
      return answer.status == 200 && text.find("Zp\xECt na: ") != std::string::npos;
    case Page::kCart:
      return answer.status == 200 && text.find("name=\"vyhod\"") != std::string::npos;
    case Page::kEmptyCart:
      return answer.status == 200 && IsEmptyCartPage(text);
    case Page::kPayment:
      return answer.status == 200 && text.starts_with("Mime version: 1.0\r\n");
    case Page::kSuccess:
      return answer.status == 200 && text.find("Proveden\xED platby") != std::string::npos;
    case Page::kError:
      return answer.status == 500;
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return false;
}

// The cart that stands before each request. The entries differ, so a test can tell which one went:
// ticking entry 0 must leave kTwo[1], and ticking 0 and 1 empties the cart.
const std::vector<Entry> kTwo = {MinesEntry(10), {"BSE Mk II", "1", "18000"}};

// Takes the request by value, so one base request serves many rows. The variables go behind those
// the request already carries and leave its body alone, which is how a row announces a
// CONTENT_LENGTH that does not match what it sends.
ShopRequest Changed(ShopRequest request,
                    std::vector<std::pair<std::string, std::string>> variables) {
  for (auto& variable : variables) request.variables.push_back(std::move(variable));
  return request;
}

// Replaces the body and keeps method, path and variables. The row with the overlong body applies
// this first and then sets CONTENT_LENGTH to the length of the original order, so that only the
// order counts.
ShopRequest WithBody(ShopRequest request, std::string body) {
  request.body = std::move(body);
  return request;
}

// The body stays as it was. A row that expects the catalog may therefore still carry a complete
// add or removal, and the unchanged cart shows that it was not carried out.
ShopRequest WithMethod(ShopRequest request, std::string method, std::string path_info) {
  request.method = std::move(method);
  request.path_info = std::move(path_info);
  return request;
}

// One row of the table, filled by position, so a new field belongs at the end with a default or
// every row must change.
struct BadInput {
  std::string name;
  ShopRequest request;
  Page page;
  std::string exception;                    // for Page::kError: the exception class shown
  // In a row, {} gives nullopt and stands for an unchanged cart, while std::vector<Entry>{} is a
  // value and stands for an emptied cart, whose file must be gone.
  std::optional<std::vector<Entry>> after;  // nullopt: the cart as it was (kTwo)
  size_t piece = 0;                         // >0: the body arrives in pieces of this size
};

// Builds the table anew for each call. Most rows start from the same valid add of one Mines and
// spoil a single thing, so the result can be put down to that one change.
std::vector<BadInput> BadInputs() {
  const ShopRequest add = AddRequest("Mines", "1");
  const std::string order = add.body;
  // The true length in decimal and, below, in hexadecimal. For a body of 40 bytes these are "40"
  // and "28", so the rows that announce "$28" or "0x28" name the same length and must be served.
  const std::string length = std::to_string(order.size());
  char hex_length[16];
  std::snprintf(hex_length, sizeof hex_length, "%zX", order.size());
  std::string all_bytes;
  // An int counter is needed: an unsigned char would wrap from 255 to 0 and never reach 256. The
  // 255 bytes include a "%" followed by "&", a malformed escape, yet the row that sends them
  // expects the catalog.
  for (int byte = 1; byte < 256; ++byte) all_bytes += static_cast<char>(byte);
  const std::string long_text(100 * 1024, 'x');
  const std::string env_4096(4096, 'p');

  // Prices must fit 32 bits: 14316557 * 150 = 2147483550 is below 2147483647, but 14316558 * 150 =
  // 2147483700 is not. The exception shows which step refused: 2147483647 still reads as a number
  // and fails as an entry (ECartEntryError), while 2147483648 does not read at all
  // (EConvertError). "$0000000A" is 10, so its price is 1500, and the cart keeps the quantity as
  // typed. The row with a zero byte passes its length, 28, because a plain literal would end at
  // that byte.
  std::vector<BadInput> inputs = {
      // Malformed percent escapes.
      {"escape %zz",
       WithBody(add, "zbozi=Mines%zz&pocet=1&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"escape cut by the field end",
       WithBody(add, "zbozi=Mines&pocet=1%4&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"escape cut by the body end",
       WithBody(add, "zbozi=Mines&pocet=1&kosik=x%"),
       Page::kError,
       "EConvertError",
       {}},
      {"escaped percent in the quantity",
       WithBody(add, "zbozi=Mines&pocet=1%%&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"bad escape in a removal",
       WithBody(RemovalRequest({0}), "0000=yes&vyhod=%G0"),
       Page::kError,
       "EConvertError",
       {}},
      // A body shorter or far longer than CONTENT_LENGTH.
      {"body shorter than announced", Changed(add, {{"CONTENT_LENGTH", "500"}}), Page::kSummary, "",
       With(kTwo, MinesEntry(1))},
      {"body shorter than announced, in pieces", Changed(add, {{"CONTENT_LENGTH", "500"}}),
       Page::kSummary, "", With(kTwo, MinesEntry(1)), 3},
      {"body far longer than announced",
       Changed(WithBody(add, order + "&" + std::string(1 << 20, 'z')),
               {{"CONTENT_LENGTH", length}}),
       Page::kSummary, "", With(kTwo, MinesEntry(1))},
      // CONTENT_LENGTH at the edges and in other spellings.
      // Refused by its length alone, before a byte is read.
      {"length 2^31-1",
       Changed(add, {{"CONTENT_LENGTH", "2147483647"}}),
       Page::kError,
       "Exception",
       {}},
      {"length 2^31-1 under a raised bound",
       Changed(add, {{"CONTENT_LENGTH", "2147483647"}, {"KUPEC_BODY_LIMIT", "2147483647"}}),
       Page::kSummary, "", With(kTwo, MinesEntry(1))},
      {"length negative",
       Changed(add, {{"CONTENT_LENGTH", "-" + length}}),
       Page::kError,
       "EStringListError",
       {}},
      {"length -2^31",
       Changed(add, {{"CONTENT_LENGTH", "-2147483648"}}),
       Page::kError,
       "EStringListError",
       {}},
      {"length beyond 32 bits",
       Changed(add, {{"CONTENT_LENGTH", "4294967296"}}),
       Page::kError,
       "EStringListError",
       {}},
      {"length hexadecimal", Changed(add, {{"CONTENT_LENGTH", std::string("$") + hex_length}}),
       Page::kSummary, "", With(kTwo, MinesEntry(1))},
      {"length 0x hexadecimal", Changed(add, {{"CONTENT_LENGTH", std::string("0x") + hex_length}}),
       Page::kSummary, "", With(kTwo, MinesEntry(1))},
      {"length with a trailing blank",
       Changed(add, {{"CONTENT_LENGTH", length + " "}}),
       Page::kError,
       "EStringListError",
       {}},
      {"length of 100 KB of digits",
       Changed(add, {{"CONTENT_LENGTH", std::string(102400, '9')}}),
       Page::kError,
       "EStringListError",
       {}},
      // Zero bytes.
      {"zero byte ends the fields",
       WithBody(add, std::string("zbozi=Mines\0&pocet=1&kosik=x", 28)),
       Page::kError,
       "EStringListError",
       {}},
      {"escaped zero byte as quantity",
       WithBody(add, "zbozi=Mines&pocet=%00&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      // Bytes 128 to 255.
      {"high bytes after the product",
       WithBody(add, "zbozi=Mines%E8%FF&pocet=1&kosik=x"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"high bytes as quantity",
       WithBody(add, "zbozi=Mines&pocet=%9A%ED&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"every byte value to the catalog",
       WithMethod(WithBody(add, all_bytes), "POST", ""),
       Page::kCatalog,
       "",
       {}},
      // 4096-byte and 100 KB environment values.
      {"4096-byte PATH_INFO", WithMethod(add, "POST", "/" + env_4096), Page::kCatalog, "", {}},
      {"100 KB REQUEST_METHOD",
       WithMethod(add, long_text, "/VhoditDoKosiku"),
       Page::kCatalog,
       "",
       {}},
      {"100 KB PATH_INFO", WithMethod(add, "POST", "/" + long_text), Page::kCatalog, "", {}},
      {"100 KB cookie and user agent",
       Changed(add, {{"HTTP_COOKIE", long_text}, {"HTTP_USER_AGENT", long_text}}), Page::kSummary,
       "", With(kTwo, MinesEntry(1))},
      {"100 KB URL on the empty-cart page", Changed(RemovalRequest({0, 1}), {{"URL", long_text}}),
       Page::kEmptyCart, "", std::vector<Entry>{}},
      // CR, LF, quotes and angle brackets in every field.
      {"markup in the product",
       WithBody(add, "zbozi=Mines%3Cb%3E&pocet=1&kosik=x"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"line break in the product",
       WithBody(add, "zbozi=Min%0D%0Aes&pocet=1&kosik=x"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"line break after a priced product",
       WithBody(add, "zbozi=Mines%0D&pocet=1&kosik=x"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"line break in the quantity",
       WithBody(add, "zbozi=Mines&pocet=1%0D%0A&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"quotes in the quantity",
       WithBody(add, "zbozi=Mines&pocet=%221%22&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"markup in the quantity",
       WithBody(add, "zbozi=Mines&pocet=%3C1%3E&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"line break in the button text", WithBody(add, "zbozi=Mines&pocet=1&kosik=%0D%0A%3C%22"),
       Page::kSummary, "", With(kTwo, MinesEntry(1))},
      {"quoted stretch in the body",
       WithBody(add, "zbozi=Mines&pocet=\"1&2\"&kosik=x"),
       Page::kError,
       "EConvertError",
       {}},
      {"line break in PATH_INFO",
       WithMethod(add, "POST", "/VhoditDoKosiku\r\n"),
       Page::kCatalog,
       "",
       {}},
      {"markup in the URL", Changed(RemovalRequest({0, 1}), {{"URL", "/x\"><script>"}}),
       Page::kEmptyCart, "", std::vector<Entry>{}},
      // Quantities at and beyond the 32-bit edges (Mines cost 150).
      {"quantity 2^31-1", AddRequest("Mines", "2147483647"), Page::kError, "ECartEntryError", {}},
      {"quantity 2^31", AddRequest("Mines", "2147483648"), Page::kError, "EConvertError", {}},
      {"quantity -2^31", AddRequest("Mines", "-2147483648"), Page::kError, "ECartEntryError", {}},
      {"largest line price", AddRequest("Mines", "14316557"), Page::kSummary, "",
       With(kTwo, {"Mines", "14316557", "2147483550"})},
      {"one past the largest line price",
       AddRequest("Mines", "14316558"),
       Page::kError,
       "ECartEntryError",
       {}},
      // An order of less than one is none.
      {"smallest line price",
       AddRequest("Mines", "-14316557"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"quantity as a 32-bit pattern",
       AddRequest("Mines", "$FFFFFFFF"),
       Page::kError,
       "ECartEntryError",
       {}},
      {"quantity as a positive 32-bit pattern", AddRequest("Mines", "$0000000A"), Page::kSummary,
       "", With(kTwo, {"Mines", "$0000000A", "1500"})},
      // Unknown methods and paths.
      {"DELETE on the removal path",
       WithMethod(RemovalRequest({0}), "DELETE", "/VymazKosik"),
       Page::kCatalog,
       "",
       {}},
      {"no method on the cart path",
       WithMethod(ViewRequest(), "", "/InformaceOKosiku"),
       Page::kCatalog,
       "",
       {}},
      {"GET on the add path", WithMethod(add, "GET", "/VhoditDoKosiku"), Page::kCatalog, "", {}},
      {"PATCH on the success path", WithMethod(add, "PATCH", "/Uspech"), Page::kSuccess, "", {}},
      {"small letters everywhere", WithMethod(RemovalRequest({0}), "post", "/vymazkosik"),
       Page::kCart, "", std::vector<Entry>{kTwo[1]}},
      {"trailing slash",
       WithMethod(RemovalRequest({0}), "POST", "/VymazKosik/"),
       Page::kCatalog,
       "",
       {}},
      {"a path up and out", WithMethod(add, "POST", "/../../etc/passwd"), Page::kCatalog, "", {}},
      {"wildcards in the path", WithMethod(add, "POST", "/*"), Page::kCatalog, "", {}},
  };
  return inputs;
}

// Every end-to-end case here runs through both transports: the CGI program,
// and a long-lived FastCGI worker of the same program.
class ReliabilityBadInput : public ::testing::TestWithParam<Transport> {};

// Runs every row through the transport under test and checks page, exception and cart file.
// Failures do not stop the loop, so one run reports all the rows that fail.
TEST_P(ReliabilityBadInput, EachGetsItsPageAndTheCartLosesNothing) {
  int tried = 0;
  for (const BadInput& input : BadInputs()) {
    SCOPED_TRACE(input.name);
    // A new site for each row, so a cart changed by one row cannot alter what the next expects.
    ScratchSite site;
    site.WriteFile("Hosts/" + std::string(kHost), CartBytes(kTwo));
    ProgramRun run = ProgramRunFor(site.Path(), input.request, GetParam());
    // The size stays 0 for rows that do not set it. With 3, an order reaches the program in many
    // short reads, and it must still be put together whole.
    run.input_piece = input.piece;
    const Answer answer = ParseAnswer(RunProgram(run));
    // A refusal is an ordinary answer: the program exits with 0 for error pages too.
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_TRUE(IsPage(answer, input.page)) << answer.status << " " << answer.message;
    if (input.page == Page::kError) {
      EXPECT_EQ(answer.exception, input.exception) << answer.message;
      // One status line, whatever the message held.
      const std::string status_line = answer.headers.substr(0, answer.headers.find("\r\n"));
      // The line was cut at the first CR LF pair, so what this can still find is a lone CR or LF.
      // Rows with "%0D" or "%0D%0A" in a field would bring one in if the message were copied into
      // the header as it is.
      EXPECT_EQ(status_line.find_first_of("\r\n"), std::string::npos) << status_line;
    }
    // Request text never reaches a page as markup.
    EXPECT_EQ(answer.page.find("<script>"), std::string::npos);
    if (input.page == Page::kError) {
      // The decoded texts of rows above, as they would look unescaped: the product "Mines%3Cb%3E"
      // and the quantities "%3C1%3E" and "%221%22".
      for (const char* markup : {"Mines<b>", "<1>", "\"1\""}) {
        EXPECT_EQ(answer.page.find(markup), std::string::npos) << markup;
      }
    }
    // Tells a missing cart file from an empty one, which the returned text alone cannot do.
    bool exists = false;
    const std::string cart = site.ReadFile("Hosts/" + std::string(kHost), &exists);
    const std::vector<Entry> expected = input.after.value_or(kTwo);
    if (expected.empty()) {
      // Removing the last entry must delete the file, not leave an empty one behind.
      EXPECT_FALSE(exists);
    } else {
      EXPECT_EQ(CompleteEntries(cart), std::optional(expected));
    }
    // Nothing but the cart in the site.
    for (const auto& [name, kind] : TreeOf(site.Path())) {
      // Catches a temporary or lock file left in the site, and anything written outside Hosts.
      // Whether the cart itself is there was settled above.
      EXPECT_TRUE(name == "Hosts" || name == "Hosts/" + std::string(kHost)) << name;
    }
    ++tried;
  }
  // Only the number of rows is measured. The 0 is fixed text: a lost entry shows as a failed
  // expectation above.
  std::printf("[ figures  ] bad inputs: %d tried end to end through %s, 0 entries lost\n", tried,
              testing::TransportName(GetParam()).c_str());
}

// Carts of 70 000 entries: checkbox names grow a fifth digit past entry
// 65535, so such an entry cannot be ticked, and nothing else goes wrong.
TEST_P(ReliabilityBadInput, SeventyThousandEntryCartsWorkToTheEnd) {
  // More than 65536, the number of entries that four hexadecimal digits can name (0000 to FFFF).
  constexpr int kEntries = 70000;
  std::vector<Entry> entries;
  entries.reserve(kEntries);
  // Entry i has the quantity i + 1, so no two entries are equal and the removal of a wrong one
  // would show.
  for (int i = 0; i < kEntries; ++i) entries.push_back(MinesEntry(i + 1));
  // Needs 64 bits: at 150 apiece the sum is 150 * 70000 * 70001 / 2 = 367505250000.
  int64_t total = 0;
  for (const Entry& e : entries) total += std::stoll(e.price);
  ScratchSite site;
  const std::string cart_name = "Hosts/" + std::string(kHost);

  // Written straight to the file, because adds through the program are refused long before the
  // cart is this large.
  site.WriteFile(cart_name, CartBytes(entries));
  const Answer view = Ask(site.Path(), ViewRequest(), GetParam());
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(ListedEntries(view.page).size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(ShownTotal(view.page), total);
  // Names are the zero-based index in hexadecimal: 69999 is 1116F.
  EXPECT_NE(view.page.find("name=\"1116F\""), std::string::npos);  // entry 69999

  const Answer payment = Ask(site.Path(), PaymentRequest(), GetParam());
  EXPECT_EQ(payment.status, 200);
  // The last entry closes the message, 70000 * 150 = 10500000, so the list was not cut short.
  EXPECT_TRUE(payment.page.ends_with("Mines;70000;10500000\r\n"));

  // Entry 65535 is the last that a four-digit name reaches.
  const Answer removal = Ask(site.Path(), RemovalRequest({65535}), GetParam());
  EXPECT_EQ(removal.status, 200) << removal.message;
  std::vector<Entry> kept = entries;
  // Index 65535 is FFFF and holds the quantity 65536. From here on kept, with 69999 entries, is
  // what the file must hold.
  kept.erase(kept.begin() + 65535);
  EXPECT_EQ(CompleteEntries(site.ReadFile(cart_name)), std::optional(kept));

  // A five-digit name has no "yes" where the removal looks: nothing goes.
  const Answer untouched =
      Ask(site.Path(), WithBody(RemovalRequest({}), "10000=yes&vyhod=x"), GetParam());
  EXPECT_EQ(untouched.status, 200) << untouched.message;
  // 10000 is hexadecimal for entry 65536. Had the name been cut to its first four digits, 1000,
  // entry 4096 would have gone instead; the unchanged cart rules out both.
  EXPECT_EQ(CompleteEntries(site.ReadFile(cart_name)), std::optional(kept));

  // Past the cart bound an add is refused and stores nothing; an operator
  // who raises the bound can add on.
  const Answer refused = Ask(site.Path(), AddRequest("Mines", "3"), GetParam());
  EXPECT_EQ(refused.exception, "ECartEntryError") << refused.message;
  EXPECT_EQ(CompleteEntries(site.ReadFile(cart_name)), std::optional(kept));
  ShopRequest raised = AddRequest("Mines", "3");
  // The bound must exceed the 69999 entries now stored, or this add would be refused like the one
  // before it.
  raised.variables = {{"KUPEC_CART_LIMIT", "100000"}};
  const Answer add = Ask(site.Path(), raised, GetParam());
  EXPECT_EQ(add.status, 200) << add.message;
  EXPECT_EQ(CompleteEntries(site.ReadFile(cart_name)), std::optional(With(kept, MinesEntry(3))));

  // Pointers, so that the pages of several megabytes are not copied into the list.
  for (const Answer* answer : {&view, &payment, &removal, &untouched, &add}) {
    EXPECT_LT(answer->took, 10s);
  }
  std::printf(
      "[ figures  ] 70 000-entry cart: view %.0f ms, payment %.0f ms, removal %.0f ms, add %.0f "
      "ms\n",
      view.took.count() / 1000.0, payment.took.count() / 1000.0, removal.took.count() / 1000.0,
      add.took.count() / 1000.0);
}

// A total beyond 32 bits is shown as the true sum.
TEST_P(ReliabilityBadInput, TotalsBeyondThirtyTwoBitsAreTrue) {
  ScratchSite site;
  const Entry largest = {"Mines", "14316557", "2147483550"};
  // Each price fits 32 bits by itself, and only their sum does not: 3 * 2147483550 = 6442450650.
  site.WriteFile("Hosts/" + std::string(kHost), CartBytes({largest, largest, largest}));
  const Answer view = Ask(site.Path(), ViewRequest(), GetParam());
  EXPECT_EQ(view.status, 200);
  // The braces make the product 64 bits wide. 2147483550 fits an int, so a plain 3 * 2147483550
  // would overflow.
  EXPECT_EQ(ShownTotal(view.page), int64_t{3} * 2147483550);
  const Answer add = Ask(site.Path(), AddRequest("Mines", "14316557"), GetParam());
  EXPECT_EQ(add.status, 200);
  // The summary after an add must count the three stored entries and the new one, 8589934200 in
  // all.
  EXPECT_EQ(ShownTotal(add.page), int64_t{4} * 2147483550);
}

// Records no web server should send, each on a connection of its own to one
// long-lived worker: each ends its request or its connection, none touches
// the cart, and the worker serves the next request.
namespace records {

using testing::BeginRequest;
using testing::FastCGIAnswer;
using testing::NameValuePairs;
using testing::Record;
using testing::StreamRecords;
namespace fcgi = testing::fcgi;

// Encodes the environment the CGI program would get as a PARAMS stream, so both transports are
// given the same variables. The site path is left empty because only the environment is used here.
std::string Params(uint16_t id, const ShopRequest& request) {
  return StreamRecords(fcgi::kParams, id, NameValuePairs(ProgramRunFor("", request).environment));
}

// What the client must see after a row's bytes. In all three cases STDOUT stays empty; the test
// checks that before it looks at the outcome.
enum class Outcome {
  kClosed,      // the worker closes the connection and answers nothing
  kEnded,       // END_REQUEST with the row's protocol status, no STDOUT
  kOnlyUnknown  // UNKNOWN_TYPE records only, then the idle connection closes
};

// The protocol status counts only for kEnded. Rows with close_after write a 0 in its place merely
// to reach the last field.
struct BadRecords {
  std::string name;
  std::string bytes;
  Outcome outcome;
  uint8_t protocol_status = fcgi::kRequestComplete;
  bool close_after = false;  // the client stops writing after the bytes
};

// Rows are put together from the parts of one valid add, request 1. Because the add is valid, a
// worker that overlooked the damage would change the cart, and the test would notice.
std::vector<BadRecords> BadRecordInputs() {
  const ShopRequest add = AddRequest("Mines", "1");
  const std::string begin = BeginRequest(1);
  const std::string params = Params(1, add);
  const std::string body = StreamRecords(fcgi::kStdin, 1, add.body);
  std::string version_two = begin;
  // The first byte of a record header is the protocol version, which is 1 in FastCGI.
  version_two[0] = 2;
  // A whole request under id 0, which FastCGI keeps for management records. Its records are
  // therefore answered as unknown management types, not as a request.
  std::string id_zero = BeginRequest(0) + Params(0, add) + StreamRecords(fcgi::kStdin, 0, add.body);
  // A set high bit in the first byte marks a four-byte length: 80 00 10 00 announces a name of
  // 4096 bytes, 01 a value of one, and only four bytes follow. The explicit 4 keeps the zero
  // bytes. "\x01" and "abcd" must stay separate literals, since a, b, c and d would be read as
  // more digits of the escape.
  const std::string long_name = std::string("\x80\x00\x10\x00", 4) + "\x01" + "abcd";
  // The same with the value: a name of one byte, "a", and a value announced as 4096 bytes of which
  // three come.
  const std::string long_value = std::string("\x01\x80\x00\x10\x00", 5) + "a" + "bcd";
  const std::string half_params = params.substr(0, params.size() / 2);
  // The body of BEGIN_REQUEST is 8 bytes long. This one stops after the role and the flags, and
  // the explicit 3 keeps its leading zero byte.
  std::string short_begin = Record(fcgi::kBeginRequest, 1, std::string("\0\x01\0", 3));
  // Rows that never finish and leave close_after unset keep the connection open, so there the
  // worker itself has to give up. A trailing 8 bytes are the header of the empty record that ends
  // PARAMS; without them the stream has no end.
  return {
      {"malformed record header: version 2", version_two + params + body, Outcome::kClosed},
      {"record header cut short", begin.substr(0, 5), Outcome::kClosed, 0, true},
      {"BEGIN_REQUEST body of 3 bytes", short_begin + params + body, Outcome::kClosed},
      {"name length past its record",
       begin + Record(fcgi::kParams, 1, long_name) + Record(fcgi::kParams, 1, "") + body,
       Outcome::kClosed},
      {"value length past its record",
       begin + Record(fcgi::kParams, 1, long_value) + Record(fcgi::kParams, 1, "") + body,
       Outcome::kClosed},
      {"PARAMS that never end", begin + params.substr(0, params.size() - 8), Outcome::kClosed},
      {"STDIN that never ends", begin + params + Record(fcgi::kStdin, 1, add.body.substr(0, 9)),
       Outcome::kClosed},
      {"body shorter than CONTENT_LENGTH, then the connection closes",
       begin + params + Record(fcgi::kStdin, 1, add.body.substr(0, 9)), Outcome::kClosed, 0, true},
      {"STDIN before PARAMS end",
       begin + Record(fcgi::kParams, 1, NameValuePairs({{"A", "b"}})) + body, Outcome::kClosed},
      {"request id 0", id_zero, Outcome::kOnlyUnknown},
      {"connection closed in the middle of PARAMS", begin + half_params, Outcome::kClosed, 0, true},
      {"unknown role", BeginRequest(1, 7) + params + body, Outcome::kEnded, fcgi::kUnknownRole},
      {"authorizer role", BeginRequest(1, fcgi::kAuthorizer) + params + body, Outcome::kEnded,
       fcgi::kUnknownRole},
      {"ABORT_REQUEST in the middle of PARAMS",
       begin + Record(fcgi::kParams, 1, NameValuePairs({{"REQUEST_METHOD", "POST"}})) +
           Record(fcgi::kAbortRequest, 1, ""),
       Outcome::kEnded},
      {"ABORT_REQUEST in the middle of STDIN",
       begin + params + Record(fcgi::kStdin, 1, add.body.substr(0, 9)) +
           Record(fcgi::kAbortRequest, 1, ""),
       Outcome::kEnded},
  };
}

}  // namespace records

// One worker takes all the rows in turn, so harm done by one row would show in the request that
// follows it. Only after the bad rows does a valid add change the cart, which lets each row
// compare with the same starting bytes.
TEST(ReliabilityBadFastCGIInput, EachEndsItsRequestOrConnectionAndTheWorkerServesTheNext) {
  using namespace records;
  ScratchSite site;
  const std::string cart_name = "Hosts/" + std::string(kHost);
  site.WriteFile(cart_name, CartBytes(kTwo));
  // A single worker process, so no second one can answer in place of one that hangs or has died.
  // The setting keeps the wait for unfinished requests short enough for the 3 s limit below.
  testing::FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1,
                                 {{"KUPEC_FASTCGI_REQUEST_WAIT", "300"}});
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  auto serves_the_next = [&] {
    const FastCGIAnswer next = worker.Ask(view.environment, view.input);
    EXPECT_TRUE(next.ended);
    EXPECT_TRUE(next.out.starts_with("Status: 200 OK\r\n")) << next.out.substr(0, 200);
  };
  for (const BadRecords& input : BadRecordInputs()) {
    SCOPED_TRACE(input.name);
    testing::FastCGIConnection connection(worker.Address());
    connection.Send(input.bytes);
    // Closes only the sending side: the worker sees the end of input, and the client can still
    // read what it answers.
    if (input.close_after) ::shutdown(connection.Fd(), SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    const FastCGIAnswer answer = connection.Receive(1, 5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(answer.malformed);
    EXPECT_EQ(answer.out, "");
    switch (input.outcome) {
      case Outcome::kClosed:
        EXPECT_TRUE(answer.closed);
        EXPECT_TRUE(answer.records.empty());
        break;
      case Outcome::kEnded:
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.protocol_status, input.protocol_status);
        EXPECT_EQ(answer.app_status, 0u);
        break;
      case Outcome::kOnlyUnknown:
        EXPECT_TRUE(answer.closed);
        // Without this check an empty list would pass the loop below without a single record
        // looked at.
        EXPECT_FALSE(answer.records.empty());
        for (const auto& record : answer.records) {
          EXPECT_EQ(record.type, fcgi::kUnknownType);
          EXPECT_EQ(record.request_id, 0);
        }
        break;
    }
    // Compared byte for byte, not entry by entry, because no row may write to the file at all.
    EXPECT_EQ(site.ReadFile(cart_name), CartBytes(kTwo));
    serves_the_next();
  }

  // A second request on a busy connection is refused; the first is served.
  {
    SCOPED_TRACE("second BEGIN_REQUEST on a busy connection");
    const ShopRequest add = AddRequest("Mines", "1");
    testing::FastCGIConnection connection(worker.Address());
    // Request 1 gets its STDIN last, so it is still unfinished when request 2 begins. Sent in the
    // usual order, it could be over by then and there would be nothing to refuse.
    connection.Send(BeginRequest(1) + Params(1, ViewRequest()) + BeginRequest(2) + Params(2, add) +
                    StreamRecords(fcgi::kStdin, 2, add.body) +
                    StreamRecords(fcgi::kStdin, 1, view.input));
    const FastCGIAnswer first = connection.Receive(1, 5000);
    EXPECT_TRUE(first.out.starts_with("Status: 200 OK\r\n"));
    // The refusal comes before the first request's end.
    bool refused = false;
    for (const auto& record : first.records) {
      if (record.request_id == 2) {
        // In END_REQUEST four bytes of application status come first, so byte 4 is the protocol
        // status. The plain assignment lets the last record for request 2 decide: anything sent
        // for it after the refusal fails the test.
        refused = record.type == fcgi::kEndRequest && record.content[4] == fcgi::kCantMultiplex;
      }
    }
    EXPECT_TRUE(refused);
    // Request 2 was a valid add, so the unchanged cart shows that it was refused and not carried
    // out.
    EXPECT_EQ(site.ReadFile(cart_name), CartBytes(kTwo));
  }

  // 10 000 connections opened and dropped at once.
  for (int i = 0; i < 10000; ++i) testing::FastCGIConnection dropped(worker.Address());
  serves_the_next();
  const ProgramRun add = ProgramRunFor(site.Path(), AddRequest("Mines", "1"));
  EXPECT_TRUE(worker.Ask(add.environment, add.input).out.starts_with("Status: 200 OK\r\n"));
  // After all the refusals the same worker can still write: one add, one new entry.
  EXPECT_EQ(CompleteEntries(site.ReadFile(cart_name)), std::optional(With(kTwo, MinesEntry(1))));
  EXPECT_EQ(worker.Pids().size(), 1u);
  // One exit status for the one worker, and it is 0: the worker ended in order and was not killed
  // by a signal.
  EXPECT_EQ(worker.Stop(), std::vector<int>{0});
}

// Runs each TEST_P above once per transport. GoogleTest needs the generated names to be unique and
// made of letters, digits and underscores. The test of bad records is a plain TEST, since records
// exist only in FastCGI.
INSTANTIATE_TEST_SUITE_P(Transports, ReliabilityBadInput,
                         ::testing::Values(Transport::kCGI, Transport::kFastCGI),
                         [](const auto& info) { return testing::TransportName(info.param); });

}  // namespace
}  // namespace kupec::reliability
