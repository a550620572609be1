#include "web/form_fields.h"

#include <cstring>

#include "platform/ascii.h"
#include "platform/exceptions.h"

namespace kupec {
namespace {

bool IsFieldEnd(char c) noexcept {
  return c == '&' || c == '\r' || c == '\n';
}

void AddDecoded(std::string_view field, TStringList& list) {
  if (!field.empty()) list.Add(DecodeFormField(field));
}

}  // namespace

std::string DecodeFormField(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else if (i + 1 < field.size() && field[i + 1] == '%') {
      decoded += '%';
      ++i;
    } else {
      // Never read past the field: a short escape is reported like a bad one.
      std::string_view digits = field.substr(i + 1, 2);
      int high = digits.size() == 2 ? HexDigitValue(digits[0]) : -1;
      int low = digits.size() == 2 ? HexDigitValue(digits[1]) : -1;
      if (high < 0 || low < 0) {
        std::string hex = "$";
        hex += digits;
        throw InvalidIntegerError(hex);
      }
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return decoded;
}

void SplitFormFields(std::string_view text, TStringList& list) {
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero != nullptr) text = text.substr(0, static_cast<const char*>(zero) - text.data());
  const size_t end = text.size();
  size_t p = 0;
  for (;;) {
    while (p < end && (text[p] == '\r' || text[p] == '\n')) ++p;
    const size_t start = p;
    size_t q = start;
    while (q < end && !IsFieldEnd(text[q]) && text[q] != '"') ++q;

    if (q < end && text[q] == '"') {
      size_t close = text.find('"', q + 1);
      if (close == std::string_view::npos) {
        // An unclosed quote: the rest of the body is the last field.
        AddDecoded(text.substr(start), list);
        return;
      }
      if (q == start) {
        // A quoted field: the quotes are not part of it.
        AddDecoded(text.substr(start + 1, close - start - 1), list);
        p = close + 1;
        if (p >= end) return;
        continue;
      }
      // A quoted stretch inside a field keeps its quotes; the byte after the
      // closing quote ends the field whatever it is.
      AddDecoded(text.substr(start, close + 1 - start), list);
      if (close + 1 >= end) return;
      p = close + 2;
      continue;
    }
    AddDecoded(text.substr(start, q - start), list);
    if (q >= end) return;
    p = q + 1;
  }
}

}  // namespace kupec
