/*
 * These tests fix how an INI profile is read, both through TIniFile and through the
 * ReadProfileString and ReadProfileKeyNames functions that take a buffer size. Each test writes
 * small files into a temporary directory and compares values or key names with what the syntax
 * should yield. They cover the line syntax, missing files, the cuts made at the buffer bounds, and
 * the rule that a reader reflects the file's present content.
 */
#include "platform/profile_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kupec {
namespace {

// directory_ is created afresh for each test and removed with everything in it, so files such as
// "absent.ini" are certain not to exist.
class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kupec-ini-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writing to a name again replaces the whole file; the length cases and the test of live changes
  // depend on that.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = directory_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::string directory_;
};

// Joining with commas lets one comparison check the names, their number and their order.
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text.append(text.empty() ? "" : ",").append(name);
  return text;
}

// Blanks around section names, keys and values are dropped, but quotes stay and only the first
// equals sign divides a line. Lines before the first section, comments and lines without an equals
// sign yield nothing. "[Unclosed" still opens a section, and the last line needs no newline.
TEST_F(ProfileFileTest, FindsValuesByTheFileSyntax) {
  const TIniFile ini(Write("request.ini",
                           "orphan=before any section\r\n"
                           "[CGI]\r\n"
                           "Request Method=POST\r\n"
                           "  Logical Path  =  /VhoditDoKosiku \t\r\n"
                           "Query String=\r\n"
                           "; Comment=not a key\r\n"
                           "no equals sign here\r\n"
                           "=no name\r\n"
                           "Equation=a=b\r\n"
                           "Quoted=\"x y\"\r\n"
                           "Request Method=GET\r\n"
                           "\r\n"
                           "[ Extra Headers ]\n"
                           "Host=shop.test\n"
                           "Odd\tByte=\xe1\xe8\n"
                           "[cgi]\n"
                           "Server Port=8080\n"
                           "[Unclosed\n"
                           "Key=inside unclosed\n"
                           "[Last]\n"
                           "NoNewline=end"));
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"CGI", "Request Method", "POST"},  // the first line of a key wins
      {"cgi", "REQUEST METHOD", "POST"},
      {"CGI", "Logical Path", "/VhoditDoKosiku"},
      {"CGI", "Query String", ""},
      {"CGI", "; Comment", ""},
      {"CGI", "no equals sign here", ""},
      {"CGI", "Equation", "a=b"},
      {"CGI", "Quoted", "\"x y\""},
      {"CGI", "Server Port", "8080"},  // a section named twice is one section
      {"CGI", "orphan", ""},
      {"CGI", "Host", ""},
      {"Extra Headers", "Host", "shop.test"},
      {"EXTRA HEADERS", "host", "shop.test"},
      {"Extra Headers", "Odd\tByte", "\xe1\xe8"},
      {"Unclosed", "Key", "inside unclosed"},
      {"Last", "NoNewline", "end"},
      {"Missing", "Host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " / " + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, ""), c.expected);
  }
  EXPECT_EQ(ini.ReadString("CGI", "Missing", "fallback"), "fallback");
  // A key that is present with an empty value is not a missing key, so the default does not apply.
  EXPECT_EQ(ini.ReadString("CGI", "Query String", "fallback"), "");
}

TEST_F(ProfileFileTest, MissingFileGivesTheDefaultAndNoNames) {
  const TIniFile ini(directory_ + "/absent.ini");
  EXPECT_EQ(ini.ReadString("System", "Output File", ""), "");
  EXPECT_EQ(ini.ReadString("System", "Output File", "d"), "d");
  EXPECT_TRUE(ini.ReadSectionKeys("Accept").empty());
  // A directory of that name is no profile file either.
  const TIniFile folder(directory_);
  EXPECT_EQ(folder.ReadString("System", "Output File", ""), "");
  EXPECT_TRUE(folder.ReadSectionKeys("Accept").empty());
}

// A buffer of n bytes holds n - 1 bytes of value, with one kept for the closing zero: 300 bytes in
// 261 give 260. Sizes 1 and 0 both leave no room and give an empty string.
TEST_F(ProfileFileTest, ValuesAreCutToTheBuffer) {
  struct Case {
    size_t length;
    size_t buffer_size;
    size_t expected;
  };
  const Case cases[] = {
      {5000, kProfileValueBufferSize, 2047},
      {2048, kProfileValueBufferSize, 2047},
      {2047, kProfileValueBufferSize, 2047},
      {2046, kProfileValueBufferSize, 2046},
      {300, 261, 260},
      {260, 261, 260},
      {5, 1, 0},
      {5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " in " + std::to_string(c.buffer_size));
    std::string value;
    // Cycling letters make the position visible, so a cut that kept the wrong part of the value
    // would not compare equal.
    for (size_t i = 0; i < c.length; ++i) value += static_cast<char>('a' + i % 26);
    const std::string path = Write("long.ini", "[S]\nK=" + value + "\nNext=1\n");
    EXPECT_EQ(ReadProfileString(path, "S", "K", "", c.buffer_size), value.substr(0, c.expected));
    // The key after the long line must still be found, so the part that was cut off does not
    // disturb the parsing of what follows.
    EXPECT_EQ(ReadProfileString(path, "S", "Next", "", c.buffer_size),
              std::string("1").substr(0, c.expected));
  }
  // The default is bounded alike.
  EXPECT_EQ(TIniFile(directory_ + "/absent.ini").ReadString("S", "K", std::string(3000, 'd')),
            std::string(2047, 'd'));
}

