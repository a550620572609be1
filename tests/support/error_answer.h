// The whole 500 answer a request that failed gets, from its literal pieces:
// the status line carries the message with its line breaks blanked, the
// page the message HTML-escaped.
#pragma once

#include <string>

namespace kupec::testing {

inline std::string ExpectedErrorAnswer(const std::string& class_name,
                                       const std::string& status_message,
                                       const std::string& page_message, size_t page_length) {
  return "Status: 500 " + status_message +
         "\r\n"
         "Content-Type: text/html\r\n"
         "Content-Length: " +
         std::to_string(page_length) +
         "\r\n"
         "Content:\r\n"
         "\r\n"
         "<html><title>Internal Server Error 500</title>\r\n"
         "<h1>Internal Server Error 500</h1><hr>\r\n"
         "Exception: " +
         class_name +
         "<br>\r\n"
         "Message: " +
         page_message + "<br></html>\r\n";
}

// For a message that reads the same in the status line and on the page.
inline std::string ExpectedErrorAnswer(const std::string& class_name, const std::string& message,
                                       size_t page_length) {
  return ExpectedErrorAnswer(class_name, message, message, page_length);
}

}  // namespace kupec::testing
