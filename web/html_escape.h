// HTML escaping of request text placed into a page.
#pragma once

#include <string>
#include <string_view>

namespace kupec {

// Appends text with "&", "<", ">" and the double quote as character references.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace kupec
