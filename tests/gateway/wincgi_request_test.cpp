/*
 * TWinCGIXRequest takes its variables from an INI profile and its body from a content file, and
 * writes its response to an output file; the tests build such files and check what the request
 * makes of them. The fixture gives each test its own temporary directory, where table-driven cases
 * rewrite request.ini before the next request is constructed. One table, kSourceCases, holds the
 * section expected for each variable and drives three of the tests, with SectionOfAllKeys
 * producing profiles to match. The last tests follow the output file's name through
 * TWinCGIFrontEnd and TCGIXApplication, and check the error page that is written straight to a
 * file.
 */
#include "gateway/wincgi_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/application.h"
#include "gateway/error_page.h"
#include "gateway/wincgi_front_end.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "tests/support/standard_streams.h"
#include "web/request_variables.h"

namespace kupec {
namespace {

// The helpers take names relative to directory_, which is unique to the running test, so fixed
// names such as "out" or "request.ini" cannot collide between tests that run at the same time.
class WinCGIRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kupec-wincgi-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer it is given, so it needs writable storage,
    // and the directory's real name is known only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }

  // An existing file is replaced as a whole, which lets a loop reuse one name for each case.
  // Binary mode keeps "\r\n" exactly as the test spelled it. The returned path can go straight
  // into a constructor.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream file(PathOf(name), std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return PathOf(name);
  }

