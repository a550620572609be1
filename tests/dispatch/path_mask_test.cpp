/*
 * Checks path masks on their own through TMask, and then through an action item whose path info
 * serves as its mask. The item tests call TryAction with the run-as-default argument false, on an
 * item that is otherwise at its defaults, so the path alone decides the result. Each table row
 * gives the input and the expected answer.
 */
#include "dispatch/path_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dispatch/action_item.h"
#include "gateway/cgi_response.h"
#include "tests/support/recording_request.h"

namespace kupec {
namespace {

struct MaskCase {
  const char* mask;
  const char* path;
  bool matches;
};

// A star must be able to give back what it took. For "/a*b" on "/abab" the star has to cover "ba"
// so that the last "b" ends the path; stopping at the first "b" would leave "ab" over and fail. A
// negated set folds letters before it negates, so "/[!a-c]" refuses "/B" as well as "/b".
TEST(PathMask, MatchesTheWholePathWithWildcardsAndSetsIgnoringLetterCase) {
  const MaskCase cases[] = {
      // Plain text: whole path, letter case ignored.
      {"", "", true},
      {"", "/", false},
      {"/Add", "/Add", true},
      {"/Add", "/add", true},
      {"/Add", "/ADD", true},
      {"/Add", "/Add/", false},
      {"/Add", "/Ad", false},
      {"/Add", "x/Add", false},
      {"/Add", "/Addx", false},
      {"/VymazKosik", "/vymazkosik", true},
      // "*": any run of characters, the empty one included.
      {"*", "", true},
      {"*", "/any/thing", true},
      {"**", "", true},
      {"/*", "/", true},
      {"/*", "", false},
      {"/*", "/a/b/c", true},
      {"/a*b", "/ab", true},
      {"/a*b", "/aXYZb", true},
      {"/a*b", "/aXYZbc", false},
      {"/a*b", "/abab", true},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
      {"*.htm", "/x.HTM", true},
      {"*.htm", "/x.html", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      // "?": exactly one character.
      {"/?", "/a", true},
      {"/?", "/", false},
      {"/?", "/ab", false},
      {"/??*", "/ab", true},
      {"/??*", "/a", false},
      {"/a?c*", "/abcdef", true},
      {"?", "\xE8", true},
      // Sets, ranges and negated sets.
      {"/[abc]", "/b", true},
      {"/[abc]", "/B", true},
      {"/[abc]", "/d", false},
      {"/[abc]", "/", false},
      {"/[abc]", "/ab", false},
      {"/[a-c]x", "/bx", true},
      {"/[a-c]x", "/Bx", true},
      {"/[a-c]x", "/dx", false},
      {"/[A-Z]", "/q", true},
      {"/[0-9][0-9]", "/42", true},
      {"/[0-9][0-9]", "/4x", false},
      {"/[a-cx-z]", "/y", true},
      {"/[a-cx-z]", "/m", false},
      {"/[!a-c]", "/d", true},
      {"/[!a-c]", "/b", false},
      {"/[!a-c]", "/B", false},
      {"/[!a-c]", "/", false},
      {"/[!abc]x", "/zx", true},
      {"/*[0-9]", "/abc7", true},
      {"/*[0-9]", "/abc", false},
      {"/*[!0-9]", "/123", false},
      {"/[*?]", "/*", true},
      {"/[*?]", "/a", false},
      // Only ASCII letters fold.
      {"/\xC8", "/\xE8", false},
      {"/\xC8", "/\xC8", true},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " path " << c.path);
    EXPECT_EQ(TMask(c.mask).Matches(c.path), c.matches);
  }
}

// The path holds no "b", so the first mask can fail only after its stars have been tried. A
// matcher that went back over each star in turn would multiply its work with every further star,
// and on 100000 characters would run far past the limit. The two seconds cover both matches
// together.
TEST(PathMask, LongPathsWithManyStarsStayQuick) {
  const std::string path(100000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TMask("*a*a*a*a*a*a*a*a*b").Matches(path));
  EXPECT_TRUE(TMask("*a*a*a*a*a*a*a*a*").Matches(path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The stored text and the matching are checked separately. Only the item's side is rewritten:
// "a\b\c" is stored as "/a/b/c", yet a request path that itself holds backslashes is compared as
// it is and doesn't match. An empty path info stays empty and gains no slash.
struct PathInfoCase {
  const char* path_info;
  const char* stored;
  const char* request_path;
  bool matches;
};

TEST(PathMask, PathInfoTurnsBackslashesIntoSlashesAndGainsALeadingSlash) {
  const PathInfoCase cases[] = {
      {"Uspech", "/Uspech", "/uspech", true},
      {"\\Uspech", "/Uspech", "/Uspech", true},
      {"a\\b\\c", "/a/b/c", "/a/b/c", true},
      {"a\\b\\c", "/a/b/c", "/a\\b\\c", false},
      {"\\", "/", "/", true},
      {"/x", "/x", "/x", true},
      {"*.htm", "/*.htm", "/page.htm", true},
      {"*.htm", "/*.htm", "page.htm", false},
      {"", "", "", true},
      {"", "", "/", false},
  };
  for (const PathInfoCase& c : cases) {
    SCOPED_TRACE(c.path_info);
    TWebActionItems items;
    TWebActionItem& item = items.Add();
    item.SetPathInfo(c.path_info);
    EXPECT_EQ(item.PathInfo(), c.stored);
    // The handler does nothing, but it has to be there: an item without one handles nothing, and
    // every row would come out false. It leaves the flag as it came in, true, so the result says
    // whether the path matched.
    item.SetOnAction([](TObject&, TWebRequest&, TWebResponse&, bool&) {});
    testing::RecordingRequest request;
    request.variables[kPathInfoVariable] = c.request_path;
    TCGIXResponse response(request);
    EXPECT_EQ(item.TryAction(request, response, false), c.matches);
  }
}

TEST(PathMask, ChangingThePathInfoChangesWhatMatches) {
  TWebActionItems items;
  TWebActionItem& item = items.Add();
  item.SetOnAction([](TObject&, TWebRequest&, TWebResponse&, bool&) {});
  // Each call builds a new request and response while the item is captured by reference, so the
  // only thing carried from one check to the next is the item's current path info.
  auto matches = [&item](const char* path) {
    testing::RecordingRequest request;
    request.variables[kPathInfoVariable] = path;
    TCGIXResponse response(request);
    return item.TryAction(request, response, false);
  };
  item.SetPathInfo("/abc");
  EXPECT_TRUE(matches("/abc"));
  // Matching can't tell the two spellings apart, but the stored text can. A setter that skipped a
  // change of letter case only would fail the next check.
  item.SetPathInfo("/ABC");  // the same mask in other letters
  EXPECT_EQ(item.PathInfo(), "/ABC");
  EXPECT_TRUE(matches("/abc"));
  // The item must match by the new mask from here on; one kept from the earlier path info would
  // still accept "/abc".
  item.SetPathInfo("/xyz");
  EXPECT_FALSE(matches("/abc"));
  EXPECT_TRUE(matches("/XYZ"));
  // Clearing the path info doesn't make the item match everything: it now fits the empty path
  // alone.
  item.SetPathInfo("");
  EXPECT_FALSE(matches("/xyz"));
  EXPECT_TRUE(matches(""));
}

}  // namespace
}  // namespace kupec