// Sections of the same name are merged and names are compared without regard to case. "TEXT/HTML"
// is therefore dropped as a repeat of "text/html", which keeps its first spelling and place.
TEST_F(ProfileFileTest, ListsKeyNamesInFileOrder) {
  const TIniFile ini(Write("accept.ini",
                           "[Accept]\r\n"
                           "text/html=Yes\r\n"
                           "image/gif=Yes\r\n"
                           "[Other]\r\n"
                           "x=1\r\n"
                           "[accept]\r\n"
                           "TEXT/HTML=No\r\n"
                           "*/*=Yes\r\n"
                           "[Empty]\r\n"));
  EXPECT_EQ(Joined(ini.ReadSectionKeys("Accept")), "text/html,image/gif,*/*");
  EXPECT_EQ(Joined(ini.ReadSectionKeys("OTHER")), "x");
  EXPECT_TRUE(ini.ReadSectionKeys("Empty").empty());
  EXPECT_TRUE(ini.ReadSectionKeys("None").empty());
}

TEST_F(ProfileFileTest, KeyNameListIsCutAtItsBound) {
  // Names of six bytes take seven each: 2340 fit in 16383 bytes, three are
  // left, and the next name is cut to the two bytes that still fit.
  std::string many = "[Accept]\n";
  for (int i = 0; i < 10000; ++i) {
    std::string number = std::to_string(i);
    // Padding to five digits makes each name six bytes, as the arithmetic above requires: 7
    // becomes "k00007".
    many += "k" + std::string(5 - number.size(), '0') + number + "=Yes\n";
  }
  const std::vector<std::string> names =
      TIniFile(Write("huge.ini", many)).ReadSectionKeys("Accept");
  ASSERT_EQ(names.size(), 2341u);
  EXPECT_EQ(names.front(), "k00000");
  EXPECT_EQ(names[2339], "k02339");
  EXPECT_EQ(names.back(), "k0");
  // Counting starts at 1 for the zero that closes the whole list. 2340 names of 7 bytes and the
  // cut one with 3 add 16383, which makes 16384.
  size_t used = 1;
  for (const std::string& name : names) used += name.size() + 1;
  EXPECT_EQ(used, kProfileNameListBufferSize);

  // A list that fills the bound exactly is whole; one more name is dropped
  // rather than cut to nothing.
  const std::string exact = Write("exact.ini", "[A]\nabc=1\nde=2\nf=3\n");
  EXPECT_EQ(Joined(ReadProfileKeyNames(exact, "A", 8)), "abc,de");
  EXPECT_EQ(Joined(ReadProfileKeyNames(exact, "A", 10)), "abc,de,f");
  // "abc" and "de" take 4 + 3 bytes and the list's own zero takes 1, so size 8 fits exactly. Size
  // 9 leaves a single byte, enough for a zero but not for a letter, so "f" is left out; it needs
  // size 10. Size 4 leaves three bytes for names, hence "ab".
  EXPECT_EQ(Joined(ReadProfileKeyNames(exact, "A", 9)), "abc,de");
  EXPECT_EQ(Joined(ReadProfileKeyNames(exact, "A", 4)), "ab");
  EXPECT_TRUE(ReadProfileKeyNames(exact, "A", 1).empty());
}

// The same TIniFile object is used throughout, so the changed answers show that it keeps no parsed
// content between calls.
TEST_F(ProfileFileTest, EveryReadSeesTheFileAsItIsNow) {
  const std::string path = Write("live.ini", "[Extra Headers]\nHost=first\n");
  const TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("Extra Headers", "Host", ""), "first");
  Write("live.ini", "[Extra Headers]\nHost=second\nCookie=c\n");
  EXPECT_EQ(ini.ReadString("Extra Headers", "Host", ""), "second");
  EXPECT_EQ(Joined(ini.ReadSectionKeys("Extra Headers")), "Host,Cookie");
  std::filesystem::remove(path);
  // Once the file is gone, the reader built while it existed gives the default, not the last value
  // it saw.
  EXPECT_EQ(ini.ReadString("Extra Headers", "Host", ""), "");
}

}  // namespace
}  // namespace kupec