  // A missing file reads as "", just like an empty one; pass exists where the two must be told
  // apart.
  std::string Read(const std::string& name, bool* exists = nullptr) const {
    std::ifstream file(PathOf(name), std::ios::binary);
    if (exists != nullptr) *exists = static_cast<bool>(file);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  // A socket node: it exists as a file but cannot be opened as one.
  std::string Socket(const std::string& name) {
    const std::string path = PathOf(name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so sun_path stays
    // zero-terminated. bind creates the node in the file system, and closing the descriptor does
    // not remove it, so the path remains for the test.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    return path;
  }

  std::string directory_;
};

// The section each request variable must come from.
struct SourceCase {
  int index;
  const char* section;  // nullptr: none of the two key=value sections
};

// Rows run from 0 to 28 with index equal to position. The two null rows have sources of their own:
// 8 is the list of key names in "Accept", and 25 is the request body.
const SourceCase kSourceCases[] = {
    {0, "CGI"},
    {1, "CGI"},
    {2, "Extra Headers"},
    {3, "CGI"},
    {4, "CGI"},
    {5, "CGI"},
    {6, "Extra Headers"},
    {7, "Extra Headers"},
    {8, nullptr},
    {9, "Extra Headers"},
    {10, "Extra Headers"},
    {11, "Extra Headers"},
    {12, "Extra Headers"},
    {13, "Extra Headers"},
    {14, "Extra Headers"},
    {15, "CGI"},
    {16, "CGI"},
    {17, "Extra Headers"},
    {18, "Extra Headers"},
    {19, "Extra Headers"},
    {20, "Extra Headers"},
    {21, "CGI"},
    {22, "CGI"},
    {23, "CGI"},
    {24, "CGI"},
    {25, nullptr},
    {26, "CGI"},
    {27, "Extra Headers"},
    {28, "CGI"},
};

// Every variable's key in the named section, valued "<tag><index>"; method
// and length are real so the request reads its body.
std::string SectionOfAllKeys(const std::string& section, const std::string& tag) {
  std::string text = "[" + section + "]\r\n";
  for (int i = 0; i < kRequestVariableCount; ++i) {
    // The body comes from the content file and not from a key, so it gets no line here. Variable 8
    // does get one, which lets the tests notice if its value were taken from this section instead
    // of from "Accept".
    if (i == kContentVariable) continue;
    std::string value = tag + std::to_string(i);
    if (i == kMethodVariable) value = "POST";
    if (i == kContentLengthVariable) value = "4";
    text += std::string(WinCGIVariableKeys[static_cast<size_t>(i)]) + "=" + value + "\r\n";
  }
  return text;
}

// Both sections hold the same keys under different tags, so a value tells where it was read:
// variable 3 must give "cgi3", never "hdr3", and variable 2 must give "hdr2".
TEST_F(WinCGIRequestTest, EveryVariableComesFromItsSection) {
  const std::string profile = Write(
      "request.ini", SectionOfAllKeys("CGI", "cgi") + SectionOfAllKeys("Extra Headers", "hdr") +
                         "[Accept]\r\ntext/html=Yes\r\nimage/gif=Yes\r\n");
  Write("body", "a=1&b=2");
  TWinCGIXRequest request(profile, PathOf("body"), PathOf("out"));
  EXPECT_EQ(request.MethodKind(), TMethodType::mtPost);
  for (const SourceCase& c : kSourceCases) {
    SCOPED_TRACE(c.index);
    std::string expected;
    if (c.section == nullptr) {
      // The body file holds seven bytes, "a=1&b=2", but Content Length is 4, so variable 25 is
      // "a=1&".
      expected = c.index == 8 ? "text/html,image/gif" : "a=1&";  // 25: the 4-byte body
    } else if (c.index == kMethodVariable) {
      expected = "POST";
    } else if (c.index == kContentLengthVariable) {
      expected = "4";
    } else {
      expected = (std::strcmp(c.section, "CGI") == 0 ? "cgi" : "hdr") + std::to_string(c.index);
    }
    EXPECT_EQ(request.StringVariable(c.index), expected);
  }
  // 28 is the last variable, so 29 is the first index past the end. An index outside the range
  // gives an empty string rather than an error.
  for (int index : {29, -1, 1000}) EXPECT_EQ(request.StringVariable(index), "") << index;
}

TEST_F(WinCGIRequestTest, AKeyInTheOtherSectionIsNeverRead) {
  // The same keys, each time in one section only: "Url" in "CGI" is not
  // variable 2, "Content Length" in "Extra Headers" is not variable 16.
  for (const std::string section : {"CGI", "Extra Headers"}) {
    // The loop variable is a std::string, so comparing it with c.section below compares the
    // characters and not two pointers.
    SCOPED_TRACE(section);
    const std::string profile = Write("request.ini", SectionOfAllKeys(section, "v"));
    TWinCGIXRequest request(profile, PathOf("no-body"), PathOf("out"));
    for (const SourceCase& c : kSourceCases) {
      if (c.section == nullptr) continue;
      SCOPED_TRACE(c.index);
      // A value must be empty exactly when the variable belongs to the other section. With only
      // "CGI" written, variable 0 reads "v0" and variable 2 reads ""; with only "Extra Headers"
      // written it is the other way round.
      EXPECT_EQ(request.StringVariable(c.index).empty(), section != c.section);
    }
  }
}

// Records which names reach HeaderField through the object's own slot.
class RecordingRequest : public TWinCGIXRequest {
 public:
  using TWinCGIXRequest::TWinCGIXRequest;
  // The name is copied because a view may not outlive the call, and the base method still supplies
  // the value, so recording does not change what the request answers.
  std::string HeaderField(std::string_view name) override {
    names.emplace_back(name);
    return TWinCGIXRequest::HeaderField(name);
  }
  std::vector<std::string> names;
};

TEST_F(WinCGIRequestTest, HeaderVariablesGoThroughHeaderField) {
  const std::string profile = Write("request.ini", SectionOfAllKeys("Extra Headers", "hdr"));
  RecordingRequest request(profile, "", PathOf("out"));
  for (const SourceCase& c : kSourceCases) {
    SCOPED_TRACE(c.index);
    // Clearing before each lookup keeps names from earlier variables, or from construction, out of
    // the comparison.
    request.names.clear();
    request.StringVariable(c.index);
    // The cookie is read from the same section, but directly.
    const bool through_header_field =
        c.section != nullptr && std::strcmp(c.section, "Extra Headers") == 0 && c.index != 27;
    if (through_header_field) {
      // The vector must hold exactly one entry, so a variable that asked for its header twice, or
      // under a second spelling, would fail too.
      EXPECT_EQ(request.names, std::vector<std::string>{
                                   std::string(WinCGIVariableKeys[static_cast<size_t>(c.index)])});
    } else {
      EXPECT_TRUE(request.names.empty());
    }
  }
}

TEST_F(WinCGIRequestTest, HeaderFieldReadsAnyNameFromExtraHeaders) {
  // The blanks around " a b " are trimmed while the inner one stays. Names match without regard to
  // case, but "HTTP_HOST" is not translated to "Host", and a key that exists only in "CGI" is not
  // found.
  const std::string profile = Write("request.ini",
                                    "[CGI]\nX-Only-Cgi=no\n"
                                    "[Extra Headers]\nX-Custom= a b \nHost=shop.test\n");
  TWinCGIXRequest request(profile, "", PathOf("out"));
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"X-Custom", "a b"}, {"x-custom", "a b"}, {"Host", "shop.test"},
      {"HTTP_HOST", ""},   {"X-Only-Cgi", ""},  {"Missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(request.HeaderField(c.name), c.expected) << c.name;
  EXPECT_EQ(request.StringVariable(kHostVariable), "shop.test");
}

TEST_F(WinCGIRequestTest, AcceptListsTheKeyNamesOnly) {
  struct Case {
    const char* accept_section;
    const char* expected;
  };
  const Case cases[] = {
      {"[Accept]\ntext/html=Yes\nimage/gif=Yes\n", "text/html,image/gif"},
      {"[Accept]\n*/*=No\n", "*/*"},
      {"[Accept]\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept_section);
    const std::string profile =
        Write("request.ini", std::string("[CGI]\nAccept=from cgi\n") + c.accept_section +
                                 "[Extra Headers]\nAccept=from headers\n");
    TWinCGIXRequest request(profile, "", PathOf("out"));
    EXPECT_EQ(request.StringVariable(8), c.expected);
  }

  std::string huge = "[Accept]\n";
  // Each name is 11 bytes, 12 with its zero, so 1365 whole names use 16380 of the 16383 bytes left
  // for names. The next one is cut to "ty" plus its zero. Joined, that is 1365 * 11 + 2 bytes of
  // names and 1365 commas: 16382.
  for (int i = 0; i < 5000; ++i) huge += "type/" + std::to_string(100000 + i) + "=Yes\n";
  TWinCGIXRequest request(Write("huge.ini", huge), "", PathOf("out"));
  const std::string joined = request.StringVariable(8);
  // 16384 bytes hold the names, a zero after each and one more: joined with
  // commas, that leaves 16382 bytes.
  EXPECT_EQ(joined.size(), 16382u);
  EXPECT_TRUE(joined.starts_with("type/100000,type/100001,"));
}

// A length that is missing, zero, negative or not a number means no body, and "$2" is read as
// hexadecimal 2. The method is matched without regard to case; an empty one, or OPTIONS, gives
// mtAny, and the body is still read.
TEST_F(WinCGIRequestTest, BodyIsReadFromTheContentFileUpToContentLength) {
  const std::string large(200000, 'q');
  struct Case {
    const char* label;
    std::string method;
    std::string length;
    bool file;
    std::string content;
    TMethodType method_kind;
    std::string body;
  };
  const Case cases[] = {
      {"short file", "POST", "10", true, "abcd", TMethodType::mtPost, "abcd"},
      {"longer file", "post", "3", true, "abcdef", TMethodType::mtPost, "abc"},
      {"no content file", "POST", "10", false, "", TMethodType::mtPost, ""},
      {"no length", "GET", "", true, "abcd", TMethodType::mtGet, ""},
      {"zero length", "PUT", "0", true, "abcd", TMethodType::mtPut, ""},
      {"negative length", "HEAD", "-5", true, "abcd", TMethodType::mtHead, ""},
      {"length not a number", "POST", "4x", true, "abcd", TMethodType::mtPost, ""},
      {"hex length", "OPTIONS", "$2", true, "abcd", TMethodType::mtAny, "ab"},
      {"no method", "", "4", true, "abcd", TMethodType::mtAny, "abcd"},
      {"large body", "POST", "200000", true, large, TMethodType::mtPost, large},
  };
  // The large body sits exactly at the bound; one byte more is refused.
  testing::ScopedCgiEnvironment environment;
  environment.Set("KUPEC_BODY_LIMIT", "200000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the case that has no content file would find the body written by the case
    // before it.
    std::filesystem::remove(PathOf("body"));
    if (c.file) Write("body", c.content);
    const std::string profile = Write(
        "request.ini", "[CGI]\nRequest Method=" + c.method + "\nContent Length=" + c.length + "\n");
    TWinCGIXRequest request(profile, PathOf("body"), PathOf("out"));
    EXPECT_EQ(request.MethodKind(), c.method_kind);
    EXPECT_EQ(request.RequestContent(), c.body);
    EXPECT_EQ(request.StringVariable(kContentVariable), c.body);
    // The stream depends on the file alone: it is there even when the length is zero or invalid
    // and nothing gets read from it.
    EXPECT_EQ(request.ContentFileStream() != nullptr, c.file);
  }
  const std::string profile =
      Write("request.ini", "[CGI]\nRequest Method=POST\nContent Length=200001\n");
  // The file left by the last case holds only 200000 bytes, so the refusal rests on the declared
  // length of 200001, and it comes from the constructor.
  EXPECT_THROW(TWinCGIXRequest(profile, PathOf("body"), PathOf("out")), Exception);
}

// The profile promises 8 bytes, yet each way of reading must report an empty input instead of
// raising: the raw read, the text read and the form fields.
TEST_F(WinCGIRequestTest, WithoutAContentFileNothingIsRead) {
  const std::string profile =
      Write("request.ini", "[CGI]\nRequest Method=POST\nContent Length=8\n");
  // A directory is no content file either.
  for (const std::string& content : {PathOf("missing"), directory_}) {
    SCOPED_TRACE(content);
    TWinCGIXRequest request(profile, content, PathOf("out"));
    char buffer[8];
    EXPECT_EQ(request.ReadInput(buffer, sizeof buffer), 0);
    EXPECT_EQ(request.ReadInputText(8), "");
    TStringList fields;
    request.ExtractFormFields(fields);
    EXPECT_EQ(fields.Count(), 0);
  }
}

// The body and the later reads share one position in the content file. Of its 11 bytes the body
// takes 6, ReadInput the next 3, and ReadInputText the last 2 although it asks for 100. After that
// both reads report the end, as 0 or "".
TEST_F(WinCGIRequestTest, ReadsGoOnWhereTheBodyStopped) {
  const std::string profile =
      Write("request.ini", "[CGI]\nRequest Method=POST\nContent Length=6\n");
  Write("body", "a=1&b=2&c=3");
  TWinCGIXRequest request(profile, PathOf("body"), PathOf("out"));
  EXPECT_EQ(request.RequestContent(), "a=1&b=");
  char buffer[3];
  EXPECT_EQ(request.ReadInput(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "2&c");
  EXPECT_EQ(request.ReadInputText(100), "=3");
  EXPECT_EQ(request.ReadInputText(100), "");
  EXPECT_EQ(request.ReadInput(buffer, sizeof buffer), 0);
  EXPECT_EQ(request.TranslatePath("/images"), "");
}

TEST_F(WinCGIRequestTest, FormFieldsComeFromTheContentFile) {
  // 54 is the exact size of the body below, so the last field arrives whole. A smaller number here
  // would cut "kosik".
  const std::string profile =
      Write("request.ini", "[CGI]\nRequest Method=POST\nContent Length=54\n");
  Write("body", "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku");
  TWinCGIXRequest request(profile, PathOf("body"), PathOf("out"));
  TStringList fields;
  request.ExtractFormFields(fields);
  // Plus signs come back as blanks, and the fields keep the order they have in the body.
  EXPECT_EQ(fields.Items(), (std::vector<std::string>{"zbozi=Gun Coolant Mk II", "pocet=2",
                                                      "kosik=Vhodit do kosiku"}));
}

// An empty argument means "not given", and the content file and the output file are decided
// separately, so one can come from its argument while the other comes from "[System]". The length
// of 100 exceeds both bodies, so each is read to its end.
TEST_F(WinCGIRequestTest, ArgumentsWinOverTheSystemSection) {
  Write("arg-body", "from argument");
  Write("sys-body", "from system");
  const std::string profile =
      Write("request.ini", "[System]\nContent File=" + PathOf("sys-body") +
                               "\nOutput File=" + PathOf("sys-out") +
                               "\n[CGI]\nRequest Method=POST\nContent Length=100\n");
  struct Case {
    const char* label;
    std::string content_argument;
    std::string output_argument;
    const char* body;
    const char* output_file;
  };
  const Case cases[] = {
      {"both given", PathOf("arg-body"), PathOf("arg-out"), "from argument", "arg-out"},
      {"content empty", "", PathOf("arg-out"), "from system", "arg-out"},
      {"output empty", PathOf("arg-body"), "", "from argument", "sys-out"},
      {"both empty", "", "", "from system", "sys-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both outputs must be gone before each case, because the check below takes the existence of a
    // file as proof that this request created it.
    std::filesystem::remove(PathOf("arg-out"));
    std::filesystem::remove(PathOf("sys-out"));
    {
      // The inner block destroys the request before the output is read back.
      TWinCGIXRequest request(profile, c.content_argument, c.output_argument);
      EXPECT_EQ(request.RequestContent(), c.body);
      EXPECT_TRUE(request.WriteOutputText("response"));
    }
    const std::string other = std::strcmp(c.output_file, "arg-out") == 0 ? "sys-out" : "arg-out";
    bool exists = false;
    EXPECT_EQ(Read(c.output_file), "response");
    // Only the flag matters here: the output that lost must not even have been created.
    Read(other, &exists);
    EXPECT_FALSE(exists) << other;
  }
}

TEST_F(WinCGIRequestTest, ApplicationTakesItsOutputFileFromTheSameSource) {
  // Deep enough that the whole name is longer than the application's 260 bytes.
  std::string folder = directory_;
  while (folder.size() < 280) folder += "/" + std::string(40, 'd');
  std::filesystem::create_directories(folder);
  const std::string long_output = folder + "/output";
  const std::string profile = Write(
      "request.ini", "[System]\nOutput File=" + long_output + "\n[CGI]\nRequest Method=GET\n");
  struct Case {
    const char* label;
    std::string output_argument;
    std::string output_file;
  };
  const Case cases[] = {
      {"argument given", PathOf("arg-out"), PathOf("arg-out")},
      {"argument empty", "", long_output.substr(0, 260)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TWinCGIFrontEnd front_end(profile, "", c.output_argument);
    TCGIXApplication application(front_end);
    std::unique_ptr<TWebRequest> request = application.CreateRequest();
    EXPECT_EQ(front_end.OutputFile(), c.output_file);
    EXPECT_TRUE(request->WriteOutputText("x"));
  }
  // The request itself read the whole name.
  EXPECT_TRUE(std::filesystem::exists(long_output));
  EXPECT_EQ(ReadOutputFileSetting(profile), long_output.substr(0, 260));
  // A missing profile gives an empty name, not an exception.
  EXPECT_EQ(ReadOutputFileSetting(PathOf("absent.ini")), "");
}

// The output argument points into a folder that does not exist. The usable "[System]" name is no
// fallback, since a given argument wins. The front end's name must stay empty through the failure,
// and WriteErrorPageToFile writes nothing for an empty name.
TEST_F(WinCGIRequestTest, ApplicationKeepsNoOutputFileWhenTheRequestFails) {
  const std::string profile =
      Write("request.ini", "[System]\nOutput File=" + PathOf("sys-out") + "\n");
  TWinCGIFrontEnd front_end(profile, "", PathOf("no-such-folder/out"));
  TCGIXApplication application(front_end);
  EXPECT_EQ(front_end.OutputFile(), "");
  EXPECT_THROW(application.CreateRequest(), EFCreateError);
  EXPECT_EQ(front_end.OutputFile(), "");
}

// The class tells what was tried: a node that exists but will not open gives EFOpenError, and an
// output that had to be created gives EFCreateError. A folder as output falls in the second group.
// With no name at all, the message ends right after its blank.
TEST_F(WinCGIRequestTest, FilesThatCannotBeOpenedOrCreatedRaise) {
  const std::string profile = Write("request.ini", "[CGI]\nRequest Method=GET\n");
  const std::string socket = Socket("socket");
  struct Case {
    const char* label;
    std::string content;
    std::string output;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"content unopenable", socket, PathOf("out"), "EFOpenError", "Cannot open file " + socket},
      {"output unopenable", "", socket, "EFOpenError", "Cannot open file " + socket},
      {"output in a missing folder", "", PathOf("none/out"), "EFCreateError",
       "Cannot create file " + PathOf("none/out")},
      {"output is a folder", "", directory_, "EFCreateError", "Cannot create file " + directory_},
      {"no output name anywhere", "", "", "EFCreateError", "Cannot create file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      TWinCGIXRequest request(profile, c.content, c.output);
      // Reached only if the constructor returns. ADD_FAILURE records that without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const EFileStreamError& error) {
      // EFileStreamError is caught as the common base of both kinds, so the class name is what
      // tells them apart.
      EXPECT_EQ(error.ClassName(), c.kind);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

// The output file is opened without being truncated. "xyz" and "!!" replace bytes 0 to 4 of the
// 16, and "56789ABCDEF" stays behind them. Writing nothing counts as false for text and as 0 for
// bytes.
TEST_F(WinCGIRequestTest, OutputOverwritesFromTheFirstByteAndKeepsTheTail) {
  const std::string profile = Write("request.ini", "[CGI]\nRequest Method=GET\n");
  Write("out", "0123456789ABCDEF");
  {
    TWinCGIXRequest request(profile, "", PathOf("out"));
    EXPECT_FALSE(request.WriteOutputText(""));
    EXPECT_TRUE(request.WriteOutputText("xyz"));
    EXPECT_EQ(request.WriteOutput("!!", 2), 2);
    EXPECT_EQ(request.WriteOutput("??", 0), 0);
  }
  EXPECT_EQ(Read("out"), "xyz!!56789ABCDEF");

  {
    TWinCGIXRequest request(profile, "", PathOf("new-out"));
    EXPECT_TRUE(request.WriteOutputText("fresh"));
  }
  EXPECT_EQ(Read("new-out"), "fresh");
}

TEST_F(WinCGIRequestTest, ErrorPageGoesIntoTheOutputFileFromItsFirstByte) {
  const std::string page = ErrorPage("EConvertError", "x");
  const std::string expected = ErrorPageHeader("x", page.size()) + page;
  const std::string tail = "TAIL-OF-AN-EARLIER-LONGER-RESPONSE";
  // The old content is longer than the new page by exactly the tail, so the result shows both that
  // writing starts at byte 0 and that nothing after the page is touched.
  Write("longer", std::string(expected.size(), '-') + tail);
  WriteErrorPageToFile("EConvertError", "x", PathOf("longer"));
  EXPECT_EQ(Read("longer"), expected + tail);

  // The same call creates the file when it does not exist yet.
  WriteErrorPageToFile("EConvertError", "x", PathOf("created"));
  EXPECT_EQ(Read("created"), expected);

  // With no output file known the page goes nowhere: no file appears.
  const auto before = std::distance(std::filesystem::directory_iterator(directory_),
                                    std::filesystem::directory_iterator());
  // Counting directory entries before and after catches a file of any name, which checking a
  // single path would not.
  WriteErrorPageToFile("EFCreateError", "Cannot create file ", "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                          std::filesystem::directory_iterator()),
            before);
}

}  // namespace
}  // namespace kupec
