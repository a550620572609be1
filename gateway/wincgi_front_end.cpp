/*
 * Serves a process's one WinCGI request from names copied at construction. CreateRequest opens the
 * files and settles where a failure page would go, the response then writes through that request,
 * and AnswerFailure uses the settled name without needing a request.
 */
#include "gateway/wincgi_front_end.h"

#include "gateway/error_page.h"
#include "gateway/wincgi_request.h"
#include "gateway/wincgi_response.h"
#include "platform/exceptions.h"

namespace kupec {

TWinCGIFrontEnd::TWinCGIFrontEnd(std::string_view profile_name, std::string_view content_name,
                                 std::string_view output_name)
    : profile_name_(profile_name), content_name_(content_name), output_name_(output_name) {}

std::unique_ptr<TWebRequest> TWinCGIFrontEnd::CreateRequest() {
  auto request = std::make_unique<TWinCGIXRequest>(profile_name_, content_name_, output_name_);
  // Reached only when the request was constructed; if that threw, the name stays empty and
  // AnswerFailure passes on an empty one.
  output_file_ = output_name_;
  if (output_file_.empty()) output_file_ = ReadOutputFileSetting(profile_name_);
  return request;
}

std::unique_ptr<TWebResponse> TWinCGIFrontEnd::CreateResponse(TWebRequest& request) {
  return std::make_unique<TWinCGIXResponse>(request);
}

std::string TWinCGIFrontEnd::RequestVariable(TWebRequest* request, int index, const char*) const {
  if (request == nullptr) return {};
  // A variable that cannot be read counts as unknown.
  try {
    return request->StringVariable(index);
  } catch (const Exception&) {
    return {};
  }
}

void TWinCGIFrontEnd::AnswerFailure(std::string_view, std::string_view class_name,
                                    std::string_view message) {
  WriteErrorPageToFile(class_name, message, output_file_);
}

}  // namespace kupec
