#include "gateway/wincgi_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/file_handle.h"
#include "web/request_variables.h"

namespace kupec {

namespace {

constexpr std::string_view kSystemSection = "System";
constexpr std::string_view kCgiSection = "CGI";
constexpr std::string_view kAcceptSection = "Accept";
constexpr std::string_view kExtraHeadersSection = "Extra Headers";

// Where the server puts each request variable: the server's own facts and
// the Connection and Authorization headers in "CGI", the Accept header as the
// key names of "Accept", the cookie and the other request headers in
// "Extra Headers" (those through HeaderField).
enum class Source { kCgi, kAcceptNames, kContent, kCookie, kHeader };

constexpr std::array<Source, kRequestVariableCount> kSources = {
    Source::kCgi,     Source::kCgi,    Source::kHeader, Source::kCgi,         Source::kCgi,
    Source::kCgi,     Source::kHeader, Source::kHeader, Source::kAcceptNames, Source::kHeader,
    Source::kHeader,  Source::kHeader, Source::kHeader, Source::kHeader,      Source::kHeader,
    Source::kCgi,     Source::kCgi,    Source::kHeader, Source::kHeader,      Source::kHeader,
    Source::kHeader,  Source::kCgi,    Source::kCgi,    Source::kCgi,         Source::kCgi,
    Source::kContent, Source::kCgi,    Source::kCookie, Source::kCgi,
};

}  // namespace

TWinCGIXRequest::TWinCGIXRequest(std::string_view profile_name, std::string_view content_name,
                                 std::string_view output_name)
    : TCGIXRequest(DeferredRead{}) {
  try {
    profile_file_ = std::make_unique<TIniFile>(profile_name);
    std::string content(content_name);
    if (content.empty()) content = profile_file_->ReadString(kSystemSection, "Content File", "");
    std::string output(output_name);
    if (output.empty()) output = profile_file_->ReadString(kSystemSection, "Output File", "");
    if (FileExists(content)) {
      content_file_stream_ = std::make_unique<TFileStream>(content, TFileMode::fmOpenRead);
    }
    // An existing output file is written from its first byte and keeps
    // whatever lies beyond the response.
    output_file_stream_ = std::make_unique<TFileStream>(
        output, FileExists(output) ? TFileMode::fmOpenWrite : TFileMode::fmCreate);
    // Only now are the profile and the content file ready for the method
    // and the body.
    ReadRequest();
  } catch (...) {
    Release();
    throw;
  }
}

TWinCGIXRequest::~TWinCGIXRequest() {
  Release();
}

void TWinCGIXRequest::Release() noexcept {
  profile_file_.reset();
  content_file_stream_.reset();
  output_file_stream_.reset();
}

std::string TWinCGIXRequest::StringVariable(int index) {
  if (index < 0 || index >= kRequestVariableCount) return {};
  const std::string_view key = WinCGIVariableKeys[static_cast<size_t>(index)];
  switch (kSources[static_cast<size_t>(index)]) {
    case Source::kCgi:
      return profile_file_->ReadString(kCgiSection, key, "");
    case Source::kAcceptNames: {
      std::string names;
      for (const std::string& name : profile_file_->ReadSectionKeys(kAcceptSection)) {
        if (!names.empty()) names += ',';
        names += name;
      }
      return names;
    }
    case Source::kContent:
      return RequestContent();
    case Source::kCookie:
      return profile_file_->ReadString(kExtraHeadersSection, key, "");
    case Source::kHeader:
      return HeaderField(key);
  }
  return {};
}

std::string TWinCGIXRequest::HeaderField(std::string_view name) {
  return profile_file_->ReadString(kExtraHeadersSection, name, "");
}

long TWinCGIXRequest::ReadInput(char* buffer, long count) {
  if (content_file_stream_ == nullptr || count <= 0) return 0;
  return content_file_stream_->Read(buffer, count);
}

std::string TWinCGIXRequest::TranslatePath(std::string_view) {
  return {};
}

long TWinCGIXRequest::WriteOutput(const char* buffer, long count) {
  if (count <= 0) return 0;
  return output_file_stream_->Write(buffer, count);
}

bool TWinCGIXRequest::WriteOutputText(std::string_view text) {
  if (text.empty()) return false;
  return output_file_stream_->Write(text.data(), static_cast<long>(text.size())) ==
         static_cast<long>(text.size());
}

std::string ReadOutputFileSetting(std::string_view profile_name) {
  constexpr size_t kOutputNameBufferSize = 261;  // names of up to 260 bytes
  return ReadProfileString(profile_name, kSystemSection, "Output File", "", kOutputNameBufferSize);
}

TWinCGIFiles PrepareWinCGIFiles(std::string_view profile_name, std::string_view content_name,
                                std::string_view output_name) noexcept {
  TWinCGIFiles files;
  try {
    const TIniFile profile(profile_name);
    std::string content(content_name);
    if (content.empty()) content = profile.ReadString(kSystemSection, "Content File", "");
    std::string output(output_name);
    if (output.empty()) output = profile.ReadString(kSystemSection, "Output File", "");
    files.read = {std::string(profile_name), content};
    files.write = {output};
    // The error page finds the output file through the shorter reading.
    if (output_name.empty()) files.write.push_back(ReadOutputFileSetting(profile_name));
    for (const std::string& name : files.write) {
      if (name.empty()) continue;
      // Made now, so that the confinement can name it; closed at once.
      const TFileHandle made(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  } catch (...) {
    // The request meets the same failure and reports it.
  }
  return files;
}

}  // namespace kupec
