/*
 * Ties the application's front-end calls to the attended connection: variables are read from it,
 * and a failure goes back to it as a log line and then an error page. A connection must be
 * attended before a request is created.
 */
#include "gateway/fastcgi_front_end.h"

#include "gateway/error_page.h"
#include "gateway/fastcgi_request.h"
#include "gateway/fastcgi_response.h"
#include "platform/error_log.h"
#include "platform/exceptions.h"

namespace kupec {

void TFastCGIFrontEnd::CheckSingleRequest() {
  throw Exception("A FastCGI worker serves the requests of its connections");
}

std::unique_ptr<TWebRequest> TFastCGIFrontEnd::CreateRequest() {
  if (connection_ == nullptr) throw Exception("No FastCGI request is being served");
  // The request holds a reference to the connection, so it must not outlive it.
  return std::make_unique<TFastCGIRequest>(*connection_);
}

std::unique_ptr<TWebResponse> TFastCGIFrontEnd::CreateResponse(TWebRequest& request) {
  return std::make_unique<TFastCGIResponse>(request);
}

std::string TFastCGIFrontEnd::RequestVariable(TWebRequest*, int, const char* name) const {
  return connection_ != nullptr ? connection_->Param(name) : std::string();
}

void TFastCGIFrontEnd::AnswerFailure(std::string_view log_line, std::string_view class_name,
                                     std::string_view message) {
  if (connection_ == nullptr || !connection_->CanAnswer()) return;
  connection_->WriteStderr(LogLineText(log_line));
  const std::string page = ErrorPage(class_name, message);
  // The header is given the page's size, so the page is built first and must follow unchanged.
  connection_->WriteStdout(ErrorPageHeader(message, page.size()));
  connection_->WriteStdout(page);
}

}  // namespace kupec
