#include "web/html_escape.h"

#include <array>

namespace kupec {
namespace {

// The bytes that become character references; every other byte is copied.
constexpr std::array<bool, 256> kNeedsReference = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("&<>\"")) table[c] = true;
  return table;
}();

std::string_view Reference(char c) noexcept {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return "&quot;";
  }
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // Each run of plain bytes goes out in one append, so a text with nothing
  // to escape (every text the shop's own forms post) is a single append.
  const char* plain = text.data();
  const char* const end = plain + text.size();
  for (const char* p = plain; p != end; ++p) {
    if (!kNeedsReference[static_cast<unsigned char>(*p)]) continue;
    out.append(plain, static_cast<size_t>(p - plain)).append(Reference(*p));
    plain = p + 1;
  }
  out.append(plain, static_cast<size_t>(end - plain));
}

}  // namespace kupec
