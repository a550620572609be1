// The response of a WinCGI program: the same header block and body as the
// CGI program writes, byte for byte; they land in the output file, where its
// request writes.
#pragma once

#include "gateway/cgi_response.h"

namespace kupec {

class TWinCGIXResponse : public TCGIXResponse {
 public:
  using TCGIXResponse::TCGIXResponse;
};

}  // namespace kupec
