// The lines of a cart file's bytes, split the plain way, for checking what
// the shop reads and writes: CR LF, CR alone and LF alone end a line, and
// text after the last line end is a last line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kupec::testing {

inline std::vector<std::string> CartTextLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    lines.emplace_back(bytes.substr(start, i - start));
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

}  // namespace kupec::testing
