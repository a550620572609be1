// The FastCGI front end: the request that has begun on one of the worker's
// connections, read from its PARAMS and STDIN and answered in its STDOUT;
// a 500 page's log line goes into its STDERR too. The worker names the
// connection before each request it serves.
#pragma once

#include "gateway/fastcgi_connection.h"
#include "gateway/front_end.h"

namespace kupec {

class TFastCGIFrontEnd : public TFrontEnd {
 public:
  // The connection whose request is served from now on; null between
  // requests.
  void Attend(TFastCGIConnection* connection) noexcept { connection_ = connection; }

  // Raises: a worker serves the requests of its connections, never one of
  // its own.
  void CheckSingleRequest() override;
  // Raises when no connection is attended.
  std::unique_ptr<TWebRequest> CreateRequest() override;
  std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request) override;
  // From the request's PARAMS, so that a request that failed while it was
  // read is named too.
  std::string RequestVariable(TWebRequest* request, int index, const char* name) const override;
  // The log line in STDERR, where the server files it in its error log,
  // and the page in STDOUT; nothing when the request was aborted or the
  // server went away, since no one reads it.
  void AnswerFailure(std::string_view log_line, std::string_view class_name,
                     std::string_view message) override;

 private:
  TFastCGIConnection* connection_ = nullptr;
};

}  // namespace kupec
