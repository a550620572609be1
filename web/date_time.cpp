/*
 * Converts between calendar dates, HTTP date text and a TDateTime, which counts days from 30
 * December 1899 with the time of day as a fraction. Parsing splits the text into tokens, walks
 * them with a cursor and hands the numbers to EncodeDate and EncodeTime, which check the ranges.
 * Formatting goes the other way: it separates days from milliseconds and turns the day count back
 * into year, month and day. Both directions share one fixed day offset, so they agree on what day
 * 0 is.
 */
#include "web/date_time.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/exceptions.h"
#include "platform/integer_text.h"

namespace kupec {
namespace {

// Sunday comes first because AppendHttpDate computes 0 for it; the two must change together.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kMillisecondsPerDay = 86400000;

constexpr bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The month must already be 1 to 12, as it indexes the table directly.
constexpr int DaysInMonth(int year, int month) {
  return month == 2 && IsLeapYear(year) ? 29 : kDaysInMonth[month - 1];
}

// Days from 1 January of year 1 to the given date (proleptic Gregorian).
constexpr int64_t DaysFromCivilStart(int year, int month, int day) {
  int64_t y = year - 1;
  // Counts the whole years before this one and their leap days. For 30 December 1899 that is
  // 693230, and the 334 days to the end of November and 29 more give 693593.
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

// Fixed at compile time: a value computed at start-up would still be 0 for
// code that runs during another unit's static initialization.
constexpr int64_t kDayZeroOffset = DaysFromCivilStart(1899, 12, 30);

struct CivilDate {
  int year, month, day;
};

CivilDate CivilFromDays(int64_t serial) {
  int64_t days = serial + kDayZeroOffset;  // days since 0001-01-01
  // 400-year cycles have 146097 days; walk down from there.
  int64_t cycles = days >= 0 ? days / 146097 : (days - 146096) / 146097;
  // The division above rounds down for negative counts too, so 0 to 146096 days remain and the
  // loops below only ever walk forward.
  days -= cycles * 146097;
  int year = static_cast<int>(cycles * 400) + 1;
  while (days >= (IsLeapYear(year) ? 366 : 365)) {
    days -= IsLeapYear(year) ? 366 : 365;
    ++year;
  }
  int month = 1;
  while (days >= DaysInMonth(year, month)) {
    days -= DaysInMonth(year, month);
    ++month;
  }
  // The remainder counts from 0 while days of the month count from 1.
  return {year, month, static_cast<int>(days) + 1};
}

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Words, numbers and single punctuation characters, separated by blanks.
std::vector<std::string_view> Tokenize(std::string_view text) {
  // The tokens point into the text, which must outlive them.
  std::vector<std::string_view> tokens;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // Consumes one character whatever it is, so the loop always moves on and punctuation becomes a
    // token of its own: "06-Nov-94" gives five tokens.
    size_t start = i++;
    if (is_letter(c)) {
      while (i < text.size() && is_letter(text[i])) ++i;
    } else if (is_digit(c)) {
      while (i < text.size() && is_digit(text[i])) ++i;
    }
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Returns 13 for anything that is not a three-letter month name. ParseHttpDate uses that to
// recognise the order of the fields, and EncodeDate rejects it.
int MonthNumber(std::string_view token) {
  if (token.size() != 3) return 13;
  for (size_t m = 0; m < kMonthNames.size(); ++m) {
    bool same = true;
    for (size_t k = 0; k < 3; ++k) {
      char a = token[k], b = kMonthNames[m][k];
      // Setting bit 0x20 maps capital letters to small ones, so "NOV" matches "Nov".
      if ((a | 0x20) != (b | 0x20)) same = false;
    }
    if (same) return static_cast<int>(m) + 1;
  }
  return 13;
}

class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : tokens_(Tokenize(text)) {}
  std::string_view Current() const {
    return at_ < tokens_.size() ? tokens_[at_] : std::string_view();
  }
  // May run past the last token; Current then returns an empty view.
  void Advance() { ++at_; }
  void SkipIf(std::string_view punctuation) {
    if (Current() == punctuation) Advance();
  }
  int Number() const { return StrToInt(Current()); }

 private:
  std::vector<std::string_view> tokens_;
  size_t at_ = 0;
};

}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
  // The month is checked before DaysInMonth uses it as an index, so the order of these tests
  // matters.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return static_cast<TDateTime>(DaysFromCivilStart(year, month, day) - kDayZeroOffset);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    throw EConvertError("Invalid argument to time encode");
  }
  int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
  // Noon, for example, is 43200000 / 86400000 = 0.5.
  return static_cast<TDateTime>(ms) / kMillisecondsPerDay;
}

