// Numbers and bytes as hexadecimal text, most significant digit first. The
// letter case is part of each format that writes them (lower case in file
// names and the log, upper case in the cart page's checkbox names), so the
// caller always says which.
#pragma once

#include <cstdint>
#include <string>

namespace kupec {

enum class HexCase { kLower, kUpper };

// Appends value's hexadecimal digits, with leading zeros up to min_digits
// (at most 16, the digits of 64 bits); a byte as two digits is
// AppendHex(out, byte, 2, ...).
void AppendHex(std::string& out, uint64_t value, int min_digits, HexCase letters);

}  // namespace kupec
