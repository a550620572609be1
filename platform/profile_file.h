// Profile files: named sections of key=value lines, as a WinCGI server writes
// the request it hands over.
//
// A line "[Name]" starts a section; a line "key=value" belongs to the section
// above it. Section and key names match without regard to ASCII letter case,
// blanks (space, tab) around names and values are dropped, lines end in LF or
// CR LF, lines starting with ";" and lines without "=" are skipped, and values
// are taken as they stand (no quotes are removed). A section named twice
// counts as one; the first line of a key wins.
//
// Every read opens and scans the file anew, so what another process changed
// in between is seen, and nothing is kept in memory between reads. Results
// are bounded like the fixed buffers a server's profile file was meant for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kupec {

// A value is read into 2048 bytes: at most 2047 bytes and the closing zero.
constexpr size_t kProfileValueBufferSize = 2048;
// Key names are listed in 16384 bytes: each name with a zero, then one more.
constexpr size_t kProfileNameListBufferSize = 16384;

// The value of key in section, cut to buffer_size - 1 bytes; default_value
// (cut alike) when the file, the section or the key is missing.
std::string ReadProfileString(std::string_view file_name, std::string_view section,
                              std::string_view key, std::string_view default_value,
                              size_t buffer_size);

// The key names of section in file order, as many as fit a list of
// buffer_size bytes in which each name takes its length plus one and the
// list one more; the first name that does not fit is cut to the room left,
// and the list ends there. Empty when the file or the section is missing.
std::vector<std::string> ReadProfileKeyNames(std::string_view file_name, std::string_view section,
                                             size_t buffer_size);

// A reader bound to one profile file. It holds only the name.
class TIniFile {
 public:
  explicit TIniFile(std::string_view file_name) : file_name_(file_name) {}

  const std::string& FileName() const noexcept { return file_name_; }

  // Up to 2047 bytes of the value; default_value when it is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const {
    return ReadProfileString(file_name_, section, key, default_value, kProfileValueBufferSize);
  }

  // The section's key names in file order, within the 16384-byte list.
  std::vector<std::string> ReadSectionKeys(std::string_view section) const {
    return ReadProfileKeyNames(file_name_, section, kProfileNameListBufferSize);
  }

 private:
  std::string file_name_;
};

}  // namespace kupec
