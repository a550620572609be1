// Fuzz target: the path mask matcher that routes every request by its
// PATH_INFO, a text the client chooses freely.
//
// Input: the mask, a zero byte, then the path (no zero byte: the whole input
// is matched against itself as mask and path).
// What must hold: matching ends and reads nothing outside mask or path; a
// mask without wildcards matches exactly the paths equal to it without
// regard to ASCII letter case; changing the letter case of mask or path
// never changes the outcome; a mask of "*" and "?" wildcards and plain
// characters agrees with a plain dynamic-programming matcher.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/path_mask.h"
#include "tests/fuzz/fuzz_check.h"

namespace kupec {
namespace {

using fuzz::Printable;

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string SwappedCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// matched[i][j]: the first i mask characters match the first j path characters.
bool WildcardMatches(std::string_view mask, std::string_view path) {
  std::vector<std::vector<bool>> matched(mask.size() + 1, std::vector<bool>(path.size() + 1));
  matched[0][0] = true;
  for (size_t i = 1; i <= mask.size(); ++i) {
    const char m = mask[i - 1];
    for (size_t j = 0; j <= path.size(); ++j) {
      if (m == '*') {
        matched[i][j] = matched[i - 1][j] || (j > 0 && matched[i][j - 1]);
      } else if (j > 0) {
        matched[i][j] = matched[i - 1][j - 1] && (m == '?' || FoldCase(m) == FoldCase(path[j - 1]));
      }
    }
  }
  return matched[mask.size()][path.size()];
}

void CheckMatch(std::string_view mask, std::string_view path) {
  const bool matches = TMask(mask).Matches(path);
  const std::string what = Printable(mask) + " against " + Printable(path);
  FUZZ_CHECK(TMask(SwappedCase(mask)).Matches(path) == matches, what);
  FUZZ_CHECK(TMask(mask).Matches(SwappedCase(path)) == matches, what);
  if (mask.find_first_of("*?[") == std::string_view::npos) {
    FUZZ_CHECK(matches == SameIgnoringCase(mask, path), what);
  }
  // The reference is quadratic; keep it to sizes a fuzz run can afford.
  if (mask.find('[') == std::string_view::npos && mask.size() * path.size() <= 1 << 16) {
    FUZZ_CHECK(matches == WildcardMatches(mask, path), what);
  }
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  if (zero == std::string_view::npos) {
    kupec::CheckMatch(input, input);
  } else {
    kupec::CheckMatch(input.substr(0, zero), input.substr(zero + 1));
  }
  return 0;
}
