// The WinCGI front end: one request per process, read from the profile and
// content files and answered into the output file that the program's first
// three arguments name (empty ones are taken from the profile).
#pragma once

#include <string>
#include <string_view>

#include "gateway/front_end.h"

namespace kupec {

class TWinCGIFrontEnd : public TFrontEnd {
 public:
  TWinCGIFrontEnd(std::string_view profile_name, std::string_view content_name,
                  std::string_view output_name);

  // Also learns the output file, once the request could open it.
  std::unique_ptr<TWebRequest> CreateRequest() override;
  std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request) override;
  // From the request's profile; a request that failed before it was read
  // names nothing.
  std::string RequestVariable(TWebRequest* request, int index, const char* name) const override;
  // Into the output file from its first byte; to the log when no output
  // file is known or it cannot be written.
  void AnswerFailure(std::string_view log_line, std::string_view class_name,
                     std::string_view message) override;

  // Where the response and the 500 page go; empty until a request was made.
  const std::string& OutputFile() const noexcept { return output_file_; }

 private:
  const std::string profile_name_;
  const std::string content_name_;
  const std::string output_name_;
  std::string output_file_;
};

}  // namespace kupec
