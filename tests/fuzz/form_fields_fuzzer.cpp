// Fuzz target: splitting and decoding of an url-encoded body, the first code
// that touches a visitor's bytes.
//
// What must hold for any body:
// - no read outside the body (the sanitizers watch), no exception but the
//   conversion error of a bad escape, with its exact message;
// - a decoded field is never longer than the field, and decoding undoes
//   percent-encoding of every byte;
// - the split stops at the first zero byte, adds no empty entry, and never
//   produces more bytes than the body holds;
// - without double quotes, the split is a plain split at "&", CR and LF.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/form_fields.h"

namespace kupec {
namespace {

using fuzz::Printable;

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

bool IsBadEscapeMessage(std::string_view message) {
  // "'$XY' is not a valid integer value" with at most two bytes after "$".
  constexpr std::string_view kTail = "' is not a valid integer value";
  if (!message.starts_with("'$") || !message.ends_with(kTail)) return false;
  return message.size() - 2 - kTail.size() <= 2;
}

void CheckDecode(std::string_view field) {
  std::string decoded;
  try {
    decoded = DecodeFormField(field);
  } catch (const EConvertError& error) {
    FUZZ_CHECK(IsBadEscapeMessage(error.Message()), Printable(error.Message()));
    FUZZ_CHECK(field.find('%') != std::string_view::npos, Printable(field));
    return;
  }
  FUZZ_CHECK(decoded.size() <= field.size(), Printable(field));
  if (field.find_first_of("%+") == std::string_view::npos) {
    FUZZ_CHECK(decoded == field, Printable(field));
  }
  FUZZ_CHECK(DecodeFormField(PercentEncoded(decoded)) == decoded, Printable(decoded));
}

// The outcome of a split: the entries, or the message of the error it raised.
struct SplitOutcome {
  std::vector<std::string> entries;
  std::optional<std::string> error;
  bool operator==(const SplitOutcome&) const = default;
};

SplitOutcome Split(std::string_view text) {
  SplitOutcome outcome;
  TStringList list;
  try {
    SplitFormFields(text, list);
  } catch (const EConvertError& error) {
    outcome.error = error.Message();
  }
  outcome.entries = list.Items();
  return outcome;
}

// Without quotes a field is what lies between "&", CR and LF; empty ones add
// nothing, and decoding stops the split at the first bad escape.
SplitOutcome PlainSplit(std::string_view text) {
  SplitOutcome outcome;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(std::string_view("&\r\n", 3), start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    if (!field.empty()) {
      try {
        outcome.entries.push_back(DecodeFormField(field));
      } catch (const EConvertError& error) {
        outcome.error = error.Message();
        return outcome;
      }
    }
    start = end + 1;
  }
  return outcome;
}

void CheckSplit(std::string_view text) {
  SplitOutcome outcome = Split(text);
  size_t total = 0;
  for (const std::string& entry : outcome.entries) {
    FUZZ_CHECK(!entry.empty(), Printable(text));
    total += entry.size();
  }
  FUZZ_CHECK(total <= text.size(), Printable(text));

  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) {
    FUZZ_CHECK(outcome == Split(text.substr(0, zero)), Printable(text));
    text = text.substr(0, zero);
  }
  if (text.find('"') == std::string_view::npos) {
    FUZZ_CHECK(outcome == PlainSplit(text), Printable(text));
  }
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kupec::CheckDecode(text);
  kupec::CheckSplit(text);
  return 0;
}
