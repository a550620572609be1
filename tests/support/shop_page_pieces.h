// The fixed pieces of the shop's cart pages, written out as the pages carry
// them (Windows-1250 bytes), so tests build expected pages without the code
// under test.
#pragma once

#include <string>

namespace kupec::testing {

// Leaves html and body open. A page is this, a head, its rows and a foot joined in that order, and
// the foot closes both.
inline const std::string kCartTitle =
    "<html><head><title>T.R.K. - N\xE1kupn\xED ko\x9A\xEDk</title></head>"
    "<body background=\"/cgi-bin/images/background.gif\">";

// Opens the table that SummaryFoot closes, with three columns of 70, 10 and 20 percent; SummaryRow
// texts go between.
inline const std::string kSummaryHead =
    "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk obsahuje:</font></h2><table "
    "width=100%><tr><i><b><td align=left width=70%><font color=#00ff00>N\xE1zev "
    "zbo\x9E\xED</font></td><td align=center width=10%><font "
    "color=#00ff00>Mno\x9Estv\xED</font></td><td align=center width=20%><font "
    "color=#00ff00>Cena</font></td></b></i></tr>";

// Ends the table row but doesn't start it, because SummaryRow and CartRow open it differently. The
// texts go in unchanged, so the caller passes them escaped and formatted as the page shows them.
inline std::string ProductCells(const std::string& product, const std::string& quantity,
                                const std::string& price) {
  return "<td align=left><font color=#ffff00>" + product + "</font></td>" +
         "<td align=center><font color=#f0f0f0>" + quantity + "<font></td>" +
         "<td align=right><font color=#ff00aa>" + price + " K\xE8</font></td></tr>";
}

inline std::string SummaryRow(const std::string& product, const std::string& quantity,
                              const std::string& price) {
  return "<tr>" + ProductCells(product, quantity, price);
}

// Fills the last two columns and ends the row. The caller opens it and adds the empty cells
// before: one in the summary's three columns, two in the cart's four.
inline std::string TotalCells(const std::string& total) {
  return "<td align=right><font color=#00ffff><b>Cena celkem</b></font></td>"
         "<td align=right><font color=#00ffff><b>" +
         total + " K\xE8</b></font></td></tr>";
}

// item_name lands inside a quoted attribute as it is, so a name with quotes or ampersands must
// come already escaped.
inline std::string SummaryFoot(const std::string& total, const std::string& item_name) {
  return "<tr><td></td>" + TotalCells(total) +
         "</table><hr><center><font color=#f0f0ff>Zp\xECt na: </font><form method=\"POST\" "
         "action=\"/cgi-bin/KupecCGI.exe\"><p><input type=\"SUBMIT\" name=\"posun\" value=\"" +
         item_name + "\"></p></form></center></body></html>";
}

// The form opens before the table so that the checkboxes of all rows are sent with it; CartFoot
// closes both.
inline const std::string kCartHead =
    "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk obsahuje:</font></h2><form "
    "method=\"POST\" action=\"/cgi-bin/KupecCGI.exe/VymazKosik\"><table width=100%><tr><i><b><td "
    "align=center width=15%><font color=#00ff00>Ozna\xE8.</font></td><td align=left "
    "width=60%><font color=#00ff00>N\xE1zev zbo\x9E\xED</font></td><td align=center "
    "width=10%><font color=#00ff00>Mno\x9Estv\xED</font></td><td align=right width=15%><font "
    "color=#00ff00>Cena</font></td></b></i></tr>";

// checkbox is the field's name. A browser sends it with the value yes only when the box is ticked,
// so the name alone has to tell the rows apart.
inline std::string CartRow(const std::string& checkbox, const std::string& product,
                           const std::string& quantity, const std::string& price) {
  return "<tr><td align=center><input type=checkbox name=\"" + checkbox + "\" value=\"yes\"></td>" +
         ProductCells(product, quantity, price);
}

// The first button stands before the closing form tag and so submits the form begun in kCartHead,
// ticked boxes included. The other two buttons have forms of their own and send none of the boxes.
inline std::string CartFoot(const std::string& total) {
  return "<tr><td></td><td></td>" + TotalCells(total) +
         "</table><hr><table width=100%>"
         "<tr><td width=40% align=left><p><input type=\"SUBMIT\" name=\"vyhod\" value=\"Vyhodit z "
         "ko\x9A\xEDku\"></p></td></form>"
         "<td width=20% align=center><form method=\"POST\" "
         "action=\"/cgi-bin/KupecCGI.exe\"><p><input "
         "type=\"SUBMIT\" name=\"zpet\" value=\"Zp\xECt...\"></p></form></td>"
         "<td width=40% align=right><form method=\"POST\" "
         "action=\"/cgi-bin/KupecCGI.exe/PlatitSETem\"><p><input type=\"SUBMIT\" name=\"zaplat\" "
         "value=\"Zaplatit n\xE1kup\"></p></form></td></tr></table></body></html>";
}

// A whole page, unlike the pieces above. The button's label has a space before its dots, which the
// one in CartFoot has not, so the two can't share a text.
inline std::string EmptyCartPage(const std::string& escaped_url) {
  return kCartTitle +
         "<h2><font color=#ff00ff>V\xE1\x9A n\xE1kupn\xED ko\x9A\xEDk je "
         "pr\xE1zdn\xFD...</font></h2><center><form method=\"POST\" action=\"" +
         escaped_url +
         "\"><p><input type=\"SUBMIT\" name=\"zpet\" value=\"Zp\xECt ...\"></p></form></center>"
         "</body></html>";
}

// The literal is broken after \x9A because a hex escape takes in every hex digit that follows, and
// the letter e would be read as one.
inline const std::string kSuccessPage =
    "<html><head><title>T.R.K - Proveden\xED platby</title></head><body "
    "background=\"/cgi-bin/images/background.gif\"><center><h2><font color=#ff00ff>Va\x9A"
    "e platba SETem byla \xFAsp\xEC\x9An\xEC provedena...</font></h2></center><center><form "
    "method=\"POST\" action=\"/cgi-bin/KupecCGI.exe\"><p><input type=\"SUBMIT\" name=\"zpet\" "
    "value=\"Zp\xECt...\"></p></form></center></body></html>";

// The header block of an HTML page: the default SET type first, then the
// page's own type.
inline std::string HtmlHeaders(size_t content_length) {
  // The length counts bytes. The pages use one byte for each character, so the size of the joined
  // page string is the right value.
  return "Status: 200 OK\r\nContent-Type: application/set-payment-initiation\r\n"
         "Content-Type: text/html\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n";
}

}  // namespace kupec::testing
