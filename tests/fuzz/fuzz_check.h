// Checks inside fuzz targets. A failed check names what broke and aborts, so
// libFuzzer and the replay runner both report the input that broke it (and
// the check still fires in builds that define NDEBUG).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kupec::fuzz {

[[noreturn]] inline void FailCheck(const char* file, int line, const char* condition,
                                   std::string_view what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, condition,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// The bytes of a text, printable ASCII as it is and the rest as \xNN, for
// messages about inputs that hold any byte.
inline std::string Printable(std::string_view text, size_t limit = 200) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace kupec::fuzz

#define FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                \
    if (!(condition)) ::kupec::fuzz::FailCheck(__FILE__, __LINE__, #condition, what); \
  } while (0)
