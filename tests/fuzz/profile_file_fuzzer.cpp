// Fuzz target: the profile-file reader of the WinCGI transport, and the
// WinCGI request that takes every request variable from such a file.
//
// The input is the profile file (it also serves as the content file, so the
// body parser sees it too). What must hold for any file:
// - a value is at most 2047 bytes (a shorter buffer: its size less one),
//   holds no line end and no blank at either end;
// - the key names of a section fit the 16384-byte list (each name and a
//   zero, then one more zero), are unique without regard to letter case,
//   hold no "=" and no line end, and each listed name reads back a value;
// - a key the file cannot hold (one with "=") gives the default;
// - the WinCGI request built on the file answers every variable within
//   those bounds, its method kind agrees with variable 0, and it raises
//   nothing but the conversion errors of a bad escape or a bad date.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gateway/wincgi_request.h"
#include "platform/exceptions.h"
#include "platform/profile_file.h"
#include "platform/raw_io.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/request_variables.h"

namespace kupec {
namespace {

using fuzz::Printable;

std::string scratch_directory;

std::string ProfilePath() {
  return scratch_directory + "/request.ini";
}
std::string OutputPath() {
  return scratch_directory + "/response.out";
}

void WriteProfile(std::string_view text) {
  FILE* file = std::fopen(ProfilePath().c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write the profile file");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A line ends at LF; a CR inside a line is an ordinary byte.
bool HasNewline(std::string_view text) {
  return text.find('\n') != text.npos;
}

void CheckValue(std::string_view value, size_t buffer_size, std::string_view what) {
  FUZZ_CHECK(value.size() < buffer_size || (buffer_size == 0 && value.empty()), what);
  FUZZ_CHECK(!HasNewline(value), what);
  if (!value.empty()) {
    FUZZ_CHECK(value.front() != ' ' && value.front() != '\t', what);
  }
}

// The section names the file mentions, and those the WinCGI request reads.
std::vector<std::string> SectionsOf(std::string_view text) {
  std::vector<std::string> sections = {"System", "CGI", "Accept", "Extra Headers"};
  size_t at = 0;
  while (at < text.size() && sections.size() < 6) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    size_t open = line.find('[');
    if (open == std::string_view::npos) continue;
    std::string_view name = line.substr(open + 1);
    name = name.substr(0, name.find_first_of("]\r"));
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    sections.emplace_back(name);
  }
  return sections;
}

constexpr size_t kNamesReadBack = 4;

void CheckSection(const TIniFile& ini, const std::string& section) {
  const std::vector<std::string> names = ini.ReadSectionKeys(section);
  size_t list_size = 1;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string what = Printable(section) + " / " + Printable(name);
    list_size += name.size() + 1;
    FUZZ_CHECK(!name.empty(), what);
    FUZZ_CHECK(name.find('=') == std::string::npos && !HasNewline(name), what);
    // The last name may have been cut to fit the list: it need not be a key,
    // and may equal an earlier name. Each read scans the whole file, so a
    // long list is sampled.
    if (i + 1 == names.size()) break;
    FUZZ_CHECK(seen.insert(Lower(name)).second, what);
    if (i < kNamesReadBack) {
      // A listed key has a value of its own, whatever default is offered.
      const std::string value = ini.ReadString(section, name, "\x01one default");
      FUZZ_CHECK(value == ini.ReadString(section, name,
                                         "\x02"
                                         "another default"),
                 what);
      CheckValue(value, kProfileValueBufferSize, what);
    }
  }
  FUZZ_CHECK(list_size <= kProfileNameListBufferSize, Printable(section));
  FUZZ_CHECK(ini.ReadString(section, "no=key",
                            "\x01"
                            "default") ==
                 "\x01"
                 "default",
             Printable(section));

  // Smaller buffers bound the results alike.
  for (size_t buffer_size : {0, 1, 7}) {
    for (size_t i = 0; i < names.size() && i < kNamesReadBack; ++i) {
      CheckValue(ReadProfileString(ini.FileName(), section, names[i], "", buffer_size), buffer_size,
                 Printable(names[i]));
    }
    size_t small_list = 1;
    for (const std::string& name : ReadProfileKeyNames(ini.FileName(), section, buffer_size + 9)) {
      small_list += name.size() + 1;
    }
    FUZZ_CHECK(small_list <= buffer_size + 9, Printable(section));
  }
}

void CheckWinCgiRequest() {
  try {
    TWinCGIXRequest request(ProfilePath(), ProfilePath(), OutputPath());
    for (int index = -1; index <= kRequestVariableCount; ++index) {
      const std::string value = request.StringVariable(index);
      const std::string what = "variable " + std::to_string(index) + ": " + Printable(value);
      if (index == kContentVariable) continue;
      if (index == 8) {
        FUZZ_CHECK(value.size() < kProfileNameListBufferSize, what);
      } else {
        FUZZ_CHECK(value.size() < kProfileValueBufferSize, what);
        FUZZ_CHECK(!HasNewline(value), what);
      }
      if (index < 0 || index >= kRequestVariableCount) FUZZ_CHECK(value.empty(), what);
    }
    FUZZ_CHECK(request.MethodKind() == MethodTypeOf(request.StringVariable(0)), "method kind");
    FUZZ_CHECK(request.RequestContent().size() <= std::filesystem::file_size(ProfilePath()),
               "body longer than the content file");
    try {
      request.DateVariable(7);
    } catch (const EConvertError&) {
      // A client's bad date is reported, never a crash.
    }
    TStringList fields;
    try {
      request.ExtractFormFields(fields);
    } catch (const EConvertError&) {
      // A bad escape in the body.
    }
  } catch (const EFOpenError&) {
    FUZZ_CHECK(false, "the scratch files must open");
  }
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kupec-fuzz-ini-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  kupec::scratch_directory = pattern;
  // The request reads up to the whole content file, whatever its length: the
  // body bound is another target's concern.
  ::setenv("KUPEC_BODY_LIMIT", "4611686018427387904", 1);
  std::atexit([] { std::filesystem::remove_all(kupec::scratch_directory); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kupec::WriteProfile(text);
  const kupec::TIniFile ini(kupec::ProfilePath());
  for (const std::string& section : kupec::SectionsOf(text)) kupec::CheckSection(ini, section);
  kupec::CheckWinCgiRequest();
  return 0;
}
