// The 500 page: what a request gets when a failure escapes its handling,
// with the failure's class and message, and the line the log gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kupec {

// The most bytes of the message that the error page's status line carries.
constexpr size_t kStatusMessageLimit = 200;
// The most bytes of an error's message that its log line carries.
constexpr size_t kLoggedMessageLimit = 500;

// The header block and page that WriteErrorPage writes.
std::string ErrorPageHeader(std::string_view message, size_t page_length);
std::string ErrorPage(std::string_view class_name, std::string_view message);

// Writes the header block and the page to standard output.
void WriteErrorPage(std::string_view class_name, std::string_view message);
// Writes them into output_file from its first byte, as a WinCGI response
// goes (to the log instead when there is no such file, or it cannot be
// written).
void WriteErrorPageToFile(std::string_view class_name, std::string_view message,
                          std::string_view output_file);

// One line for the server's error log: "Class: message", the message
// escaped and cut short.
void LogError(std::string_view class_name, std::string_view message);

}  // namespace kupec
