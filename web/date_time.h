// Date-times as the gateway passes them: days since 30 December 1899 00:00,
// the time of day as the fraction. -1 stands for no date.
#pragma once

#include <string>
#include <string_view>

namespace kupec {

using TDateTime = double;

// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);

// Reads an HTTP date (RFC 1123, RFC 850 and the forms that share their token
// order). Raises EConvertError for what it cannot read.
TDateTime ParseHttpDate(std::string_view text);

// Appends "Fri, 05 Mar 2027 12:00:00" (RFC 1123 without the zone), rounded to
// the millisecond; no conversion between local time and GMT.
void AppendHttpDate(std::string& out, TDateTime date);

}  // namespace kupec