TDateTime ParseHttpDate(std::string_view text) {
  TokenCursor cursor(text);
  // Pass a leading weekday and its comma, also after a header name and colon.
  cursor.Advance();
  // "Sun, 06" has the comma passed by the next Advance, while "Date: Sun, 06" needs both SkipIf
  // calls; either way the cursor ends on "06".
  cursor.SkipIf(":");
  cursor.Advance();
  cursor.SkipIf(",");

  int year, month, day, hour, minute, second;
  // Leaves the cursor behind the seconds, where the first branch below finds the year.
  auto read_time = [&] {
    hour = cursor.Number();
    cursor.Advance();
    cursor.SkipIf(":");
    minute = cursor.Number();
    cursor.Advance();
    cursor.SkipIf(":");
    second = cursor.Number();
    cursor.Advance();
  };
  month = MonthNumber(cursor.Current());
  if (month != 13) {  // asctime order: month, day, time, year
    cursor.Advance();
    day = cursor.Number();
    cursor.Advance();
    read_time();
    year = cursor.Number();
  } else {
    day = cursor.Number();
    cursor.Advance();
    cursor.SkipIf("-");
    month = MonthNumber(cursor.Current());
    cursor.Advance();
    cursor.SkipIf("-");
    year = cursor.Number();
    // A two-digit year belongs to the 1900s, so 94 becomes 1994.
    if (year < 100) year += 1900;
    cursor.Advance();
    read_time();
  }
  TDateTime date = EncodeDate(year, month, day);
  return date + EncodeTime(hour, minute, second, 0);
}

void AppendHttpDate(std::string& out, TDateTime date) {
  // Whole days count toward zero; the time of day is the fraction's size.
  double whole = std::trunc(date);
  // For -1.25 this gives day -1 and 6 hours, which is 06:00 on 29 December 1899.
  int64_t day_ms = std::llround(std::fabs(date - whole) * kMillisecondsPerDay);
  int64_t serial = static_cast<int64_t>(whole);
  // Rounding can reach a full day: 1.9999999999 yields 86400000 milliseconds and must become
  // midnight of day 2, not hour 24. Negative values move away from zero instead.
  if (day_ms >= kMillisecondsPerDay) {
    day_ms -= kMillisecondsPerDay;
    serial += date < 0 ? -1 : 1;
  }
  CivilDate civil = CivilFromDays(serial);
  // The remainder of a negative day is negative, so 7 is added first: day -1 gives (-1 + 7 + 6) %
  // 7 = 5, a Friday.
  int64_t weekday = ((serial % 7) + 7 + 6) % 7;  // day 0 was a Saturday
  // Milliseconds are cut off, not rounded.
  int64_t seconds = day_ms / 1000;
  out += kDayNames[static_cast<size_t>(weekday)];
  out += ", ";
  AppendTwoDigits(out, civil.day);
  out += ' ';
  out += kMonthNames[static_cast<size_t>(civil.month - 1)];
  out += ' ';
  AppendTwoDigits(out, civil.year / 100);
  AppendTwoDigits(out, civil.year % 100);
  out += ' ';
  AppendTwoDigits(out, static_cast<int>(seconds / 3600));
  out += ':';
  AppendTwoDigits(out, static_cast<int>(seconds / 60 % 60));
  out += ':';
  // The text ends with the seconds; no time zone is appended.
  AppendTwoDigits(out, static_cast<int>(seconds % 60));
}

}  // namespace kupec
