// The catalog page: one item per page with its variants, the order form and
// the buttons to the neighbouring items and the cart.
#include "platform/integer_text.h"
#include "shop/catalog.h"
#include "shop/web_module.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {

int32_t CurrentItem = 0;

namespace {

// Positions 7 to 9 of the posted content: the first three letters of the
// value of a five-letter field, as the neighbour buttons post "posun=<name>".
constexpr size_t kChosenNameOffset = 6;

// The last item whose name begins with those three characters; 0 for none.
int32_t ChosenItem(std::string_view content) {
  const std::string_view key = content.size() > kChosenNameOffset
                                   ? content.substr(kChosenNameOffset, 3)
                                   : std::string_view();
  int32_t chosen = 0;
  for (int32_t index = 1; index <= kCatalogSize; ++index) {
    if (key == ItemPrefix(kCatalog[index].name)) chosen = index;
  }
  return chosen;
}

void AppendVariantLabel(std::string& page, const CatalogItem& item, int32_t variant) {
  page.append(item.name).append(" ").append(VariantSuffixes[static_cast<size_t>(variant - 1)]);
}

// The form of a button that posts a neighbouring item's name to the page.
void AppendNeighbourButton(std::string& page, std::string_view cell_start, std::string_view name) {
  page.append(cell_start)
      .append(
          "<form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe\"><p><input type=\"SUBMIT\" "
          "name=\"posun\" value=\"")
      .append(name)
      .append("\"></p></form></td>");
}

constexpr std::string_view kEmptyNeighbourCell = "<td align=left width=30%></td>";

}  // namespace

void TWebModule1::WebModule1WebActionItem2Action(TObject&, TWebRequest& Request,
                                                 TWebResponse& Response, bool&) {
  CurrentItem = ChosenItem(Request.StringVariable(kContentVariable));
  if (CurrentItem < 1) CurrentItem = 1;
  if (CurrentItem > kCatalogSize) CurrentItem = kCatalogSize;
  Response.SetHeaderValue("Content-Type", "text/html");
  Response.SetContent(RenderCatalogPage(CurrentItem));
}

std::string TWebModule1::RenderCatalogPage(int32_t index) const {
  const CatalogItem& item = kCatalog[static_cast<size_t>(index)];
  std::string page;
  // About 1000 bytes of fixed pieces and names, under 300 per variant.
  page.reserve(1100 + 300 * static_cast<size_t>(item.variant_count));

  page.append("<html><head><title>T.R.K. - ")
      .append(item.name)
      .append("</title></head><body background=\"/cgi-bin/images/background.gif\">");
  for (int32_t variant = 1; variant <= item.variant_count; ++variant) {
    page.append("<font color=#00f000><h2><center>");
    AppendVariantLabel(page, item, variant);
    page.append("</center></h2></font><center><img src=\"/cgi-bin/images/").append(item.image_base);
    AppendDecimal(page, variant);
    page.append(
        ".gif\"></center><br><center><font color=#ffff00><strong>Cena: </strong></font>"
        "<font color=#f0f0ff>");
    AppendDecimal(page, item.prices[static_cast<size_t>(variant - 1)]);
    page.append(" Kc</font></center><hr>");
  }

  page.append(
      "<form method=\"POST\" action=\"/cgi-bin/KupecCGI.exe/VhoditDoKosiku\">"
      "<p><center><font color=#ff00ff>Druh zbozi </font><select name=\"zbozi\" size=\"1\">");
  for (int32_t variant = 1; variant <= item.variant_count; ++variant) {
    page.append("<option>");
    AppendVariantLabel(page, item, variant);
    page.append("</option>");
  }
  page.append(
      "</select></center></p>"
      "<p><center><font color=#ff00ff>Pocet kusu </font><input type=\"text\" name=\"pocet\" "
      "maxlength=5 size=5 value=\"1\"></center></p>"
      "<p><center><input type=\"submit\" name=\"kosik\" value=\"Vhodit do kosiku\"></center></p>"
      "</form><hr>");

  page.append("<table width=100%><tr>");
  if (index == 1) {
    page.append(kEmptyNeighbourCell);
  } else {
    AppendNeighbourButton(page, "<td align=left width=30%>",
                          kCatalog[static_cast<size_t>(index - 1)].name);
  }
  page.append(
      "<td align=center width=40%><form method=\"POST\" "
      "action=\"/cgi-bin/KupecCGI.exe/InformaceOKosiku\"><p><input type=\"SUBMIT\" "
      "name=\"posun\" value=\"N\xE1kupn\xED ko\x9A\xEDk\"></p></form></td>");
  if (index == kCatalogSize) {
    page.append(kEmptyNeighbourCell);
  } else {
    AppendNeighbourButton(page, "<td align=right width=30%>",
                          kCatalog[static_cast<size_t>(index + 1)].name);
  }
  page.append("</tr></table>");
  return page;
}

}  // namespace kupec
