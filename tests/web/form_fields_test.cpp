/*
 * Checks how a url-encoded body becomes a list of fields, first through SplitFormFields alone and
 * then through ExtractFormFields on a request. The splitter tests run tables of bodies and compare
 * the entries or the error text. The request tests give a ScriptedRequest a content length and a
 * stored body; its queue supplies late input and its record shows how many bytes were asked for.
 * The last test repeats the extraction with a TCGIXRequest fed through the environment and
 * standard input.
 */
#include "web/form_fields.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gateway/cgi_request.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "tests/support/standard_streams.h"

namespace kupec {
namespace {

using namespace std::string_view_literals;

struct SplitCase {
  std::string_view body;
  std::vector<std::string> entries;
};

// SplitFormFields appends, so a new list per call keeps one case's entries out of the next. An
// EConvertError passes through and the partial list is lost with it.
std::vector<std::string> Split(std::string_view body) {
  TStringList list;
  SplitFormFields(body, list);
  return list.Items();
}

// The position of the quote decides the last two rows. In "x&y"z&b it opens the field, so the
// quotes are dropped and the scan resumes at z. In a="x"y&b=1 it comes later, so the quotes stay
// and the byte after the closing one, y, is consumed as a separator.
TEST(FormFields, SplitsAndDecodesEveryWorkedBody) {
  const SplitCase cases[] = {
      {"zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku",
       {"zbozi=Gun Coolant Mk II", "pocet=2", "kosik=Vhodit do kosiku"}},
      {"0000=yes&0002=yes&vyhod=Vyhodit+z+ko%9A%EDku",
       {"0000=yes", "0002=yes", "vyhod=Vyhodit z ko\x9A\xEDku"}},
      {"a=1&&b=2", {"a=1", "b=2"}},
      {"x=%41%4a%%+", {"x=AJ% "}},
      {"a=1\r\nb=2", {"a=1", "b=2"}},
      {"a=\"x&y\"&b=1", {"a=\"x&y\"", "b=1"}},
      {"\"x&y\"z&b", {"x&y", "z", "b"}},
      {"a=\"x\"y&b=1", {"a=\"x\"", "b=1"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(Split(c.body), c.entries);
  }
}

// The zero byte is looked for before decoding, so a raw one cuts the body while %00 puts one into
// an entry. Escapes are read from the left: %%%41%% is taken as %%, %41, %% and gives %A%.
TEST(FormFields, HandlesTheEdgesOfTheScan) {
  const SplitCase cases[] = {
      {"", {}},
      {"&", {}},
      {"&&&", {}},
      {"\r\n\r\n", {}},
      {"=", {"="}},
      {"a", {"a"}},
      {"a b=1", {"a b=1"}},
      {" a = 1 ", {" a = 1 "}},
      // A zero byte ends the scan; nothing after it counts.
      {"a=1\0b=2"sv, {"a=1"}},
      {"\0a=1"sv, {}},
      {"a=1&b=\0%zz"sv, {"a=1", "b="}},
      // Line ends split like "&" and are passed over before a field.
      {"\r\n\r\na=1\r\n\r\nb=2\n", {"a=1", "b=2"}},
      {"a=1\rb=2\nc=3", {"a=1", "b=2", "c=3"}},
      // Quoted fields and quoted stretches.
      {"\"x\"", {"x"}},
      {"\"\"&a", {"a"}},
      {"\"a\r\nb\"", {"a\r\nb"}},
      {"a=\"x\"", {"a=\"x\""}},
      {"a=\"x\"\r\nb", {"a=\"x\"", "b"}},
      {"a=\"x\"&&b", {"a=\"x\"", "b"}},
      {"a=\"x\"yz&b", {"a=\"x\"", "z", "b"}},
      {"a=\"1+1\"&b", {"a=\"1 1\"", "b"}},
      // Decoding happens after the split.
      {"a=%26b&c=%3D", {"a=&b", "c=="}},
      {"a=%0D%0A", {"a=\r\n"}},
      {"a=%00b"sv, {std::string("a=\0b"sv)}},
      {"a=%F8%e9%Aa", {"a=\xF8\xE9\xAA"}},
      {"a=%%%41%%", {"a=%A%"}},
      {"a=++", {"a=  "}},
      {"z=\xE8\x9A\xFF", {"z=\xE8\x9A\xFF"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(Split(c.body), c.entries);
  }
}

TEST(FormFields, UnclosedQuoteStopsAtTheEndOfTheBody) {
  // What the last field holds is open; it may hold nothing but body bytes.
  const std::string_view bodies[] = {"b=2&a=\"x&y", "b=2&\"x&y", "b=2&a=\"", "b=2&\""};
  for (std::string_view body : bodies) {
    SCOPED_TRACE(std::string(body));
    std::vector<std::string> entries = Split(body);
    // Ends the test here when nothing came back, because entries[0] on an empty vector is
    // undefined.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], "b=2");
    for (const std::string& entry : entries) {
      // A substring search is enough because these bodies hold no "+" or "%", so decoding leaves
      // their bytes as they are.
      EXPECT_NE(body.find(entry), std::string_view::npos) << entry;
    }
  }
}

struct BadEscapeCase {
  std::string_view body;
  const char* message;
};

// The message shows what follows the "%" within the field, two bytes at most. In a=%4&1 the field
// ends at "&", so $4 is reported; inside the quotes of "a=%x&y" the "&" is an ordinary byte, so
// $x& is.
TEST(FormFields, BadEscapeRaisesConvertErrorNamingTheTwoBytes) {
  const BadEscapeCase cases[] = {
      {"a=%zz", "'$zz' is not a valid integer value"},
      {"pocet=1&a=%zz&b=2", "'$zz' is not a valid integer value"},
      {"a=%g1", "'$g1' is not a valid integer value"},
      {"a=%1g", "'$1g' is not a valid integer value"},
      {"a=% 1", "'$ 1' is not a valid integer value"},
      {"a=%-1", "'$-1' is not a valid integer value"},
      {"\"a=%x&y\"", "'$x&' is not a valid integer value"},
      // Fewer than two bytes left in the field: never read past it. The
      // bytes after the zero byte or the terminator must not complete it.
      {"%", "'$' is not a valid integer value"},
      {"%4", "'$4' is not a valid integer value"},
      {"a=%4\0"
       "1"sv,
       "'$4' is not a valid integer value"},
      {"a=%4&1", "'$4' is not a valid integer value"},
      {"a=%\r41", "'$' is not a valid integer value"},
  };
  for (const BadEscapeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.body)));
    TStringList list;
    try {
      SplitFormFields(c.body, list);
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.Message(), c.message);
      EXPECT_STREQ(error.ClassName(), "EConvertError");
    }
  }
}

// A request with variables of the test's choosing; every further read of the
// body is recorded and answered from a queue.
class ScriptedRequest : public TWebRequest {
 public:
  std::map<int, std::string> variables;
  std::deque<std::string> pending_input;
  std::vector<long> reads;
  std::map<std::string, std::string, std::less<>> settings;

