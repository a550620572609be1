/*
 * Looks up values and key names in a sectioned text file. Each lookup reads the file into a local
 * string, and ForEachKey walks it line by line, handing the caller's visitor views into that
 * string. The visitor returns false to stop the walk. Results are copied into strings of their own
 * before the text goes away.
 */
#include "platform/profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include "platform/ascii.h"
#include "platform/file_handle.h"
#include "platform/raw_io.h"

namespace kupec {

namespace {

// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(std::string_view file_name, std::string& text) {
  // open needs a closing zero, which a string_view does not promise.
  const std::string path(file_name);
  const TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const long n = ReadOnce(file.Get(), buffer, sizeof buffer);
    if (n < 0) ok = false;  // a directory, for one, opens but does not read
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // An error after some data still gives false, so both readers ignore a half-read file.
  return ok;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls visit(key, value) for each key line of the named section, in file
// order, until visit returns false. One pass over the text.
template <typename Visit>
void ForEachKey(std::string_view text, std::string_view section, Visit visit) {
  bool inside = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // After a last line without a newline this lies past the end of the text, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trimmed(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string_view name = line.substr(1);
      // Without a "]" find returns npos and the rest of the line is the name; text after a "]" is
      // ignored.
      name = name.substr(0, name.find(']'));
      // Evaluated anew at each header, so a section that appears again further down is entered
      // again.
      inside = SameIgnoringAsciiCase(Trimmed(name), section);
      continue;
    }
    if (!inside) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trimmed(line.substr(0, equals));
    if (key.empty()) continue;
    // Only the first "=" splits the line: "a = b=c" gives key "a" and value "b=c".
    if (!visit(key, Trimmed(line.substr(equals + 1)))) return;
  }
}

std::string Cut(std::string_view text, size_t buffer_size) {
  if (buffer_size == 0) return {};
  return std::string(text.substr(0, buffer_size - 1));
}

}  // namespace

std::string ReadProfileString(std::string_view file_name, std::string_view section,
                              std::string_view key, std::string_view default_value,
                              size_t buffer_size) {
  std::string text;
  if (!ReadWholeFile(file_name, text)) return Cut(default_value, buffer_size);
  // Views either the default or the text read above; Cut copies it while both still exist.
  std::string_view found = default_value;
  ForEachKey(text, section, [&](std::string_view name, std::string_view value) {
    if (!SameIgnoringAsciiCase(name, key)) return true;
    found = value;
    return false;
  });
  return Cut(found, buffer_size);
}

std::vector<std::string> ReadProfileKeyNames(std::string_view file_name, std::string_view section,
                                             size_t buffer_size) {
  std::vector<std::string> names;
  std::string text;
  // Below 2 bytes no name fits; the test also keeps the subtraction below from wrapping at 0.
  if (buffer_size < 2 || !ReadWholeFile(file_name, text)) return names;
  size_t room = buffer_size - 1;  // the list's closing zero
  std::unordered_set<std::string> seen;
  ForEachKey(text, section, [&](std::string_view name, std::string_view) {
    std::string lower(name);
    for (char& c : lower) c = AsciiLower(c);
    // Names are compared in lower case but listed as written, and a repeated one takes no room.
    if (!seen.insert(std::move(lower)).second) return true;  // the first line of a key wins
    if (name.size() + 1 <= room) {
      names.emplace_back(name);
      room -= name.size() + 1;
      return true;
    }
    // With buffer_size 10 room starts at 9; "alpha" takes 6 and leaves 3, so "beta" is cut to
    // "be". With room 1 not even one character would fit beside its zero.
    if (room >= 2) names.emplace_back(name.substr(0, room - 1));
    return false;
  });
  return names;
}

}  // namespace kupec
