/*
 * Escapes ampersands, angle brackets and double quotes, copying each plain run between them whole;
 * single quotes pass unchanged.
 */
#include "gateway/html_escape.h"

namespace kupec {

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      default: continue;
    }
    // For "a<b", i is 1: "a" and its entity go out, then plain_from becomes 2.
    out.append(text.substr(plain_from, i - plain_from)).append(reference);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
}

}  // namespace kupec
