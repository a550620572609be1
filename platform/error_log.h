// Lines for the operator on standard error, which a web server keeps in its
// error log (a CGI program's) or passes on (a FastCGI worker's).
#pragma once

#include <string>
#include <string_view>

namespace kupec {

// The text with every byte outside printable ASCII written as \xNN, so text
// taken from a request (a Host value, a file name) cannot end the line early,
// forge a second one or send control sequences to a terminal.
std::string PrintableText(std::string_view text);

// Writes one line in one write: the program's own name (the last part of the
// name it was started by), ": ", then the text made printable.
void LogErrorLine(std::string_view text);

}  // namespace kupec
