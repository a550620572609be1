/*
 * Fills a 16-byte buffer backwards from its end, lowest digit first, so the digits need no
 * reversing.
 */
#include "platform/hex_text.h"

#include <algorithm>

namespace kupec {

void AppendHex(std::string& out, uint64_t value, int min_digits, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  char text[16];
  char* const end = text + sizeof text;
  char* p = end;
  // Runs once even for 0, giving one digit.
  do {
    *--p = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  const int width = std::min(min_digits, static_cast<int>(sizeof text));
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

}  // namespace kupec
