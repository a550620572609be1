/*
 * Tables of texts and numbers pin down the conversions between integers and text: TryStrToInt
 * reports failure through its result, StrToInt raises EConvertError, and IntToStr writes decimal.
 * The reading table covers decimal and hexadecimal forms, leading blanks, signs and the 32-bit
 * limits.
 */
#include "platform/integer_text.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace kupec {
namespace {

struct IntegerCase {
  const char* text;
  bool valid;
  int32_t value;
};

// Hexadecimal gives a 32-bit pattern, so "$FFFFFFFF" is -1, whereas decimal must fit the signed
// range and "2147483648" is refused. Leading zeros are free in decimal, but in hexadecimal they
// count towards the eight digits: "$00000000" is valid and "$000000000" is not. Only spaces may
// lead; a tab is refused.
TEST(IntegerText, ReadsEveryFormAndRefusesTheRest) {
  const IntegerCase cases[] = {
      {"0", true, 0},
      {"54", true, 54},
      {" 54", true, 54},
      {"   -7", true, -7},
      {"+12", true, 12},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$36", true, 54},
      {"x36", true, 54},
      {"X36", true, 54},
      {"0x36", true, 54},
      {"0X36", true, 54},
      {"$ff", true, 255},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"$7fffffff", true, INT32_MAX},
      {"$100000000", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"-$10", false, 0},
      {"+0x10", false, 0},
      {"$1g", false, 0},
      {"54 ", false, 0},
      {"5 4", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"1e3", false, 0},
      {"\t5", false, 0},
      // Leading blanks before every form; nothing after any.
      {" $36", true, 54},
      {"  0x36", true, 54},
      {" -2147483648", true, INT32_MIN},
      {"0x36 ", false, 0},
      {"$36 ", false, 0},
      // Hexadecimal: one to eight digits, a prefix and no sign.
      {"x", false, 0},
      {"X", false, 0},
      {"x0", true, 0},
      {"$00000000", true, 0},
      {"$000000000", false, 0},
      {"$123456789", false, 0},
      {"0xffffffff", true, -1},
      {"0x7FFFFFFF", true, INT32_MAX},
      {"$-1", false, 0},
      {"0x-1", false, 0},
      {"-0x1", false, 0},
      {"00x36", false, 0},
      {"0 x36", false, 0},
      {"$ 36", false, 0},
      // Decimal signs and limits.
      {"-0", true, 0},
      {"+2147483647", true, INT32_MAX},
      {"+-5", false, 0},
      {"--5", false, 0},
      {"- 5", false, 0},
      {"00000000002147483647", true, INT32_MAX},
      {"4294967296", false, 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No valid row expects 12345, so finding it afterwards proves that a refused text left the
    // caller's variable untouched.
    int32_t value = 12345;
    EXPECT_EQ(TryStrToInt(c.text, value), c.valid);
    EXPECT_EQ(value, c.valid ? c.value : 12345);
  }
}

// The message quotes the offending text, so callers that show it reveal which input failed.
TEST(IntegerText, StrToIntNamesTheTextInItsError) {
  try {
    StrToInt("12a");
    FAIL() << "no error raised";
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), "'12a' is not a valid integer value");
    EXPECT_STREQ(error.ClassName(), "EConvertError");
  }
}

TEST(IntegerText, WritesPlainDecimal) {
  // INT64_MIN is the edge case, since its magnitude does not fit in int64_t and simply negating it
  // would overflow.
  const std::pair<int64_t, const char*> cases[] = {{0, "0"},
                                                   {7, "7"},
                                                   {-7, "-7"},
                                                   {2147483647, "2147483647"},
                                                   {INT32_MIN, "-2147483648"},
                                                   {INT64_MIN, "-9223372036854775808"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(IntToStr(value), text);
}

}  // namespace
}  // namespace kupec
