// The CGI front end: one request per process, its variables in the
// environment, its body on standard input, its answer and any 500 page on
// standard output.
#pragma once

#include "gateway/front_end.h"

namespace kupec {

class TCGIFrontEnd : public TFrontEnd {
 public:
  // Raises EInOutError when standard output or standard input is not open.
  void CheckSingleRequest() override;
  std::unique_ptr<TWebRequest> CreateRequest() override;
  std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request) override;
  // From the environment, so that a request that failed while it was read
  // is named too.
  std::string RequestVariable(TWebRequest* request, int index, const char* name) const override;
  void AnswerFailure(std::string_view log_line, std::string_view class_name,
                     std::string_view message) override;
};

}  // namespace kupec
