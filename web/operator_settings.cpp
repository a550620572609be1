/*
 * Turns the text of an operator's setting into a checked number or raises Exception with the
 * setting's name and text. RequestWaitFromText builds on LimitFromText and adds a tighter upper
 * bound.
 */
#include "web/operator_settings.h"

#include <string>

#include "platform/exceptions.h"

namespace kupec {

int64_t LimitFromText(std::string_view name, std::string_view text, int64_t default_value) {
  if (text.empty()) return default_value;
  constexpr uint64_t kLargest = uint64_t{1} << 62;
  // At most 19 digits, so the sum cannot wrap in 64 unsigned bits.
  uint64_t value = 0;
  bool valid = text.size() <= 19;
  for (char c : text) {
    if (!valid) break;
    valid = c >= '0' && c <= '9';
    // A byte that is no digit is still added here, but valid is already false, so the result is
    // not used.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!valid || value < 1 || value > kLargest) {
    std::string message = QuotedMessage("The setting ", name, "='");
    message.append(text).append("' is no whole number from 1 to 4611686018427387904");
    throw Exception(std::move(message));
  }
  return static_cast<int64_t>(value);
}

std::chrono::milliseconds RequestWaitFromText(std::string_view text) {
  constexpr int64_t kLongest = 24 * 3600 * 1000;
  const int64_t wait = LimitFromText(kRequestWaitSetting, text, kDefaultRequestWait);
  // Checked after the general range, so an empty text passes as the default 10000, while 86400001
  // is refused here.
  if (wait > kLongest) {
    std::string message = QuotedMessage("The setting ", kRequestWaitSetting, "='");
    message.append(text).append("' is more than a day (86400000 milliseconds)");
    throw Exception(std::move(message));
  }
  return std::chrono::milliseconds(wait);
}

}  // namespace kupec
