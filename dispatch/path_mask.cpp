#include "dispatch/path_mask.h"

namespace kupec {
namespace {

char Lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Matches one bracketed set at mask[m] ('[') against c. Sets next to the
// position after the closing bracket; false in ok for an unclosed set, which
// then stands for a literal '['.
bool MatchSet(std::string_view mask, size_t m, char c, size_t& next, bool& ok) noexcept {
  size_t i = m + 1;
  bool negate = i < mask.size() && mask[i] == '!';
  if (negate) ++i;
  bool hit = false;
  bool first = true;
  for (; i < mask.size() && (mask[i] != ']' || first); first = false) {
    char low = Lower(mask[i]);
    if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
      char high = Lower(mask[i + 2]);
      if (Lower(c) >= low && Lower(c) <= high) hit = true;
      i += 3;
    } else {
      if (Lower(c) == low) hit = true;
      ++i;
    }
  }
  ok = i < mask.size();
  next = i + 1;
  return hit != negate;
}

}  // namespace

bool TMask::Matches(std::string_view text) const noexcept {
  std::string_view mask = mask_;
  // Iterative matching with one backtrack point for the last "*": linear in
  // practice and never recursive, whatever the path.
  size_t m = 0, t = 0;
  size_t star_m = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (m < mask.size()) {
      char mc = mask[m];
      if (mc == '*') {
        star_m = ++m;
        star_t = t;
        continue;
      }
      if (mc == '?') {
        ++m;
        ++t;
        continue;
      }
      if (mc == '[') {
        size_t next = 0;
        bool ok = false;
        bool hit = MatchSet(mask, m, text[t], next, ok);
        if (ok) {
          if (hit) {
            m = next;
            ++t;
            continue;
          }
        } else if (Lower(text[t]) == '[') {
          ++m;
          ++t;
          continue;
        }
      } else if (Lower(mc) == Lower(text[t])) {
        ++m;
        ++t;
        continue;
      }
    }
    if (star_m == std::string_view::npos) return false;
    m = star_m;
    t = ++star_t;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace kupec
