/*
 * Drives TCGIXRequest through the process environment and through descriptors 0 and 1, the way a
 * web server would hand it a request. The order inside a test matters: CONTENT_LENGTH,
 * KUPEC_BODY_LIMIT and the standard input feed have to be in place before the request is
 * constructed, because the constructor reads the body and raises the errors about its size.
 * Variables, in contrast, are looked up on every call, so one request can serve a whole table of
 * environments set up after it. Table-driven tests open a nested environment for each case, so
 * that no variable carries over to the next.
 */
#include "gateway/cgi_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/exceptions.h"
#include "tests/support/sanitizer.h"
#include "tests/support/standard_streams.h"
#include "web/request_variables.h"

namespace kupec {
namespace {

using testing::kAddressSanitizer;
using testing::ScopedCgiEnvironment;
using testing::StandardInputFeed;
using testing::StandardOutputCapture;

// Every test starts from an environment without CGI variables and an empty
// standard input, so nothing of the machine running the tests leaks in.
class CgiRequestTest : public ::testing::Test {
 protected:
  ScopedCgiEnvironment environment_;
};

// Swaps fd `fd` for /dev/null opened the wrong way round, so every read or
// write on it fails.
class BrokenDescriptor {
 public:
  // The duplicate in saved_ keeps the real stream open while fd_ points elsewhere; without it the
  // destructor would have nothing to put back.
  BrokenDescriptor(int fd, int flags) : fd_(fd), saved_(::dup(fd)) {
    // The caller picks the flags against the direction of use: O_WRONLY for descriptor 0 makes
    // reads fail, O_RDONLY for descriptor 1 makes writes fail. After dup2, fd_ refers to /dev/null
    // on its own, so the first descriptor can be closed at once.
    int broken = ::open("/dev/null", flags);
    ::dup2(broken, fd_);
    ::close(broken);
  }
  // dup2 closes the /dev/null copy on fd_ as it restores the stream. The test must therefore let
  // this object go before anything else needs the descriptor again.
  ~BrokenDescriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// Only letter case is forgiven. A space on either side, a missing or extra letter, or a zero in
// place of the O gives mtAny, the same answer as for an unset variable or a method outside the
// four.
TEST_F(CgiRequestTest, MethodKindComparesTheFourNamesIgnoringLetterCase) {
  struct MethodCase {
    const char* method;  // nullptr: unset
    TMethodType kind;
  };
  const MethodCase cases[] = {
      {"GET", TMethodType::mtGet},     {"get", TMethodType::mtGet},
      {"gEt", TMethodType::mtGet},     {"PUT", TMethodType::mtPut},
      {"put", TMethodType::mtPut},     {"POST", TMethodType::mtPost},
      {"post", TMethodType::mtPost},   {"Post", TMethodType::mtPost},
      {"HEAD", TMethodType::mtHead},   {"head", TMethodType::mtHead},
      {"OPTIONS", TMethodType::mtAny}, {"", TMethodType::mtAny},
      {nullptr, TMethodType::mtAny},   {" GET", TMethodType::mtAny},
      {"GET ", TMethodType::mtAny},    {"GETS", TMethodType::mtAny},
      {"GE", TMethodType::mtAny},      {"P0ST", TMethodType::mtAny},
      {"DELETE", TMethodType::mtAny},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method ? c.method : "(unset)");
    ScopedCgiEnvironment environment;
    if (c.method) environment.Set("REQUEST_METHOD", c.method);
    StandardInputFeed input("");
    TCGIXRequest request;
    EXPECT_EQ(request.MethodKind(), c.kind);
    // The free function takes the text directly and must agree with the member, with empty text
    // standing in for the unset variable.
    EXPECT_EQ(MethodTypeOf(c.method ? c.method : ""), c.kind);
  }
}

// Fixes the position of each name in the table, since callers address variables by number. Index
// 25 has no variable name, and the table holds empty text there.
TEST_F(CgiRequestTest, EachVariableIsLookedUpUnderItsOwnName) {
  const char* names[29] = {
      "REQUEST_METHOD",
      "SERVER_PROTOCOL",
      "URL",
      "QUERY_STRING",
      "PATH_INFO",
      "PATH_TRANSLATED",
      "HTTP_CACHE_CONTROL",
      "HTTP_DATE",
      "HTTP_ACCEPT",
      "HTTP_FROM",
      "HTTP_HOST",
      "HTTP_IF_MODIFIED_SINCE",
      "HTTP_REFERER",
      "HTTP_USER_AGENT",
      "HTTP_CONTENT_ENCODING",
      "HTTP_CONTENT_TYPE",
      "HTTP_CONTENT_LENGTH",
      "HTTP_CONTENT_VERSION",
      "HTTP_DERIVED_FROM",
      "HTTP_EXPIRES",
      "HTTP_TITLE",
      "REMOTE_ADDR",
      "REMOTE_HOST",
      "SCRIPT_NAME",
      "SERVER_PORT",
      nullptr,
      "HTTP_CONNECTION",
      "HTTP_COOKIE",
      "HTTP_AUTHORIZATION",
  };
  StandardInputFeed input("");
  TCGIXRequest request;
  for (int index = 0; index < 29; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(CGIVariableNames[static_cast<size_t>(index)], names[index] ? names[index] : "");
    if (names[index] == nullptr) continue;
    ScopedCgiEnvironment environment;
    const std::string value = "value of " + std::to_string(index);
    environment.Set(names[index], value);
    // Reading all the other indexes as well catches an entry that picks up a neighbour's variable.
    // The content index is left out because it yields the request body and not a variable.
    for (int other = 0; other < 29; ++other) {
      if (other == kContentVariable) continue;
      EXPECT_EQ(request.StringVariable(other), other == index ? value : "") << "index " << other;
    }
  }
}

// An HTTP_ variable that is unset or empty is looked up again without its first five characters,
// so HTTP_HOST falls back to HOST. A value under the full name wins: with HTTP_CONTENT_LENGTH at 3
// and CONTENT_LENGTH at 54 the result is 3.
TEST_F(CgiRequestTest, HttpNamesFallBackToTheNameWithoutThePrefix) {
  struct FallbackCase {
    int index;
    // Pairs to set before the lookup. Each case needs at least one, because the trace message
    // reads set[0].
    std::vector<std::pair<std::string, std::string>> set;
    std::string expected;
  };
  const FallbackCase cases[] = {
      {10, {{"HOST", "shop.test"}}, "shop.test"},
      {10, {{"HTTP_HOST", ""}, {"HOST", "shop.test"}}, "shop.test"},
      {10, {{"HTTP_HOST", "first.test"}, {"HOST", "shop.test"}}, "first.test"},
      {10, {{"HTTP_HOST", ""}, {"HOST", ""}}, ""},
      {15,
       {{"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
       "application/x-www-form-urlencoded"},
      {16, {{"CONTENT_LENGTH", "54"}}, "54"},
      {16, {{"HTTP_CONTENT_LENGTH", "3"}, {"CONTENT_LENGTH", "54"}}, "3"},
      {13, {{"USER_AGENT", "agent"}}, "agent"},
      {28, {{"AUTHORIZATION", "Basic x"}}, "Basic x"},
      // Names without the prefix have no fallback: cutting five bytes off
      // REQUEST_METHOD, SERVER_PROTOCOL or REMOTE_ADDR must find nothing.
      {0, {{"EST_METHOD", "GET"}}, ""},
      {1, {{"R_PROTOCOL", "HTTP/1.0"}}, ""},
      {21, {{"E_ADDR", "10.0.0.1"}}, ""},
      {4, {{"INFO", "/x"}, {"_INFO", "/x"}}, ""},
  };
  StandardInputFeed input("");
  TCGIXRequest request;
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << ", " << c.set[0].first);
    ScopedCgiEnvironment environment;
    for (const auto& [name, value] : c.set) environment.Set(name, value);
    EXPECT_EQ(request.StringVariable(c.index), c.expected);
  }
}

// Both spellings of the short name are set, so a prefix test that ignored case would show up as
// "fallback" for http_X_SHOP and as "small" for Http_x_shop.
TEST_F(CgiRequestTest, HeaderFieldFallsBackOnlyForTheUpperCasePrefix) {
  StandardInputFeed input("");
  TCGIXRequest request;
  environment_.Set("X_SHOP", "fallback");
  environment_.Set("x_shop", "small");
  EXPECT_EQ(request.HeaderField("HTTP_X_SHOP"), "fallback");
  EXPECT_EQ(request.HeaderField("http_X_SHOP"), "");
  EXPECT_EQ(request.HeaderField("Http_x_shop"), "");
  EXPECT_EQ(request.HeaderField("X_SHOP"), "fallback");
  // Cutting the prefix off leaves an empty name, which has to give empty text like the empty name
  // below.
  EXPECT_EQ(request.HeaderField("HTTP_"), "");
  EXPECT_EQ(request.HeaderField(""), "");
  // Each call looks up afresh.
  environment_.Set("HTTP_X_SHOP", "direct");
  // X_SHOP is still set here, so this also shows the full name taking precedence over the
  // fallback.
  EXPECT_EQ(request.HeaderField("HTTP_X_SHOP"), "direct");
}

// 29 is the first index past the table, and the INT_MAX and INT_MIN cases catch range checks that
// overflow. The length and the date are set so that a stray read of a real entry would give
// something other than -1.
TEST_F(CgiRequestTest, IndexesOutsideTheTableGiveEmptyTextAndMinusOne) {
  environment_.Set("CONTENT_LENGTH", "5");
  environment_.Set("HTTP_DATE", "Sun, 06 Nov 1994 08:49:37 GMT");
  StandardInputFeed input("a=1&b");
  TCGIXRequest request;
  for (int index : {29, 30, -1, 1000, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(request.StringVariable(index), "");
    EXPECT_EQ(request.IntegerVariable(index), -1);
    EXPECT_EQ(request.DateVariable(index), -1);
  }
  // The announced 5 bytes match the body exactly, so the valid content index still answers after
  // all the refused ones.
  EXPECT_EQ(request.StringVariable(kContentVariable), "a=1&b");
}

TEST_F(CgiRequestTest, LongValuesNeverOverrunTheLookup) {
  StandardInputFeed input("");
  TCGIXRequest request;
  for (size_t length : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{100 * 1024}}) {
    SCOPED_TRACE(length);
    std::string value(length, 'a');
    // A capital at every seventh byte (A at 0, H at 7, O at 14) breaks up the run of equal
    // letters, so a result copied from a wrong offset fails the prefix check.
    for (size_t i = 0; i < length; i += 7) value[i] = static_cast<char>('A' + i % 26);
    ScopedCgiEnvironment environment;
    environment.Set("HTTP_USER_AGENT", value);
    // Set without the prefix so that index 12 takes the long value through the fallback lookup,
    // while index 13 takes it directly.
    environment.Set("REFERER", value);
    for (int index : {13, 12}) {
      std::string got = request.StringVariable(index);
      EXPECT_TRUE(value.starts_with(got)) << "not a prefix of the value, index " << index;
      // Up to 4095 bytes the whole value comes through.
      if (length <= 4095) {
        EXPECT_EQ(got.size(), length);
      }
    }
  }
}

// Leading spaces, a sign and the hexadecimal prefixes $, x and 0x are accepted: $36 is 3 * 16 + 6
// = 54. Anything after the digits, even one space or tab, spoils the value, as does 2147483648,
// one past the int32_t maximum. Since -1 marks failure, a caller cannot tell it from a variable
// that really says -1.
TEST_F(CgiRequestTest, IntegerVariableReadsTheIntegerTextOrGivesMinusOne) {
  struct IntegerCase {
    const char* text;  // nullptr: unset
    int32_t value;
  };
  const IntegerCase cases[] = {
      {"54", 54},         {" 54", 54},
      {"   54", 54},      {"54 ", -1},
      {"$36", 54},        {"0x36", 54},
      {"x36", 54},        {"0X36", 54},
      {"", -1},           {nullptr, -1},
      {"-3", -3},         {"+7", 7},
      {"abc", -1},        {"2147483647", INT32_MAX},
      {"2147483648", -1}, {"5 4", -1},
      {"54\t", -1},
  };
  StandardInputFeed input("");
  TCGIXRequest request;
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    ScopedCgiEnvironment environment;
    if (c.text) environment.Set("CONTENT_LENGTH", c.text);
    EXPECT_EQ(request.IntegerVariable(kContentLengthVariable), c.value);
  }
}

// An unset or empty date gives -1, but text that is present and malformed raises EConvertError, so
// callers have to be ready for both.
TEST_F(CgiRequestTest, DateVariableReadsHttpDatesAndPassesTheirErrorsOn) {
  StandardInputFeed input("");
  TCGIXRequest request;
  EXPECT_EQ(request.DateVariable(7), -1);
  environment_.Set("HTTP_DATE", "");
  EXPECT_EQ(request.DateVariable(7), -1);
  environment_.Set("HTTP_DATE", "Fri, 05 Mar 2027 12:00:00 GMT");
  // Dates count days, with the time as a fraction: 5 March 2027 is day 46451 and noon adds 0.5.
  EXPECT_DOUBLE_EQ(request.DateVariable(7), 46451.5);
  environment_.Set("IF_MODIFIED_SINCE", "Sunday, 06-Nov-94 08:49:37 GMT");
  // Index 11 is reached through its fallback name, and the two-digit year 94 is read as 1994. The
  // time is 31777 seconds of the day's 86400.
  EXPECT_DOUBLE_EQ(request.DateVariable(11), 34644 + (8 * 3600 + 49 * 60 + 37) / 86400.0);

  struct ErrorCase {
    const char* text;
    const char* message;
  };
  // One error from each stage: a day February lacks, a minute above 59, and a word where a number
  // belongs. The messages are compared in full, so rewording them breaks this test.
  const ErrorCase errors[] = {
      {"Fri, 31 Feb 2027 12:00:00 GMT", "Invalid argument to date encode"},
      {"Fri, 05 Mar 2027 12:61:00 GMT", "Invalid argument to time encode"},
      {"Fri, 05 Mar 2027 noon", "'noon' is not a valid integer value"},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.text);
    environment_.Set("HTTP_EXPIRES", c.text);
    try {
      request.DateVariable(19);
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

// A length that is missing, zero, negative or unreadable counts as no body. "54 " belongs here
// because IntegerVariable turns its trailing space into -1.
TEST_F(CgiRequestTest, NoUsableLengthReadsNothingFromStandardInput) {
  const char* lengths[] = {nullptr, "", "0", "-1", "abc", "54 "};
  for (const char* length : lengths) {
    SCOPED_TRACE(length ? length : "(unset)");
    ScopedCgiEnvironment environment;
    environment.Set("REQUEST_METHOD", "GET");
    if (length) environment.Set("CONTENT_LENGTH", length);
    StandardInputFeed input("a=1&b=2");
    TCGIXRequest request;
    EXPECT_EQ(request.StringVariable(kContentVariable), "");
    TStringList list;
    request.ExtractFormFields(list);
    EXPECT_EQ(list.Count(), 0);
    // The input must be untouched, not merely ignored: a read without a known length could block
    // on a server that keeps the pipe open.
    EXPECT_EQ(input.Rest(), "a=1&b=2");
  }
}

TEST_F(CgiRequestTest, BodyIsReadWholeHoweverThePipeDeliversIt) {
  std::string body = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku";
  // The explicit size of 6 keeps the leading zero byte; built from the bare literal, the string
  // would end before it. These bytes show that the body is neither cut at a zero nor changed at
  // line ends.
  body += std::string("\0\x9A\xED\xFF\r\n", 6);
  const std::string length = std::to_string(body.size());
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{16}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    ScopedCgiEnvironment environment;
    environment.Set("REQUEST_METHOD", "POST");
    environment.Set("CONTENT_LENGTH", length);
    // The writer keeps its end open: the read must stop at the announced
    // length and not wait for the end of input.
    StandardInputFeed input(body, piece, /*hold_open=*/true);
    TCGIXRequest request;
    EXPECT_EQ(request.StringVariable(kContentVariable), body);
    EXPECT_EQ(request.RequestContent(), body);
    EXPECT_FALSE(input.HeldTooLong());
  }
}

TEST_F(CgiRequestTest, LargeBodyInPiecesArrivesWhole) {
  std::string body;
  // Fields grow from 5 to 9 bytes as the counter gains digits, so the body passes 300000 by less
  // than one field and ends at 300002 bytes, within the limit of 300010 set below.
  for (int i = 0; body.size() < 300000; ++i) body += "f" + std::to_string(i) + "=" + "x&";
  environment_.Set("KUPEC_BODY_LIMIT", "300010");  // a body this long needs a higher bound
  environment_.Set("REQUEST_METHOD", "POST");
  environment_.Set("CONTENT_LENGTH", std::to_string(body.size()));
  StandardInputFeed input(body, 4093);
  TCGIXRequest request;
  EXPECT_EQ(request.RequestContent().size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300 KB.
  EXPECT_TRUE(request.RequestContent() == body);
}

// The announced length is an upper bound. With 6 announced and 9 bytes delivered, the last three
// stay in the input; with 100 announced and 3 delivered, the body is those 3 bytes and no error is
// raised.
TEST_F(CgiRequestTest, ReadStopsAtTheAnnouncedLengthOrAtTheEndOfInput) {
  struct LengthCase {
    const char* length_name;
    const char* length;
    std::string delivered;
    std::string content;
    std::string rest;
  };
  const LengthCase cases[] = {
      {"CONTENT_LENGTH", "6", "abcdefXYZ", "abcdef", "XYZ"},
      {"CONTENT_LENGTH", " 6", "abcdefXYZ", "abcdef", "XYZ"},
      {"CONTENT_LENGTH", "$6", "abcdefXYZ", "abcdef", "XYZ"},
      {"HTTP_CONTENT_LENGTH", "3", "abcdefXYZ", "abc", "defXYZ"},
      {"CONTENT_LENGTH", "100", "a=1", "a=1", ""},
      {"CONTENT_LENGTH", "1", "a=1", "a", "=1"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length_name << "=" << c.length);
    for (size_t piece : {size_t{0}, size_t{1}}) {
      ScopedCgiEnvironment environment;
      // For the CONTENT_LENGTH cases the next call overwrites this value. For the
      // HTTP_CONTENT_LENGTH case both remain set, and the shorter length 3 must win.
      environment.Set("CONTENT_LENGTH", "6");  // HTTP_CONTENT_LENGTH takes precedence
      environment.Set(c.length_name, c.length);
      StandardInputFeed input(c.delivered, piece);
      TCGIXRequest request;
      EXPECT_EQ(request.StringVariable(kContentVariable), c.content) << "piece " << piece;
      EXPECT_EQ(input.Rest(), c.rest) << "piece " << piece;
    }
  }
}

// Bytes of address space the process has mapped now.
size_t MappedBytes() {
  // The first number in statm is the total program size in pages. If it cannot be read, pages
  // stays 0 and so does the result.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs in a child process whose address space may grow by 256 MB at most: a
// buffer sized by the announced two billion bytes cannot be had there. Exit
// code 0 when the short body came through whole.
int ReadShortBodyUnderHugeLength() {
  ScopedCgiEnvironment environment;
  environment.Set("REQUEST_METHOD", "POST");
  environment.Set("CONTENT_LENGTH", "2000000000");
  // An operator may raise the body bound that far; memory still follows
  // the bytes that arrive.
  environment.Set("KUPEC_BODY_LIMIT", "2000000000");
  // AddressSanitizer reserves a vast shadow region of address space, so a limit of this kind
  // cannot be used with it. In that build the test checks only the content.
  if (!kAddressSanitizer) {
    // The limit counts everything already mapped, so the 256 MB are added to the current size and
    // not taken as a total.
    rlim_t limit = MappedBytes() + (rlim_t{256} << 20);
    rlimit address_space{limit, limit};
    ::setrlimit(RLIMIT_AS, &address_space);
  }
  StandardInputFeed input("a=1&b=2", 3);
  try {
    TCGIXRequest request;
    TStringList list;
    request.ExtractFormFields(list);
    // Exit code 1 means that the body or the field count was wrong, and 2 that something was
    // thrown, including a failed allocation.
    return request.RequestContent() == "a=1&b=2" && list.Count() == 2 ? 0 : 1;
  } catch (...) {
    return 2;
  }
}

TEST_F(CgiRequestTest, HugeAnnouncedLengthWithAShortBodyAllocatesOnlyWhatArrives) {
  // The statement runs in a child process, which keeps the lowered address space limit away from
  // the other tests. _Exit passes the result on without running exit handlers there.
  EXPECT_EXIT(std::_Exit(ReadShortBodyUnderHugeLength()), ::testing::ExitedWithCode(0), "");
}

// The bound is inclusive: by default 16384 bytes are read and 16385 are refused. The refusal comes
// from the constructor, so no request object exists afterwards.
TEST_F(CgiRequestTest, BodyUpToTheBoundIsReadAndALongerOneIsRefusedAndDropped) {
  struct BoundCase {
    const char* limit;  // KUPEC_BODY_LIMIT, or nothing for the default
    size_t length;
    bool refused;
  };
  const BoundCase cases[] = {
      {nullptr, 16384, false}, {nullptr, 16385, true}, {"10", 10, false},
      {"10", 11, true},        {"1", 1, false},        {"1", 2, true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.limit ? c.limit : "default") << ", " << c.length);
    ScopedCgiEnvironment environment;
    if (c.limit) environment.Set("KUPEC_BODY_LIMIT", c.limit);
    environment.Set("REQUEST_METHOD", "POST");
    environment.Set("CONTENT_LENGTH", std::to_string(c.length));
    const std::string body(c.length, 'a');
    StandardInputFeed input(body, 0);
    if (!c.refused) {
      TCGIXRequest request;
      EXPECT_EQ(request.RequestContent(), body);
      continue;
    }
    try {
      TCGIXRequest request;
      ADD_FAILURE() << "read";
    } catch (const Exception& error) {
      // The exact class is checked because catching by base reference would also accept a derived
      // error such as EConvertError.
      EXPECT_STREQ(error.ClassName(), "Exception");
      const std::string limit = c.limit ? c.limit : "16384";
      EXPECT_EQ(error.Message(), "The request body of " + std::to_string(c.length) +
                                     " bytes is longer than the limit of " + limit +
                                     " bytes (KUPEC_BODY_LIMIT)");
    }
    // Read to its end and dropped, so that the server writing it never
    // meets a closed pipe.
    EXPECT_EQ(input.Rest(), "");
  }
}

TEST_F(CgiRequestTest, AMalformedBoundIsTheOperatorsErrorNamedOnThePage) {
  // The setting is parsed more strictly than a content length: " 10" and "$10" are refused here
  // although both forms are accepted there. The last two values are one above the maximum and too
  // large for 64 bits.
  for (const char* limit :
       {"0", "-5", "1k", " 10", "$10", "4611686018427387905", "99999999999999999999"}) {
    SCOPED_TRACE(limit);
    ScopedCgiEnvironment environment;
    environment.Set("KUPEC_BODY_LIMIT", limit);
    environment.Set("REQUEST_METHOD", "POST");
    environment.Set("CONTENT_LENGTH", "3");
    StandardInputFeed input("a=1", 0);
    try {
      TCGIXRequest request;
      ADD_FAILURE() << "read";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), std::string("The setting KUPEC_BODY_LIMIT='") + limit +
                                     "' is no whole number from 1 to 4611686018427387904");
    }
  }
  // The largest accepted bound must work and not overflow in later arithmetic. No REQUEST_METHOD
  // is set, so this also shows that the length alone decides whether a body is read.
  ScopedCgiEnvironment environment;
  environment.Set("KUPEC_BODY_LIMIT", "4611686018427387904");
  environment.Set("CONTENT_LENGTH", "3");
  StandardInputFeed input("a=1", 0);
  EXPECT_EQ(TCGIXRequest().RequestContent(), "a=1");
}

TEST_F(CgiRequestTest, ReadInputAndReadInputTextReadFromStandardInput) {
  StandardInputFeed input("abcdefghij");
  TCGIXRequest request;  // no length: nothing read yet
  // Counts of zero and below consume nothing, which is why the following read still starts at "a".
  EXPECT_EQ(request.ReadInputText(0), "");
  EXPECT_EQ(request.ReadInputText(-4), "");
  EXPECT_EQ(request.ReadInputText(3), "abc");
  char buffer[16] = {};
  EXPECT_EQ(request.ReadInput(buffer, 0), 0);
  // ReadInput may deliver fewer bytes than asked for, so the checks follow n. If n were 2, the
  // buffer would hold "de" and "fghij" would remain.
  long n = request.ReadInput(buffer, 4);
  // These are ASSERTs because a result of -1 would turn into a huge size in the casts below.
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 4);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), std::string("defg").substr(0, n));
  EXPECT_EQ(input.Rest(), std::string("defghij").substr(static_cast<size_t>(n)));
  // Rest has drained the input, so the read meets its end and gives empty text.
  EXPECT_EQ(request.ReadInputText(5), "");  // end of input
}

