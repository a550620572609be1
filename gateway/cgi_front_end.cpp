/*
 * Answers the application's front end calls from the process environment and standard streams,
 * holding no state of its own between them.
 */
#include "gateway/cgi_front_end.h"

#include <fcntl.h>

#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/error_page.h"
#include "platform/environment.h"
#include "platform/exceptions.h"
#include "platform/raw_io.h"

namespace kupec {
namespace {

void RequireOpen(int fd, std::string_view what) {
  // F_GETFL only reads the descriptor's flags, so a closed one is found without consuming input or
  // writing output.
  if (::fcntl(fd, F_GETFL) < 0) throw EInOutError(QuotedMessage("", what, " is not open"));
}

}  // namespace

void TCGIFrontEnd::CheckSingleRequest() {
  RequireOpen(kStandardOutput, "Standard output");
  RequireOpen(kStandardInput, "Standard input");
}

std::unique_ptr<TWebRequest> TCGIFrontEnd::CreateRequest() {
  return std::make_unique<TCGIXRequest>();
}

std::unique_ptr<TWebResponse> TCGIFrontEnd::CreateResponse(TWebRequest& request) {
  return std::make_unique<TCGIXResponse>(request);
}

std::string TCGIFrontEnd::RequestVariable(TWebRequest*, int, const char* name) const {
  return EnvironmentValue(name);
}

void TCGIFrontEnd::AnswerFailure(std::string_view, std::string_view class_name,
                                 std::string_view message) {
  // The log line is ignored because ReportFailure has already logged it.
  WriteErrorPage(class_name, message);
}

}  // namespace kupec
