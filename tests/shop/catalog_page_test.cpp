// The catalog page: which item a posted body chooses, and the page of that
// item byte for byte.
#include <string>
#include <vector>

#include "shop/catalog.h"
#include "tests/shop/shop_test_fixture.h"
#include "tests/support/shop_page_pieces.h"

namespace kupec::testing {
namespace {

// Requests the catalog page and compares the content, the headers and CurrentItem with what the
// chosen item calls for. CatalogPage builds an expected page from an item's name, its Variant list
// and the two cells for its neighbours, and the constants after it do this for five items. Each
// CatalogCase pairs a request with one of these pages, and the parameterised test sends that
// request. CurrentItem is state outside the test, so the test resets it before sending.
struct Variant {
  std::string label;
  std::string image;
  std::string price;
};

// The button's value is the neighbour's name, so pressing it posts "posun=" and that name, the
// same kind of body that the cases below use to choose an item.
std::string NeighbourCell(const std::string& align, const std::string& name) {
  return "<td align=" + align +
         " width=30%><form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe\"><p><input "
         "type=\"SUBMIT\" name=\"posun\" value=\"" +
         name + "\"></p></form></td>";
}
// Stands in for a missing neighbour on either side; it says align=left even as the right-hand cell
// of the last item. It must stay above the page constants, which copy it during their own
// initialisation.
const std::string kEmptyCell = "<td align=left width=30%></td>";

// With no variants both loops add nothing, but the order form is still there with an empty select.
// A label goes unchanged into the heading and the option, including a blank at its end.
std::string CatalogPage(const std::string& name, const std::vector<Variant>& variants,
                        const std::string& left_cell, const std::string& right_cell) {
  std::string page = "<html><head><title>T.R.K. - " + name +
                     "</title></head><body background=\"/cgi-bin/images/background.gif\">";
  for (const Variant& variant : variants) {
    page += "<font color=#00f000><h2><center>" + variant.label + "</center></h2></font>";
    page += "<center><img src=\"/cgi-bin/images/" + variant.image + "\"></center>";
    page += "<br>";
    page += "<center><font color=#ffff00><strong>Cena: </strong></font><font color=#f0f0ff>" +
            variant.price + " Kc</font></center>";
    page += "<hr>";
  }
  page +=
      "<form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe/VhoditDoKosiku\">"
      "<p><center><font color=#ff00ff>Druh zbozi </font><select name=\"zbozi\" size=\"1\">";
  for (const Variant& variant : variants) page += "<option>" + variant.label + "</option>";
  page +=
      "</select></center></p>"
      "<p><center><font color=#ff00ff>Pocet kusu </font><input type=\"text\" name=\"pocet\" "
      "maxlength=5 size=5 value=\"1\"></center></p>"
      "<p><center><input type=\"submit\" name=\"kosik\" value=\"Vhodit do kosiku\"></center></p>"
      "</form><hr>";
  page += "<table width=100%><tr>" + left_cell;
  // The button's text is in single bytes written as hexadecimal escapes, because the page is
  // compared, and its length counted, byte by byte. Such an escape takes in every hexadecimal
  // digit that follows it, so a letter from a to f right after one would need a split literal.
  page +=
      "<td align=center width=40%><form method=\"POST\" "
      "action=\"/cgi-bin/KupecCGI.exe/InformaceOKosiku\"><p><input type=\"SUBMIT\" "
      "name=\"posun\" value=\"N\xE1kupn\xED ko\x9A\xEDk\"></p></form></td>";
  page += right_cell + "</tr></table>";
  return page;
}

const std::string kItem1Page =
    CatalogPage("Afterburner Enhancer",
                {{"Afterburner Enhancer ", "afterburner1.gif", "4000"},
                 {"Afterburner Enhancer Mk II", "afterburner2.gif", "8000"},
                 {"Afterburner Enhancer Mk III", "afterburner3.gif", "16000"}},
                kEmptyCell, NeighbourCell("right", "Repair Droid"));

// The image names start with "coolant", not with the item's full name, so they are given for each
// variant and not derived.
const std::string kItem3Page = CatalogPage("Gun Coolant",
                                           {{"Gun Coolant ", "coolant1.gif", "6000"},
                                            {"Gun Coolant Mk II", "coolant2.gif", "12000"},
                                            {"Gun Coolant Mk III", "coolant3.gif", "24000"},
                                            {"Gun Coolant Mk IV", "coolant4.gif", "48000"}},
                                           NeighbourCell("left", "Repair Droid"),
                                           NeighbourCell("right", "Shield regenerators"));

const std::string kItem15Page =
    CatalogPage("Kraven Mk II", {}, NeighbourCell("left", "Mass Ion Cannon"),
                NeighbourCell("right", "Snipe Missile"));

const std::string kItem21Page = CatalogPage(
    "Proximity Missile", {{"Proximity Missile ", "proxomity_missile1.gif", "210"}},
    NeighbourCell("left", "Banshee Missile"), NeighbourCell("right", "Stingray Torpedo"));

const std::string kItem23Page =
    CatalogPage("Hellraiser Torpedo", {{"Hellraiser Torpedo ", "hellraiser_torpedo1.gif", "1000"}},
                NeighbourCell("left", "Stingray Torpedo"), kEmptyCell);

struct CatalogCase {
  const char* what;
  std::string method;
  std::string path;
  std::string body;
  // The value CurrentItem must have after the request.
  int32_t item;
  // Points to one of the page constants above, which last for the whole run, so the cases share
  // the long texts without copying them.
  const std::string* page;
};

class CatalogPageTest : public ShopTest, public ::testing::WithParamInterface<CatalogCase> {};

TEST_P(CatalogPageTest, ShowsTheChosenItemByteForByte) {
  const CatalogCase& c = GetParam();
  // No case expects 0, so the check at the end passes only if this request has set the item.
  CurrentItem = 0;
  ShopAnswer answer = Send({c.method, c.path, c.body});
  ASSERT_EQ(answer.error_kind, "") << answer.error_message;
  EXPECT_TRUE(answer.handled);
  EXPECT_EQ(answer.content, *c.page);
  EXPECT_EQ(answer.headers, HtmlHeaders(c.page->size()));
  EXPECT_EQ(CurrentItem, c.item);
}

// The item is chosen by the three characters after "posun=", which is six characters long;
// anything that matches no item falls back to item 1. The cart's back button sends
// "zpet=Zp%ECt...", where positions 7 to 9 hold "p%E", and so leads to item 1. The last two cases
// show that a request no other page takes ends here, with its body still read, even for GET.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CatalogPageTest,
    ::testing::Values(
        CatalogCase{"first visit", "GET", "", "", 1, &kItem1Page},
        CatalogCase{"back button of the cart", "POST", "", "zpet=Zp%ECt...", 1, &kItem1Page},
        CatalogCase{"neighbour button", "POST", "", "posun=Gun+Coolant", 3, &kItem3Page},
        CatalogCase{"name in small letters matches nothing", "POST", "", "posun=gun+coolant", 1,
                    &kItem1Page},
        CatalogCase{"item without variants", "POST", "", "posun=Kraven+Mk+II", 15, &kItem15Page},
        CatalogCase{"image stem of its own", "POST", "", "posun=Proximity+Missile", 21,
                    &kItem21Page},
        CatalogCase{"last item", "POST", "", "posun=Hellraiser+Torpedo", 23, &kItem23Page},
        // Only positions 7 to 9 count, read raw: "Gun" there picks item 3.
        CatalogCase{"any five-letter field", "POST", "", "abcde=Gun", 3, &kItem3Page},
        CatalogCase{"two letters only", "POST", "", "posun=Gu", 1, &kItem1Page},
        CatalogCase{"body shorter than seven", "POST", "", "posun=", 1, &kItem1Page},
        CatalogCase{"known path, wrong method", "GET", "/VhoditDoKosiku", "posun=Hellraiser", 23,
                    &kItem23Page},
        CatalogCase{"unknown path", "POST", "/Nowhere", "posun=Gun", 3, &kItem3Page}),
    NameAfterWhat());

}  // namespace
}  // namespace kupec::testing
