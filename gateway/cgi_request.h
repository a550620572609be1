// The request of a CGI invocation: variables from the environment, the body
// from standard input (read whole at construction), output to standard output.
#pragma once

#include "web/web_request.h"

namespace kupec {

class TCGIXRequest : public TWebRequest {
 public:
  TCGIXRequest();

  std::string StringVariable(int index) override;
  TDateTime DateVariable(int index) override;
  int32_t IntegerVariable(int index) override;
  long ReadInput(char* buffer, long count) override;
  // Standard input read to the body's end, for at most a second and 64 MiB.
  void DiscardRefusedInput(long count) override;
  std::string TranslatePath(std::string_view path) override;
  long WriteOutput(const char* buffer, long count) override;
  bool WriteOutputText(std::string_view text) override;
  std::string HeaderField(std::string_view name) override;

  const std::string& RequestContent() const noexcept { return request_content_; }

 protected:
  struct DeferredRead {};
  // For transports whose sources must be ready before the body is read;
  // they call ReadRequest() at the end of their own construction.
  explicit TCGIXRequest(DeferredRead) {}
  void ReadRequest();

 private:
  std::string request_content_;
};

}  // namespace kupec
