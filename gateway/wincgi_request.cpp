#include "gateway/wincgi_request.h"

#include "platform/exceptions.h"

// Placeholder until the WinCGI transport lands: every WinCGI request fails
// with a clear error page.
namespace kupec {

class TIniFile {};

TWinCGIXRequest::TWinCGIXRequest(std::string_view, std::string_view, std::string_view)
    : TCGIXRequest(DeferredRead{}) {
  throw Exception("The WinCGI transport is not available");
}
TWinCGIXRequest::~TWinCGIXRequest() = default;
std::string TWinCGIXRequest::StringVariable(int) { return {}; }
long TWinCGIXRequest::ReadInput(char*, long) { return 0; }
std::string TWinCGIXRequest::ReadInputText(long) { return {}; }
std::string TWinCGIXRequest::TranslatePath(std::string_view) { return {}; }
long TWinCGIXRequest::WriteOutput(const char*, long) { return 0; }
bool TWinCGIXRequest::WriteOutputText(std::string_view) { return false; }
std::string TWinCGIXRequest::HeaderField(std::string_view) { return {}; }
std::string ReadOutputFileSetting(std::string_view) { return {}; }

}  // namespace kupec
