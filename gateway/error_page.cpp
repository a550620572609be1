#include "gateway/error_page.h"

#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "platform/raw_io.h"
#include "platform/streams.h"
#include "web/html_escape.h"

namespace kupec {

void LogError(std::string_view class_name, std::string_view message) {
  std::string line;
  line.append(class_name).append(": ");
  AppendLogEscaped(line, message, kLoggedMessageLimit);
  LogLine(line);
}

std::string ErrorPage(std::string_view class_name, std::string_view message) {
  std::string page;
  page.reserve(128 + class_name.size() + message.size() * 2);
  page.append(
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: ");
  AppendHtmlEscaped(page, class_name);
  page.append("<br>\r\nMessage: ");
  AppendHtmlEscaped(page, message);
  page.append("<br></html>\r\n");
  return page;
}

std::string ErrorPageHeader(std::string_view message, size_t page_length) {
  std::string header;
  const std::string_view shown = message.substr(0, kStatusMessageLimit);
  header.reserve(80 + shown.size());
  header.append("Status: 500 ");
  // The message may carry posted text. A line break would end the status
  // line early, other control bytes make servers refuse it, and a long one
  // breaks their header parsing: the page body keeps the whole message.
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    header += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
  }
  header.append("\r\nContent-Type: text/html\r\nContent-Length: ");
  AppendDecimal(header, static_cast<int64_t>(page_length));
  header.append("\r\nContent:\r\n\r\n");
  return header;
}

void WriteErrorPage(std::string_view class_name, std::string_view message) {
  const std::string page = ErrorPage(class_name, message);
  const std::string header = ErrorPageHeader(message, page.size());
  WriteFully(kStandardOutput, header.data(), header.size());
  WriteFully(kStandardOutput, page.data(), page.size());
}

void WriteErrorPageToFile(std::string_view class_name, std::string_view message,
                          std::string_view output_file) {
  const std::string page = ErrorPage(class_name, message);
  const std::string header = ErrorPageHeader(message, page.size());
  // A request that failed before it knew that file has nowhere to put it.
  if (output_file.empty()) {
    LogError(class_name, message);
    return;
  }
  try {
    TFileStream file(output_file,
                     FileExists(output_file) ? TFileMode::fmOpenWrite : TFileMode::fmCreate);
    file.Write(header.data(), static_cast<long>(header.size()));
    file.Write(page.data(), static_cast<long>(page.size()));
  } catch (const Exception& error) {
    LogError(class_name, message);
    LogError(error.ClassName(), error.Message());
  }
}

}  // namespace kupec
