// Fuzz target: the integer conversion that reads CONTENT_LENGTH, posted
// quantities, cart price lines and the removal's checkbox names.
//
// What must hold for any text: the conversion agrees with a plain reading of
// the rules (leading blanks; a signed decimal within 32 bits, or "$", "x",
// "X", "0x", "0X" and one to eight hexadecimal digits; nothing after), a
// refused text leaves the value alone and raises the exact conversion error,
// and every value written as decimal reads back as itself.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace kupec {
namespace {

using fuzz::Printable;

bool AllOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

std::optional<int32_t> ReadHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8 || !AllOf(digits, "0123456789abcdefABCDEF")) return {};
  uint32_t pattern = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), pattern, 16);
  return static_cast<int32_t>(pattern);
}

std::optional<int32_t> ReadDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !AllOf(text, "0123456789")) return {};
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 10) return {};
  int64_t magnitude = 0;
  std::from_chars(text.data(), text.data() + text.size(), magnitude);
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return {};
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ReadIntegerText(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (text.empty()) return {};
  if (text.starts_with("0x") || text.starts_with("0X")) return ReadHex(text.substr(2));
  if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') return ReadHex(text.substr(1));
  return ReadDecimal(text);
}

void CheckConversion(std::string_view text) {
  constexpr int32_t kUntouched = 0x5a5a5a5a;
  int32_t value = kUntouched;
  const bool accepted = TryStrToInt(text, value);
  const std::optional<int32_t> expected = ReadIntegerText(text);
  FUZZ_CHECK(accepted == expected.has_value(), Printable(text));
  FUZZ_CHECK(value == expected.value_or(kUntouched), Printable(text));
  try {
    int32_t raised_value = StrToInt(text);
    FUZZ_CHECK(accepted && raised_value == value, Printable(text));
  } catch (const EConvertError& error) {
    FUZZ_CHECK(!accepted, Printable(text));
    std::string message = "'";
    message.append(text).append("' is not a valid integer value");
    FUZZ_CHECK(error.Message() == message, Printable(error.Message()));
  }
}

void CheckDecimalRoundTrip(const uint8_t* data, size_t size) {
  if (size < 8) return;
  int64_t wide;
  std::memcpy(&wide, data, sizeof wide);
  const std::string text = IntToStr(wide);
  int64_t back = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(error == std::errc() && end == text.data() + text.size() && back == wide, text);

  const int32_t narrow = static_cast<int32_t>(wide);
  int32_t read = 0;
  FUZZ_CHECK(TryStrToInt(IntToStr(narrow), read) && read == narrow, IntToStr(narrow));
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kupec::CheckConversion(std::string_view(reinterpret_cast<const char*>(data), size));
  kupec::CheckDecimalRoundTrip(data, size);
  return 0;
}
