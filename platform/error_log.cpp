/*
 * Builds and writes log lines under one process-wide program name, and escapes bytes for them.
 * LogLine writes its text as given, so foreign bytes must pass through AppendLogEscaped or
 * PrintableText first; both share one escaping loop.
 */
#include "platform/error_log.h"

#include "platform/hex_text.h"
#include "platform/raw_io.h"

namespace kupec {
namespace {

// A copy: the name outlives the arguments it came from.
char program_name_buffer[64] = "Kupec";
std::string_view program_name = program_name_buffer;

}  // namespace

void NameLoggingProgram(const char* argv0) noexcept {
  if (argv0 == nullptr || *argv0 == '\0') return;
  std::string_view name = argv0;
  name.remove_prefix(name.rfind('/') + 1);  // npos + 1 is 0
  // At most 63 bytes, which leaves room for the closing zero.
  name = name.substr(0, sizeof program_name_buffer - 1);
  name.copy(program_name_buffer, name.size());
  program_name_buffer[name.size()] = '\0';
  program_name = std::string_view(program_name_buffer, name.size());
}

std::string LogLineText(std::string_view text) {
  std::string line;
  line.reserve(program_name.size() + text.size() + 3);
  line.append(program_name).append(": ").append(text).append("\n");
  return line;
}

void LogLine(std::string_view text) {
  const std::string line = LogLineText(text);
  WriteFully(kStandardError, line.data(), line.size());
}

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    // Unsigned, because where char is signed a byte such as 0xE9 would sign-extend and AppendHex
    // would write sixteen digits, not e9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && !(quoted && (byte == '\\' || byte == '"'))) {
      out += c;
    } else {
      out.append("\\x");
      AppendHex(out, byte, 2, HexCase::kLower);
    }
  }
}

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view text, size_t limit) {
  // The limit counts bytes before escaping; each may grow to four, so up to 4 * limit + 3 are
  // appended.
  AppendEscaped(out, text.substr(0, limit), true);
  if (text.size() > limit) out.append("...");
}

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  AppendEscaped(printable, text, false);
  return printable;
}

}  // namespace kupec