  // Reads the map and not the process environment, so a limit set where the tests run cannot
  // change these results. An empty text makes LimitFromText use the default.
  std::string Setting(std::string_view name) override {
    auto found = settings.find(name);
    return found == settings.end() ? std::string() : found->second;
  }

  std::string StringVariable(int index) override {
    auto found = variables.find(index);
    return found == variables.end() ? std::string() : found->second;
  }
  TDateTime DateVariable(int) override { return -1; }
  // A missing or unreadable number becomes -1, which ExtractFormFields treats like a length of 0:
  // it returns at once.
  int32_t IntegerVariable(int index) override {
    int32_t value = -1;
    return TryStrToInt(StringVariable(index), value) ? value : -1;
  }
  long ReadInput(char*, long) override { return -1; }
  // Replaces the base version, so neither ReadInput nor the body limit takes part. A call uses up
  // one queue entry, if there is one; what exceeds count is dropped, not kept for the next call.
  std::string ReadInputText(long count) override {
    reads.push_back(count);
    if (pending_input.empty()) return {};
    std::string piece = pending_input.front().substr(0, static_cast<size_t>(count));
    pending_input.pop_front();
    return piece;
  }
  std::string TranslatePath(std::string_view) override { return {}; }
  long WriteOutput(const char*, long) override { return -1; }
  bool WriteOutputText(std::string_view) override { return false; }
  std::string HeaderField(std::string_view) override { return {}; }
};

// The fields are counted after the split and refused only above the limit, so a limit of 3 accepts
// 3 fields and refuses 4.
TEST(ExtractFormFields, FieldsUpToTheBoundAreKeptAndOneMoreIsRefused) {
  struct BoundCase {
    const char* limit;  // KUPEC_FIELD_LIMIT, or nothing for the default
    int fields;
    bool refused;
  };
  const BoundCase cases[] = {
      {nullptr, 1024, false},
      {nullptr, 1025, true},
      {"3", 3, false},
      {"3", 4, true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.limit ? c.limit : "default") << ", " << c.fields);
    ScriptedRequest request;
    if (c.limit) request.settings["KUPEC_FIELD_LIMIT"] = c.limit;
    std::string body;
    // The "&" at the end of the body adds no entry, since empty fields are skipped, so the body
    // yields exactly c.fields entries.
    for (int i = 0; i < c.fields; ++i) body += "0000=yes&";
    request.variables[kContentLengthVariable] = std::to_string(body.size());
    request.variables[kContentVariable] = body;
    TStringList list;
    list.Add("kept");  // only the body's own fields count
    if (!c.refused) {
      request.ExtractFormFields(list);
      EXPECT_EQ(list.Count(), c.fields + 1);
      continue;
    }
    try {
      request.ExtractFormFields(list);
      ADD_FAILURE() << "extracted";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), "Exception");
      EXPECT_EQ(error.Message(), "The request body holds " + std::to_string(c.fields) +
                                     " form fields, more than the limit of " +
                                     (c.limit ? c.limit : "1024") + " (KUPEC_FIELD_LIMIT)");
    }
  }
}

