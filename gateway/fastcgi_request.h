// The request of a FastCGI worker: variables from the request's PARAMS, read
// by the rules a CGI program applies to its environment; the body from its
// STDIN, read whole up to CONTENT_LENGTH at construction; output as STDOUT
// records on its connection.
#pragma once

#include "gateway/cgi_request.h"
#include "gateway/fastcgi_connection.h"

namespace kupec {

class TFastCGIRequest : public TCGIXRequest {
 public:
  explicit TFastCGIRequest(TFastCGIConnection& connection);

  long ReadInput(char* buffer, long count) override;
  // Nothing here: the connection reads the rest of the request once it is
  // answered.
  void DiscardRefusedInput(long) override {}
  long WriteOutput(const char* buffer, long count) override;
  bool WriteOutputText(std::string_view text) override;
  std::string HeaderField(std::string_view name) override;
  // The server's PARAMS first, then the worker's own environment.
  std::string Setting(std::string_view name) override;

 private:
  TFastCGIConnection& connection_;
};

}  // namespace kupec
