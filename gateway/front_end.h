// How the process meets its web server: where a request's variables and
// body come from, where its answer goes, and where the 500 page goes. Each
// transport (CGI, WinCGI, a FastCGI worker) is one front end, made by its
// program's main block and handed to the application, which serves every
// request the same way through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {

class TFrontEnd {
 public:
  virtual ~TFrontEnd() = default;

  // Raises when the process's one request cannot be served at all (the
  // application then writes no page).
  virtual void CheckSingleRequest() {}
  virtual std::unique_ptr<TWebRequest> CreateRequest() = 0;
  virtual std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request) = 0;
  // The variable (index of the request's, name of the environment's) for
  // the failure's log line, empty when unknown. request is null when it
  // failed before it was made.
  virtual std::string RequestVariable(TWebRequest* request, int index, const char* name) const = 0;
  // Answers the 500 page for the failure that log_line (logged already)
  // tells of.
  virtual void AnswerFailure(std::string_view log_line, std::string_view class_name,
                             std::string_view message) = 0;
};

}  // namespace kupec
