// The request of a WinCGI invocation: variables from a profile file, the
// body from a content file, output into an output file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cgi_request.h"
#include "platform/profile_file.h"
#include "platform/streams.h"

namespace kupec {

class TWinCGIXRequest : public TCGIXRequest {
 public:
  // Empty content or output names are taken from the profile's "System"
  // section. Raises EFOpenError when an existing content or output file
  // cannot be opened, EFCreateError when the output file cannot be created.
  TWinCGIXRequest(std::string_view profile_name, std::string_view content_name,
                  std::string_view output_name);
  ~TWinCGIXRequest() override;

  std::string StringVariable(int index) override;
  long ReadInput(char* buffer, long count) override;
  // Nothing here: the body is a file, which nobody still writes.
  void DiscardRefusedInput(long) override {}
  std::string TranslatePath(std::string_view path) override;
  long WriteOutput(const char* buffer, long count) override;
  bool WriteOutputText(std::string_view text) override;
  // The value of that key in the profile's "Extra Headers" section.
  std::string HeaderField(std::string_view name) override;

  const TIniFile& ProfileFile() const noexcept { return *profile_file_; }
  // None when the content file does not exist.
  TFileStream* ContentFileStream() const noexcept { return content_file_stream_.get(); }
  TFileStream& OutputFileStream() const noexcept { return *output_file_stream_; }

 private:
  void Release() noexcept;

  std::unique_ptr<TIniFile> profile_file_;
  std::unique_ptr<TFileStream> content_file_stream_;
  std::unique_ptr<TFileStream> output_file_stream_;
};

// The files a WinCGI request reads (profile, content) and writes (output),
// named as the request names them: by the arguments, or by the profile
// where an argument is empty. A missing output file is created empty, as
// the request would create it, so that confinement can name it before the
// request runs. Never raises: what cannot be read names no file.
struct TWinCGIFiles {
  std::vector<std::string> read;
  std::vector<std::string> write;
};
TWinCGIFiles PrepareWinCGIFiles(std::string_view profile_name, std::string_view content_name,
                                std::string_view output_name) noexcept;

// "System" / "Output File" of the profile, read with room for a 260-byte name.
std::string ReadOutputFileSetting(std::string_view profile_name);

}  // namespace kupec
