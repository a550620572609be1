// Fuzz target: the HTTP date reader behind the request's date variables
// (If-Modified-Since, Date, Expires as a client sends them).
//
// What must hold for any text: the reader returns a date-time within the
// calendar it can encode, or raises the conversion error with one of its
// three messages, and nothing else. And every date-time the response writes
// (RFC 1123, as in the Expires line) reads back as the same second.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/date_time.h"

namespace kupec {
namespace {

using fuzz::Printable;

bool IsDateReaderMessage(std::string_view message, std::string_view text) {
  if (message == "Invalid argument to date encode") return true;
  if (message == "Invalid argument to time encode") return true;
  constexpr std::string_view kTail = "' is not a valid integer value";
  // The token named is one token of the text, so never longer than it.
  return message.starts_with("'") && message.ends_with(kTail) &&
         message.size() - 1 - kTail.size() <= text.size();
}

void CheckReader(std::string_view text) {
  static const TDateTime kFirst = EncodeDate(1, 1, 1);
  static const TDateTime kPastLast = EncodeDate(9999, 12, 31) + 1;
  try {
    TDateTime date = ParseHttpDate(text);
    FUZZ_CHECK(std::isfinite(date) && date >= kFirst && date < kPastLast, Printable(text));
  } catch (const EConvertError& error) {
    FUZZ_CHECK(IsDateReaderMessage(error.Message(), text), Printable(error.Message()));
  }
}

// A date-time from the input's first bytes: a whole second between
// 30 December 1899 and the end of year 9999, as the response writes them.
void CheckRoundTrip(const uint8_t* data, size_t size) {
  if (size < 8) return;
  uint64_t bits;
  std::memcpy(&bits, data, sizeof bits);
  static const int64_t kDays = static_cast<int64_t>(EncodeDate(9999, 12, 31)) + 1;
  const int64_t day = static_cast<int64_t>(bits % static_cast<uint64_t>(kDays));
  const int64_t second = static_cast<int64_t>((bits / static_cast<uint64_t>(kDays)) % 86400);
  const TDateTime date = static_cast<double>(day) + static_cast<double>(second) / 86400.0;

  std::string text;
  AppendHttpDate(text, date);
  text += " GMT";
  TDateTime back = -1;
  try {
    back = ParseHttpDate(text);
  } catch (const EConvertError& error) {
    FUZZ_CHECK(false, text + ": " + error.Message());
  }
  FUZZ_CHECK(std::fabs(back - date) < 0.5 / 86400.0, text);
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kupec::CheckReader(std::string_view(reinterpret_cast<const char*>(data), size));
  kupec::CheckRoundTrip(data, size);
  return 0;
}
