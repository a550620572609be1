/*
 * Converts between integers and their text. TryStrToInt skips leading blanks, chooses hexadecimal
 * or decimal by the prefix and passes the rest to ParseHex or ParseDecimal, which set value only
 * after the whole text has passed; StrToInt turns a refusal into an exception. In the other
 * direction AppendDecimal does the work and IntToStr wraps it.
 */
#include "platform/integer_text.h"

#include "platform/ascii.h"
#include "platform/exceptions.h"

namespace kupec {
namespace {

bool ParseHex(std::string_view digits, int32_t& value) noexcept {
  // Eight digits fill the 32 bits, so "FFFFFFFF" gives -1; a ninth would push the first one out.
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t pattern = 0;
  for (char c : digits) {
    int d = HexDigitValue(c);
    if (d < 0) return false;
    pattern = (pattern << 4) | static_cast<uint32_t>(d);
  }
  value = static_cast<int32_t>(pattern);
  return true;
}

bool ParseDecimal(std::string_view text, int32_t& value) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate as a negative number so that -2147483648 fits.
  constexpr int64_t kLimit = 2147483648LL;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
    if (magnitude > kLimit) return false;
  }
  // 2147483648 is in range only with a minus sign.
  if (!negative && magnitude == kLimit) return false;
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) noexcept {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') return ParseHex(text.substr(1), value);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseHex(text.substr(2), value);
  }
  return ParseDecimal(text, value);
}

int32_t StrToInt(std::string_view text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) throw InvalidIntegerError(text);
  return value;
}

void AppendDecimal(std::string& out, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // Work on the magnitude as unsigned so INT64_MIN has no overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out last first, hence the backward fill; testing after the body makes zero print
  // "0".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.append(p, end);
}

std::string IntToStr(int64_t value) {
  std::string text;
  AppendDecimal(text, value);
  return text;
}

}  // namespace kupec
