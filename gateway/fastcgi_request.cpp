/*
 * Passes body reads, output and variable look-ups on to one connection, held by reference, so the
 * connection must outlive the request.
 */
#include "gateway/fastcgi_request.h"

#include "platform/environment.h"
#include "web/request_variables.h"

namespace kupec {

TFastCGIRequest::TFastCGIRequest(TFastCGIConnection& connection)
    : TCGIXRequest(DeferredRead{}), connection_(connection) {
  // Called here because virtual calls made while the base is being constructed would not reach the
  // overrides below.
  ReadRequest();
}

long TFastCGIRequest::ReadInput(char* buffer, long count) {
  return connection_.ReadStdin(buffer, count);
}

long TFastCGIRequest::WriteOutput(const char* buffer, long count) {
  if (count <= 0) return 0;
  connection_.WriteStdout(std::string_view(buffer, static_cast<size_t>(count)));
  // Reported as written even when the connection dropped the bytes.
  return count;
}

bool TFastCGIRequest::WriteOutputText(std::string_view text) {
  if (text.empty()) return false;
  connection_.WriteStdout(text);
  return true;
}

std::string TFastCGIRequest::HeaderField(std::string_view name) {
  return HeaderFieldWithFallback(name, [this](std::string_view n) { return connection_.Param(n); });
}

std::string TFastCGIRequest::Setting(std::string_view name) {
  std::string value = connection_.Param(name);
  // A parameter sent empty counts as not sent.
  if (!value.empty()) return value;
  return EnvironmentValue(name);
}

}  // namespace kupec
