// Lines for the web server's error log: whatever a process of the shop
// writes to standard error, the server files there. Each line starts with
// the program's name and is written whole in one call, so that lines of
// processes sharing the log never mix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kupec {

// Names the program in the lines: the last part of argv0.
void NameLoggingProgram(const char* argv0) noexcept;

// "<program>: <text>\n", the line LogLine writes.
std::string LogLineText(std::string_view text);
// Writes "<program>: <text>\n" to standard error.
void LogLine(std::string_view text);

// Appends text as it may stand between double quotes in a log line:
// printable ASCII but the backslash and the double quote as they are, every
// other byte as \xHH, at most limit bytes of text, cut ones marked "...".
void AppendLogEscaped(std::string& out, std::string_view text, size_t limit);
// Text as it may stand unquoted in a line: printable ASCII as it is, every
// other byte as \xHH, so that it cannot end the line or forge another.
std::string PrintableText(std::string_view text);

}  // namespace kupec