// An unset length reads as -1 and takes the same early return as 0 and -5. The stored body and the
// queue both hold data, so using either would show in the list or in reads.
TEST(ExtractFormFields, NoLengthReadsNothingAndAddsNothing) {
  const char* lengths[] = {nullptr, "0", "-5"};
  for (const char* length : lengths) {
    SCOPED_TRACE(length ? length : "(unset)");
    ScriptedRequest request;
    if (length) request.variables[kContentLengthVariable] = length;
    request.variables[kContentVariable] = "a=1";
    request.pending_input = {"b=2"};
    TStringList list;
    request.ExtractFormFields(list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(request.reads.empty());
  }
}

TEST(ExtractFormFields, CompleteBodyNeedsNoFurtherReadAndAppendsInBodyOrder) {
  ScriptedRequest request;
  // Exactly the size of the stored body; a length of 16 would already cause a read for one byte.
  request.variables[kContentLengthVariable] = "15";
  request.variables[kContentVariable] = "a=1&b=2&c=3&d=4";
  TStringList list;
  list.Add("kept");
  request.ExtractFormFields(list);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"kept", "a=1", "b=2", "c=3", "d=4"}));
  EXPECT_TRUE(request.reads.empty());
}

// Five of the announced 8 bytes are stored, so 3 are requested, and a=1&b joined with =22 gives
// b=22. The join has to come before the split, or b would become a field of its own.
TEST(ExtractFormFields, ShortBodyAsksOnceForTheMissingBytesEachCall) {
  ScriptedRequest request;
  request.variables[kContentLengthVariable] = "8";
  request.variables[kContentVariable] = "a=1&b";
  request.pending_input = {"=22", "=33"};
  TStringList first;
  request.ExtractFormFields(first);
  EXPECT_EQ(first.Items(), (std::vector<std::string>{"a=1", "b=22"}));
  EXPECT_EQ(request.reads, (std::vector<long>{3}));
  // The stored body is not changed, so the next call asks again.
  TStringList second;
  request.ExtractFormFields(second);
  EXPECT_EQ(second.Items(), (std::vector<std::string>{"a=1", "b=33"}));
  EXPECT_EQ(request.reads, (std::vector<long>{3, 3}));
}

// Fields are appended as soon as they are decoded and nothing is rolled back, so a=1 is still in
// the list when %zz raises. A caller that catches the error holds a partial list.
TEST(ExtractFormFields, ErrorPassesThroughAfterTheEarlierEntries) {
  ScriptedRequest request;
  request.variables[kContentLengthVariable] = "9";
  request.variables[kContentVariable] = "a=1&b=%zz";
  TStringList list;
  EXPECT_THROW(request.ExtractFormFields(list), EConvertError);
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"a=1"}));
}

// The CGI request on a real standard input: the body arrives whole or a few
// bytes at a time, and the fields come out the same.
TEST(ExtractFormFields, CgiRequestListsEveryFieldWhetherTheBodyArrivesWholeOrInPieces) {
  const std::string body = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku";
  const std::vector<std::string> expected = {"zbozi=Gun Coolant Mk II", "pocet=2",
                                             "kosik=Vhodit do kosiku"};
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    testing::ScopedCgiEnvironment environment;
    environment.Set("REQUEST_METHOD", "POST");
    // The size of body in bytes; the two must be changed together.
    environment.Set("CONTENT_LENGTH", "54");
    // The environment and the input have to be in place before the request is built, since a
    // request may read its method and body at construction.
    testing::StandardInputFeed input(body, piece);
    TCGIXRequest request;
    TStringList list;
    request.ExtractFormFields(list);
    EXPECT_EQ(list.Items(), expected);
    // Extraction splits and decodes a copy, so the stored body keeps its "+" signs.
    EXPECT_EQ(request.StringVariable(kContentVariable), body);
  }
}

}  // namespace
}  // namespace kupec
