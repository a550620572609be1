#include "platform/error_log.h"

#include "platform/raw_io.h"

namespace kupec {
namespace {

std::string_view program_name = "Kupec";

}  // namespace

void NameLoggingProgram(const char* argv0) noexcept {
  if (argv0 == nullptr || *argv0 == '\0') return;
  program_name = argv0;
  program_name.remove_prefix(program_name.rfind('/') + 1);  // npos + 1 is 0
}

void LogLine(std::string_view text) {
  std::string line;
  line.reserve(program_name.size() + text.size() + 3);
  line.append(program_name).append(": ").append(text).append("\n");
  WriteFully(kStandardError, line.data(), line.size());
}

void AppendLogEscaped(std::string& out, std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > limit;
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      out += c;
    } else {
      out.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
    }
  }
  if (cut) out.append("...");
}

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  AppendLogEscaped(printable, text, text.size());
  return printable;
}

}  // namespace kupec
