#include "gateway/error_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch_directory.h"
#include "tests/support/standard_streams.h"

namespace kupec {
namespace {

struct ErrorPageCase {
  const char* name;
  std::string class_name;
  std::string message;
  std::string status_line;    // up to and with its CR LF
  std::string shown_class;    // as the page shows it
  std::string shown_message;  // as the page shows it
  size_t page_length;         // counted by hand
};

// The page: 48 + 40 + 11 + 6 + 9 + 13 = 127 fixed bytes plus the two texts.
std::string Page(const ErrorPageCase& c) {
  return "<html><title>Internal Server Error 500</title>\r\n"
         "<h1>Internal Server Error 500</h1><hr>\r\n"
         "Exception: " +
         c.shown_class +
         "<br>\r\n"
         "Message: " +
         c.shown_message + "<br></html>\r\n";
}

std::vector<ErrorPageCase> Cases() {
  return {
      {"single letter", "EConvertError", "x", "Status: 500 x\r\n", "EConvertError", "x", 141},
      {"empty message", "Exception", "", "Status: 500 \r\n", "Exception", "", 136},
      {"line breaks", "Exception", "one\r\ntwo\nthree\r", "Status: 500 one  two three \r\n",
       "Exception", "one\r\ntwo\nthree\r", 151},
      {"markup", "E<b>&\"q\"", "5 < 6 & \"q\" > 'x'", "Status: 500 5 < 6 & \"q\" > 'x'\r\n",
       "E&lt;b&gt;&amp;&quot;q&quot;", "5 &lt; 6 &amp; &quot;q&quot; &gt; 'x'", 192},
      {"file name", "EFOpenError", "Cannot open file Hosts/<x>&y",
       "Status: 500 Cannot open file Hosts/<x>&y\r\n", "EFOpenError",
       "Cannot open file Hosts/&lt;x&gt;&amp;y", 176},
      {"code page bytes", "EConvertError", "'ko\x9A\xEDk' is not a valid integer value",
       "Status: 500 'ko\x9A\xEDk' is not a valid integer value\r\n", "EConvertError",
       "'ko\x9A\xEDk' is not a valid integer value", 176},
      {"already escaped", "Exception", "&amp;", "Status: 500 &amp;\r\n", "Exception", "&amp;amp;",
       145},
      // Every control byte, not only CR and LF, leaves the status line; the
      // page keeps them.
      {"control bytes", "EConvertError", std::string("'1\0\t\x1B\x7F' is", 10),
       "Status: 500 '1    ' is\r\n", "EConvertError", std::string("'1\0\t\x1B\x7F' is", 10), 150},
  };
}

std::string Header(const ErrorPageCase& c) {
  return c.status_line +
         "Content-Type: text/html\r\n"
         "Content-Length: " +
         std::to_string(c.page_length) +
         "\r\n"
         "Content:\r\n"
         "\r\n";
}

TEST(ErrorPage, PageAndHeaderAreExactBytes) {
  for (const ErrorPageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string page = ErrorPage(c.class_name, c.message);
    EXPECT_EQ(page, Page(c));
    EXPECT_EQ(page.size(), c.page_length);
    EXPECT_EQ(ErrorPageHeader(c.message, page.size()), Header(c));
  }
}

TEST(ErrorPage, TheStatusLineCarriesTheMessageUpToItsBoundAndThePageAllOfIt) {
  for (size_t length : {kStatusMessageLimit, kStatusMessageLimit + 1, size_t{20000}}) {
    SCOPED_TRACE(length);
    std::string message(length, 'a');
    message[length - 1] = '\n';  // a line break at the very end is cut or replaced
    const std::string page = ErrorPage("Exception", message);
    EXPECT_NE(page.find("Message: " + message + "<br>"), std::string::npos);
    const std::string header = ErrorPageHeader(message, page.size());
    const std::string shown = length > kStatusMessageLimit ? std::string(kStatusMessageLimit, 'a')
                                                           : std::string(length - 1, 'a') + " ";
    EXPECT_EQ(header.substr(0, header.find("\r\n")), "Status: 500 " + shown);
  }
}

TEST(ErrorPage, WriteErrorPageWritesHeaderThenPageToStandardOutput) {
  for (const ErrorPageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::StandardOutputCapture output;
    WriteErrorPage(c.class_name, c.message);
    const std::string bytes = output.Finish();
    EXPECT_EQ(bytes, Header(c) + Page(c));
    // The length announced is the length of what follows the empty line.
    const size_t body_at = bytes.find("\r\n\r\n") + 4;
    const size_t length_at = bytes.find("Content-Length: ") + 16;
    EXPECT_EQ(std::stoul(bytes.substr(length_at)), bytes.size() - body_at);
  }
}

TEST(ErrorPage, SingleLetterMessageGivesFourHeaderLinesAndTheFourPageLines) {
  testing::StandardOutputCapture output;
  WriteErrorPage("EConvertError", "x");
  EXPECT_EQ(output.Finish(),
            "Status: 500 x\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 141\r\n"
            "Content:\r\n"
            "\r\n"
            "<html><title>Internal Server Error 500</title>\r\n"
            "<h1>Internal Server Error 500</h1><hr>\r\n"
            "Exception: EConvertError<br>\r\n"
            "Message: x<br></html>\r\n");
}

class ErrorPageFileTest : public testing::ScratchDirectoryTest {};

TEST_F(ErrorPageFileTest, UnderWinCGIThePageGoesIntoTheOutputFileFromItsFirstByte) {
  const ErrorPageCase c = Cases()[0];
  const std::string expected = Header(c) + Page(c);

  const std::string fresh = directory_ + "/fresh.out";
  WriteErrorPageToFile(c.class_name, c.message, fresh);
  EXPECT_EQ(Read(fresh), expected);

  // An existing file is written over from the start and not cut.
  const std::string existing = directory_ + "/existing.out";
  std::ofstream(existing, std::ios::binary) << std::string(expected.size() + 10, '#');
  WriteErrorPageToFile(c.class_name, c.message, existing);
  EXPECT_EQ(Read(existing), expected + std::string(10, '#'));
}

TEST_F(ErrorPageFileTest, UnderWinCGINothingReachesStandardOutput) {
  testing::StandardOutputCapture output;
  WriteErrorPageToFile("Exception", "no output file", "");
  WriteErrorPageToFile("Exception", "unwritable", directory_ + "/missing/dir/file.out");
  EXPECT_EQ(output.Finish(), "");
}

}  // namespace
}  // namespace kupec
