#include "platform/hex_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kupec {
namespace {

struct HexCaseRow {
  uint64_t value;
  int min_digits;
  HexCase letters;
  const char* text;
};

TEST(HexText, WritesDigitsInTheCaseAndWidthAsked) {
  const HexCaseRow rows[] = {
      // A byte of the log's escapes and of a visitor id: two lower-case digits.
      {0x00, 2, HexCase::kLower, "00"},
      {0x0a, 2, HexCase::kLower, "0a"},
      {0x7f, 2, HexCase::kLower, "7f"},
      {0xff, 2, HexCase::kLower, "ff"},
      // A side file's name hash: all sixteen digits, leading zeros kept.
      {0xcbf29ce484222325u, 16, HexCase::kLower, "cbf29ce484222325"},
      {0x1, 16, HexCase::kLower, "0000000000000001"},
      {UINT64_MAX, 16, HexCase::kLower, "ffffffffffffffff"},
      // A checkbox name: upper case, at least four digits, more when needed.
      {0, 4, HexCase::kUpper, "0000"},
      {0xabc, 4, HexCase::kUpper, "0ABC"},
      {0xbeef, 4, HexCase::kUpper, "BEEF"},
      {0x1f2e3, 4, HexCase::kUpper, "1F2E3"},
      {UINT32_MAX, 4, HexCase::kUpper, "FFFFFFFF"},
      // No width asked: the digits alone, and zero is one digit.
      {0, 0, HexCase::kLower, "0"},
      {0xdead, 0, HexCase::kUpper, "DEAD"},
      {UINT64_MAX, 0, HexCase::kUpper, "FFFFFFFFFFFFFFFF"},
  };
  for (const HexCaseRow& row : rows) {
    std::string out = "x=";
    AppendHex(out, row.value, row.min_digits, row.letters);
    EXPECT_EQ(out, std::string("x=") + row.text)
        << "value " << row.value << ", width " << row.min_digits;
  }
}

}  // namespace
}  // namespace kupec
