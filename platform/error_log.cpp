#include "platform/error_log.h"

#include <errno.h>

#include "platform/raw_io.h"

namespace kupec {

std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string printable;
  printable.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      printable += c;
    } else {
      printable.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 15]);
    }
  }
  return printable;
}

void LogErrorLine(std::string_view text) {
  // Set by the C library from the program's first argument, as the
  // gateway names the program in its own lines.
  std::string line(program_invocation_short_name);
  line.append(": ").append(PrintableText(text)).append("\n");
  WriteFully(kStandardError, line.data(), line.size());
}

}  // namespace kupec
