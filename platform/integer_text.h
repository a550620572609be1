// Integer texts as the whole system reads and writes them: optional leading
// blanks, then a signed decimal that fits 32 bits, or a hexadecimal prefix
// ("$", "x", "X", "0x", "0X") with one to eight digits taken as a 32-bit
// pattern. Nothing may follow the digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kupec {

// False when the text is not an integer text; value is then unchanged.
bool TryStrToInt(std::string_view text, int32_t& value) noexcept;

// Raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);

// Plain decimal, minus sign in front of negative values.
void AppendDecimal(std::string& out, int64_t value);
std::string IntToStr(int64_t value);

}  // namespace kupec