TEST_F(CgiRequestTest, FailedReadGivesMinusOneOrEmptyTextAndRaisesNothing) {
  StandardInputFeed input("");
  TCGIXRequest request;
  // Declared after the request, whose constructor must not meet the broken descriptor, and
  // destroyed before the feed, which gets the real descriptor 0 back.
  BrokenDescriptor broken(0, O_WRONLY);
  char buffer[8];
  // A failed read is -1, distinct from the 0 returned for a request of no bytes. ReadInputText has
  // no such distinction and gives empty text for both.
  EXPECT_EQ(request.ReadInput(buffer, 8), -1);
  EXPECT_EQ(request.ReadInputText(8), "");
}

TEST_F(CgiRequestTest, WritesGoToStandardOutputByteForByte) {
  StandardInputFeed input("");
  TCGIXRequest request;
  // The size of 21 covers the zero byte near the end, so text written only up to a terminator
  // would come out short.
  const std::string text("Status: 200 OK\r\n\r\n\0\x9A\n", 21);
  StandardOutputCapture output;
  // Results are kept in variables and checked after Finish, because a failure message printed
  // during the capture would land in the captured bytes.
  bool empty_written = request.WriteOutputText("");
  bool text_written = request.WriteOutputText(text);
  long zero = request.WriteOutput("xyz", 0);
  // Only the count decides what is written, so the exclamation mark must not appear in the output.
  long count = request.WriteOutput("xyz!", 3);
  std::string bytes = output.Finish();
  // Writing empty text reports false, just as a failed write does, so false alone does not prove
  // an error.
  EXPECT_FALSE(empty_written);
  EXPECT_TRUE(text_written);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(bytes, text + "xyz");
}

TEST_F(CgiRequestTest, FailedWriteGivesMinusOneOrFalseAndRaisesNothing) {
  StandardInputFeed input("");
  TCGIXRequest request;
  long count;
  bool written;
  {
    // The inner scope restores standard output before the checks, so that their failure messages
    // can still be printed.
    BrokenDescriptor broken(1, O_RDONLY);
    count = request.WriteOutput("abc", 3);
    written = request.WriteOutputText("abc");
  }
  EXPECT_EQ(count, -1);
  EXPECT_FALSE(written);
}

// No path is mapped to a file here: a real path gives the same empty text as an empty one.
TEST_F(CgiRequestTest, TranslatePathGivesEmptyText) {
  StandardInputFeed input("");
  TCGIXRequest request;
  EXPECT_EQ(request.TranslatePath("/VhoditDoKosiku"), "");
  EXPECT_EQ(request.TranslatePath(""), "");
}

}  // namespace
}  // namespace kupec
