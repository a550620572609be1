/*
 * Converts HTTP date text to day numbers and back, where the whole part counts days and the
 * fraction is the time of day. Most tests walk a table: each row is parsed, encoded or formatted,
 * and the outcome is compared with a worked number, an exact text or an exact error message. A
 * trace names the row in any failure, and the checks are non-fatal, so one bad row does not hide
 * the rest. Two constants filled before main runs are checked by the last test.
 */
#include "web/date_time.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"

namespace kupec {
namespace {

// Day numbers below are counted by hand from 30 December 1899 (day 0); the
// time of day is seconds / 86400.
constexpr double kSecondsPerDay = 86400.0;

struct ParseCase {
  const char* text;
  double expected;
};

TEST(HttpDate, ReadsRfc1123AndTheOtherLayouts) {
  // 8:49:37 is 28800 + 2940 + 37 = 31777 seconds, about 0.3678 of a day. The divisor has to be a
  // double: dividing by an integer 86400 would give 0 and lose the time.
  const double nov_6_1994 = 34644 + (8 * 3600 + 49 * 60 + 37) / kSecondsPerDay;
  // The rows sharing one expected value show what the parser ignores: letter case, the zone, a
  // leading field name, extra blanks or tabs, and the colons. In the day-first layout 0001 is read
  // as 1901, giving day 367, while 100 stays the year 100. With the month first, 94 stays the year
  // 94, hence the large negative number.
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
      {"Sun, 06 Nov 1994 08:49:37", nov_6_1994},
      {"sun, 06 nov 1994 08:49:37 gmt", nov_6_1994},
      {"Sun, 06 NOV 1994 08:49:37 GMT", nov_6_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
      {"Sun, Nov 6 08:49:37 1994", nov_6_1994},
      {"Sun,  06   Nov\t1994 08 : 49 : 37", nov_6_1994},
      {"Sun, 06 Nov 1994 08 49 37", nov_6_1994},
      {"Fri, 05 Mar 2027 12:00:00 GMT", 46451.5},
      {"Sat, 30 Dec 1899 00:00:00 GMT", 0.0},
      {"Mon, 01 Jan 1900 00:00:00 GMT", 2.0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 36585.0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 2958465 + 86399 / kSecondsPerDay},
      // Years below 100 count from 1900 in the day-first layouts only,
      // however many digits they are written with.
      {"Tue, 01 Jan 0001 00:00:00 GMT", 367.0},
      {"Fri, 05-Mar-99 00:00:00 GMT", 36224.0},
      {"Fri, 05 Mar 100 00:00:00 GMT", -657371.0},
      {"Sun, Nov 6 08:49:37 94", -659316 + (8 * 3600 + 49 * 60 + 37) / kSecondsPerDay},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares within a few units in the last place, since the fractions of a day are mostly not
    // exact in binary.
    EXPECT_DOUBLE_EQ(ParseHttpDate(c.text), c.expected);
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(HttpDate, RaisesConvertErrorWithEachOfItsThreeMessages) {
  // A number that cannot be read is reported with the offending piece quoted, and a missing piece
  // as an empty quote, as with the absent seconds in "08:49". An unknown month name such as "Foo"
  // gets the same message as an impossible day.
  const ErrorCase cases[] = {
      {"Sun, 31 Feb 1994 08:49:37 GMT", "Invalid argument to date encode"},
      {"Sun, 29 Feb 1900 08:49:37 GMT", "Invalid argument to date encode"},
      {"Sun, 00 Nov 1994 08:49:37 GMT", "Invalid argument to date encode"},
      {"Sun, 06 Foo 1994 08:49:37 GMT", "Invalid argument to date encode"},
      {"Sun, 06 Nov 10000 08:49:37 GMT", "Invalid argument to date encode"},
      // The date is checked before the time.
      {"Sun, 31 Feb 1994 25:00:00 GMT", "Invalid argument to date encode"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", "Invalid argument to time encode"},
      {"Sun, 06 Nov 1994 08:60:00 GMT", "Invalid argument to time encode"},
      {"Sun, 06 Nov 1994 08:49:60 GMT", "Invalid argument to time encode"},
      {"Sun, xx Nov 1994 08:49:37 GMT", "'xx' is not a valid integer value"},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", "'x' is not a valid integer value"},
      {"Sun, 06 Nov 1994 08:49", "'' is not a valid integer value"},
      {"Sun, 06 Nov 1994 08.49.37", "'.' is not a valid integer value"},
      {"Sun, 06 Nov 99999999999 08:49:37", "'99999999999' is not a valid integer value"},
      {"garbage", "'' is not a valid integer value"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseHttpDate(c.text);
      // Reached only when parsing returns normally; without it a row that raises nothing would
      // pass unnoticed.
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& error) {
      // Only EConvertError is caught here, so an exception of an unrelated type leaves the loop
      // and fails the whole test.
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST(HttpDate, EncodeDateAndTimeCheckTheirRanges) {
  struct DateCase {
    int year, month, day;
    bool valid;
  };
  // Covers both sides of each limit. The century rule decides two rows: 2000 is divisible by 400
  // and has a 29 February, 1900 is not and has none.
  const DateCase dates[] = {
      {2027, 3, 5, true},   {2000, 2, 29, true},  {2024, 2, 29, true},  {1900, 2, 29, false},
      {2023, 2, 29, false}, {2023, 4, 31, false}, {2023, 12, 31, true}, {2023, 0, 1, false},
      {2023, 13, 1, false}, {2023, 1, 0, false},  {2023, 1, 32, false}, {0, 1, 1, false},
      {1, 1, 1, true},      {9999, 12, 31, true}, {10000, 1, 1, false},
  };
  for (const DateCase& c : dates) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
    if (c.valid) {
      // Shows only that nothing is raised; the returned values are checked after both loops.
      EXPECT_NO_THROW(EncodeDate(c.year, c.month, c.day));
    } else {
      try {
        EncodeDate(c.year, c.month, c.day);
        ADD_FAILURE() << "no error raised";
      } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "Invalid argument to date encode");
      }
    }
  }
  struct TimeCase {
    int hour, minute, second, millisecond;
    bool valid;
  };
  // Each refused row puts a single field one step outside its range, so the refusal can be due to
  // that field alone.
  const TimeCase times[] = {
      {0, 0, 0, 0, true},   {23, 59, 59, 999, true}, {24, 0, 0, 0, false}, {0, 60, 0, 0, false},
      {0, 0, 60, 0, false}, {0, 0, 0, 1000, false},  {-1, 0, 0, 0, false}, {0, -1, 0, 0, false},
      {0, 0, -1, 0, false}, {0, 0, 0, -1, false},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(::testing::Message()
                 << c.hour << ":" << c.minute << ":" << c.second << "." << c.millisecond);
    if (c.valid) {
      EXPECT_NO_THROW(EncodeTime(c.hour, c.minute, c.second, c.millisecond));
    } else {
      try {
        EncodeTime(c.hour, c.minute, c.second, c.millisecond);
        ADD_FAILURE() << "no error raised";
      } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "Invalid argument to time encode");
      }
    }
  }
  // Date and time are encoded separately and add up: 46451 + 0.5 is the 46451.5 that the parsing
  // table expects for noon on 5 March 2027. Days before day 0 are negative.
  EXPECT_DOUBLE_EQ(EncodeDate(2027, 3, 5), 46451.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 29), -1.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);
}

struct FormatCase {
  double date;
  const char* text;
};

TEST(HttpDate, WritesRfc1123WithEnglishNamesRoundedToTheMillisecond) {
  // Rounding can carry into the next day: 86399.9996 seconds becomes 86400000 milliseconds, so 5
  // March is written as midnight on 6 March. For -0.5 the whole part is 0 and the fraction's size
  // is 0.5, giving noon on day 0 itself, not on the day before.
  const FormatCase cases[] = {
      {46451.5, "Fri, 05 Mar 2027 12:00:00"},
      {40242.5, "Fri, 05 Mar 2010 12:00:00"},
      {34644 + (8 * 3600 + 49 * 60 + 37) / kSecondsPerDay, "Sun, 06 Nov 1994 08:49:37"},
      {0.0, "Sat, 30 Dec 1899 00:00:00"},
      {2.0, "Mon, 01 Jan 1900 00:00:00"},
      {25569.0, "Thu, 01 Jan 1970 00:00:00"},
      {36585.0, "Tue, 29 Feb 2000 00:00:00"},
      {36525.75, "Fri, 31 Dec 1999 18:00:00"},
      {45351.0, "Thu, 29 Feb 2024 00:00:00"},
      {-693593.0, "Mon, 01 Jan 0001 00:00:00"},
      {2958465 + 86399 / kSecondsPerDay, "Fri, 31 Dec 9999 23:59:59"},
      // Milliseconds are rounded first, then left out.
      {46451 + 43199.999 / kSecondsPerDay, "Fri, 05 Mar 2027 11:59:59"},
      {46451 + 43199.9996 / kSecondsPerDay, "Fri, 05 Mar 2027 12:00:00"},
      {46451 + 86399.9996 / kSecondsPerDay, "Sat, 06 Mar 2027 00:00:00"},
      // Whole days count toward zero; the fraction's size is the time.
      {-0.5, "Sat, 30 Dec 1899 12:00:00"},
      {-1.0, "Fri, 29 Dec 1899 00:00:00"},
      {-36522.0, "Wed, 01 Jan 1800 00:00:00"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The text starts non-empty so that a function that overwrote it instead of appending would
    // fail.
    std::string out = "x";
    AppendHttpDate(out, c.date);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(HttpDate, EveryMonthAndWeekdayNameRoundTrips) {
  // The first of each month in 2022; together these twelve dates also fall on all seven weekdays.
  const char* names[] = {
      "Sat, 01 Jan 2022 00:00:00", "Tue, 01 Feb 2022 00:00:00", "Tue, 01 Mar 2022 00:00:00",
      "Fri, 01 Apr 2022 00:00:00", "Sun, 01 May 2022 00:00:00", "Wed, 01 Jun 2022 00:00:00",
      "Fri, 01 Jul 2022 00:00:00", "Mon, 01 Aug 2022 00:00:00", "Thu, 01 Sep 2022 00:00:00",
      "Sat, 01 Oct 2022 00:00:00", "Tue, 01 Nov 2022 00:00:00", "Thu, 01 Dec 2022 00:00:00"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string out;
    // The names carry no zone because the writer adds none, so the output can equal the input
    // exactly.
    AppendHttpDate(out, ParseHttpDate(name));
    EXPECT_EQ(out, name);
  }
}

// Computed while this unit is statically initialized, which may be before
// the date code's own unit is: the conversions must hold from the start.
const double kEarlyDate = EncodeDate(2027, 3, 5);
// The writer appends to an existing string, so a lambda called on the spot builds the text and
// lets the constant stay const.
const std::string kEarlyText = [] {
  std::string text;
  AppendHttpDate(text, 46451.5);
  return text;
}();

TEST(HttpDate, ConversionsHoldDuringStaticInitialization) {
  // Exact comparison is fine here, as a whole day number of this size is held exactly by a double.
  EXPECT_EQ(kEarlyDate, 46451.0);
  EXPECT_EQ(kEarlyText, "Fri, 05 Mar 2027 12:00:00");
}

}  // namespace
}  // namespace kupec
